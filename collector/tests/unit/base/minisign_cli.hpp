#pragma once
// Keys and signatures made by Debian's minisign, in a temporary folder of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/exec.hpp"

namespace minisign_cli {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void spill(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline fs::path temp_dir(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
  return tmpl;
}

inline std::string run(const std::vector<std::string>& argv) {
  auto r = platform::run(argv);
  EXPECT_TRUE(r.ok()) << argv[0] << ": " << (r.ok() ? "" : r.error().chain());
  if (r.ok()) EXPECT_TRUE(r->success()) << argv[0] << " " << argv[1] << ": " << r->err;
  return r.ok() ? r->out : "";
}

// A key pair without a password: <dir>/<name>.pub and <dir>/<name>.key.
struct Key {
  fs::path pub, sec;
  std::string pub_text() const { return slurp(pub); }
};

inline Key make_key(const fs::path& dir, const std::string& name) {
  Key k{dir / (name + ".pub"), dir / (name + ".key")};
  run({"minisign", "-G", "-f", "-W", "-p", k.pub.string(), "-s", k.sec.string()});
  return k;
}

// The text of the signature file for `bytes`; `legacy` signs the whole file instead of its hash.
inline std::string sign(const Key& key, const std::string& bytes, const std::string& trusted_comment,
                        bool legacy = false) {
  static int n = 0;
  fs::path dir = key.sec.parent_path();
  fs::path file = dir / ("payload-" + std::to_string(++n));
  spill(file, bytes);
  std::vector<std::string> argv = {"minisign", "-S", "-s", key.sec.string(), "-m", file.string(),
                                   "-x", file.string() + ".minisig", "-t", trusted_comment};
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  run(argv);
  return slurp(file.string() + ".minisig");
}

}  // namespace minisign_cli
