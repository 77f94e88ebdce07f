#pragma once
// Putting an unpacked archive in place of a plant's files: the imported database made ready,
// the writer's reopen handshake, and the swap that moves the old files into a backup folder.
#include <chrono>
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "store/writer.hpp"

namespace transfer {

inline constexpr const char* kNotReady = "Collector nicht bereit";
inline constexpr const char* kNotReleased = "Die Aufzeichnung hat die Datenbank nicht freigegeben";

// Process settings that belong to this collector, never to an imported plant "main".
inline constexpr const char* kProcessKeys[] = {"access_pw", "server_mode", "lock_local", "remotes",
                                               "companion", "upd_auto",    "lang"};

// Makes the unpacked database ready to replace `db`: sending locked (send_enabled "0"), a new
// sync_epoch, journal mode DELETE and, with `keep_process_settings`, this collector's process
// settings (read from `db`) in place of the archive's.
Status prepare(const std::filesystem::path& unpacked_db, const std::filesystem::path& db, bool keep_process_settings);

// The backup folder "Sicherungen/vor Import {stamp}" beside `db`, made new: an existing name gets
// " (2)", " (3)", ... so that nothing already backed up is replaced.
Result<std::filesystem::path> backup_folder(const std::filesystem::path& db, const std::string& stamp);

// Moves the plant's files (database, -wal, -shm, project.json, notes.json, each when present)
// into a new backup folder and the unpacked files into their place; removes `dir`. Returns the
// backup folder.
Result<std::filesystem::path> swap_in(const std::filesystem::path& dir, const std::filesystem::path& db);

// The swap under the writer's reopen handshake: sends the request on `tx`, waits at most
// `wait` for the writer to close the database, swaps, and lets the writer go on (also after a
// failure). Errors: kNotReady (no writer), "Import fehlgeschlagen: ..." (the writer did not let
// go in time, then nothing is moved; or the swap failed).
Result<std::filesystem::path> swap_with_writer(const writer::CaptureSender& tx, const std::filesystem::path& dir,
                                               const std::filesystem::path& db,
                                               std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace transfer
