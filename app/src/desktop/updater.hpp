#pragma once
// The program's updater: reads the signed manifest, downloads the archive of the new program
// folder, checks its minisign signature with the key built into the program, and puts the new
// folder in place of the running one. Blocking; run it off the main thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace updater {

namespace fs = std::filesystem;

// The built-in manifest address; BV_APP_UPDATE_MANIFEST replaces it.
inline constexpr std::string_view kManifestUrl = "https://download.busvane.de/downloads/busvane/latest.json";
inline constexpr std::chrono::seconds kConnectLimit{10};
inline constexpr std::chrono::seconds kOverallLimit{300};
inline constexpr uint64_t kMaxManifest = 1 << 20;
inline constexpr uint64_t kMaxArchive = 512ull << 20;  // the download
inline constexpr uint64_t kMaxUnpacked = 1ull << 30;   // all members together

// An update the manifest offers for this platform.
struct Offer {
  std::string version;                 // the offered version
  std::string current;                 // the running version
  std::optional<std::string> notes;    // the manifest's `notes`, when a text
  nlohmann::json manifest;             // the whole manifest
  std::string url;                     // platforms["linux-x86_64"].url
  std::string signature;               // platforms["linux-x86_64"].signature (Base64 of the .minisig)
};

// The manifest's offer when its version is newer than `current` and it has an entry for this
// platform; nothing otherwise. Fails on unreadable manifests.
Result<std::optional<Offer>> read_manifest(std::string_view text, std::string_view current);
// Fetches and reads the manifest of the configured address.
Result<std::optional<Offer>> check();

// Unpacks the ZIP archive `archive` into `dest` (created, must not exist). Members with an absolute
// name, a ".." component or a backslash, links and other special files refuse the whole archive;
// file modes keep only their execute bits. The folder must then hold the program `busvane`.
Status unpack(const fs::path& archive, const fs::path& dest);

// Downloads the offer's archive beside `app_dir` while hashing it, verifies its signature against
// the built-in key (its trusted comment must name the offered version), unpacks it and swaps it in
// for `app_dir` (the previous folder stays as "<app_dir>.old"). Nothing changes before the
// signature verifies.
Status install(const Offer& offer, const fs::path& app_dir);
// install() with the key given as Base64 of a public-key file.
Status install_with_key(const Offer& offer, const fs::path& app_dir, std::string_view key_b64);

}  // namespace updater
