#pragma once
// Unpacking an export archive for the import: the manifest, the members by their exact names,
// and the checks that keep a hostile or damaged archive away from the plant.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.hpp"

namespace transfer {

inline constexpr const char* kNotExport = "Die Datei ist keine Busvane-Exportdatei";
inline constexpr const char* kNoDatabase = "In der Exportdatei fehlt die Datenbank";
inline constexpr const char* kDamaged = "Die Datenbank in der Exportdatei ist beschädigt";
inline constexpr const char* kNoSpace = "Nicht genug freier Speicherplatz für den Import";

// The largest project.json or notes.json an archive may bring.
inline constexpr uint64_t kMaxDocument = uint64_t{256} << 20;

struct Unpacked {
  std::filesystem::path dir;  // import-tmp beside the plant database
  nlohmann::json manifest;
};

// Bytes the file system of `folder` has free for this process (0 when it cannot be told).
uint64_t free_space(const std::filesystem::path& folder);

// Unpacks `archive` into import-tmp beside `db`. The error's message is the text for the user
// (kNotExport, kNoDatabase, kDamaged, kNoSpace, or an I/O or database text).
Result<Unpacked> unpack(const std::filesystem::path& archive, const std::filesystem::path& db);

// The checks of an unpacked plant database, opened read-only and defensively: quick_check, the
// store's tables with their columns, no triggers, views or virtual tables, telegrams countable.
// unpack() then opens it as the store does (schema applied), which must work too.
Status check_database(const std::filesystem::path& path);

}  // namespace transfer
