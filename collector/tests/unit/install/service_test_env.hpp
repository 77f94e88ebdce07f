#pragma once
// A private world for the service tests: HOME and the XDG folders in a fresh temporary directory, the
// systemctl stand-in first on PATH (recording to calls.log, starting nothing unless a test asks), and
// every variable the service module reads put back afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace service_test {

namespace fs = std::filesystem;

inline fs::path stand_in_dir() { return fs::path(BV_E2E_DIR) / "stand-in"; }

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}

// An executable shell script with the given body.
inline void write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body + "\n", fs::perms(0755));
}

class ServiceEnv : public ::testing::Test {
 protected:
  fs::path root;

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "bv-service-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    fs::create_directories(root / "home");
    set("HOME", (root / "home").string());
    set("XDG_CONFIG_HOME", (root / "config").string());
    set("XDG_DATA_HOME", (root / "data").string());
    set("XDG_STATE_HOME", (root / "state").string());
    set("BV_SYSTEMCTL_LOG", calls_log().string());
    set("BV_SYSTEMCTL_SUPERVISE", "0");
    set("PATH", stand_in_dir().string() + ":" + env_or("PATH", "/usr/bin:/bin"));
    for (const char* v : {"BV_PORT", "BV_DB", "BV_SERVICE_DRYRUN", "XPC_SERVICE_NAME", "BV_SYSTEMCTL_FAIL"})
      unset(v);
  }

  void TearDown() override {
    for (auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

  fs::path calls_log() const { return root / "calls.log"; }

  // Every systemctl call so far, as its argument list.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream f(calls_log());
    for (std::string line; std::getline(f, line);)
      out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    return out;
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;

  static std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
  }
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
};

}  // namespace service_test
