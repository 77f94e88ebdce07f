/*
 * Turns a free name into a CSV file name and saves text under it in a new file. An existing file
 * is never overwritten: the number in the name goes up until one is free, and the caller gets the
 * path that was used.
 */
#include "exchange/transfer_csv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/docfile.hpp"
#include "exchange/transfer_names.hpp"

namespace fs = std::filesystem;

namespace transfer {
namespace {

constexpr std::string_view kSuffix = ".csv";

Error os_error(int err) { return Error(std::strerror(err)); }

}  // namespace

std::string csv_base_name(std::string_view name) {
  std::string base = safe_file_name(name);
  // Removes repeated endings too, so "a.csv.csv" gives "a"; the comparison is case-sensitive, so
  // ".CSV" stays.
  while (base.size() >= kSuffix.size() && base.compare(base.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    base.resize(base.size() - kSuffix.size());
  return std::string(first_chars(base, kCsvBaseChars));
}

std::string csv_file_name(std::string_view base, unsigned n) {
  std::string name(base);
  if (n > 1) name += " (" + std::to_string(n) + ")";
  name += kSuffix;
  return name;
}

Result<fs::path> save_csv(const fs::path& folder, std::string_view base, std::string_view content) {
  std::error_code ec;
  fs::create_directories(folder, ec);  // a folder that cannot be made shows in the open below
  for (unsigned n = 1;; ++n) {
    fs::path path = folder / csv_file_name(base, n);
    // O_EXCL checks and creates in one step, so two savers cannot end up with the same file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return os_error(errno);
    }
    bool written = docfile::write_all(fd, content);
    // Saved at once, because close() may change errno.
    int err = errno;
    if (::close(fd) != 0 && written) {
      written = false;
      err = errno;
    }
    // Removes the incomplete file, so its name is free again.
    if (!written) {
      ::unlink(path.c_str());
      return os_error(err);
    }
    return path;
  }
}

}  // namespace transfer
