#pragma once
// The plant export archive (.bva): a ZIP with manifest.json, collector.db (a snapshot of the plant
// database without the access password and the stored collector key), project.json and notes.json.
#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace transfer {

// Writes the archive of the plant whose database is `db` into `out_dir` (created when missing)
// and returns its path. Blocking; the plant's writer may go on storing meanwhile.
Result<std::filesystem::path> export_archive(const std::filesystem::path& db, const std::filesystem::path& out_dir,
                                             const std::string& version);

// The snapshot step alone: a consistent copy of `db` at `snapshot`, secrets removed, journal
// mode DELETE (one self-contained file). Returns the number of telegrams (0 when counting fails).
Result<int64_t> snapshot(const std::filesystem::path& db, const std::filesystem::path& snapshot);

}  // namespace transfer
