#pragma once
// Names of the transfer module: file names made from user text, header-safe file names, the plant
// name an archive carries, and the local date and time stamps of archives and backup folders.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace transfer {

// Every character that is neither a Unicode letter or digit (Alphabetic, Nd, Nl, No) nor one of
// space - _ . ( ) becomes "_" (an invalid UTF-8 sequence too); spaces at both ends are removed.
std::string safe_file_name(std::string_view name);

// The first n characters of a UTF-8 text (all of it when it has fewer); a character is cut off
// with its continuation bytes.
std::string_view first_chars(std::string_view s, size_t n);

// Percent-encoding of the UTF-8 bytes: A-Z a-z 0-9 - . _ ~ stay, every other byte is %XX.
std::string urlencode(std::string_view text);

// The plant name of a project document: project.plantName when that member exists, else
// project.name; nothing unless the member taken is a string.
std::optional<std::string> project_plant_name(std::string_view project_text);

// The plant name an archive names: from project.json beside the plant database, else "Anlage".
std::string plant_name(const std::filesystem::path& db);

// "{plant in file-name form} – Busvane {date}.bva"
std::string archive_name(std::string_view plant, std::string_view date);

// Local date "YYYY-MM-DD" and local stamp "YYYY-MM-DD HH.MM.SS" of the current time.
std::string local_date();
std::string local_stamp();

// The folder of the plant database ("." when the path has none).
std::filesystem::path data_folder(const std::filesystem::path& db);

}  // namespace transfer
