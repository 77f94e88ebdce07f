/*
 * Finds, verifies and installs a new program folder. check fetches the manifest and read_manifest
 * turns it into an Offer. install_with_key takes such an Offer, writes the archive to disk while
 * hashing it, has the signature accepted, unpacks into a sibling folder and swaps the folders by
 * rename. Scratch guards hold the download and the unpacked folder, so an early return cleans up
 * after itself.
 */
#include "desktop/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>

#include "base/env.hpp"
#include "base/http_client.hpp"
#include "base/minisign.hpp"
#include "base/text.hpp"
#include "base/update_key.hpp"
#include "base/update_rules.hpp"
#include "base/version.hpp"

namespace updater {
namespace {

httpc::Options options(uint64_t max_body) {
  httpc::Options o;
  o.connect_timeout = kConnectLimit;
  o.timeout = kOverallLimit;
  o.max_body = max_body;
  return o;
}

Error sys_error(const std::string& what) { return Error(std::strerror(errno)).context(what); }

// Closes its descriptor at the end of the scope; -1 means there is nothing to close. It must not
// be copied, since both copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A path removed (with everything below it) when this goes out of scope, unless kept.
struct Scratch {
  // An empty path switches the removal off; callers clear it once the path is no longer theirs to
  // delete.
  fs::path path;
  ~Scratch() {
    if (!path.empty()) {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  }
};

// write may take less than it was given, so the rest is offered again: of 65536 bytes with 4096
// taken, 61440 remain. A call interrupted by a signal is repeated.
bool write_all(int fd, std::string_view piece) {
  while (!piece.empty()) {
    ssize_t n = ::write(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    piece.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether a member name may be written below the destination.
bool safe_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return false;
  // Looks at whole components between slashes, so "a/../b" is refused while "a..b" passes. The
  // loop also runs for i equal to size(), where a name with a trailing slash has an empty last
  // component; after that i is size() + 1 and the loop ends.
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    if (name.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

Result<std::optional<Offer>> read_manifest(std::string_view body, std::string_view current) {
  // With exceptions switched off, a syntax error yields a discarded value instead of a throw.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error("Ungültiges Manifest: kein JSON-Objekt");
  auto v = j.find("version");
  if (v == j.end() || !v->is_string()) return Error("Ungültiges Manifest: version fehlt");
  auto p = j.find("platforms");
  if (p == j.end() || !p->is_object()) return Error("Ungültiges Manifest: platforms fehlt");
  const std::string version(text::trim(v->get<std::string>()));
  // An equal or older version is no error but an empty offer. The checks above come first, so a
  // manifest without platforms fails even when its version is not newer.
  if (update_rules::compare_ver(version, current) != std::strong_ordering::greater) return std::optional<Offer>();
  auto e = p->find(update_rules::kPlatform);
  if (e == p->end()) return std::optional<Offer>();  // newer, but not for this platform
  // When the entry is no object, end() stands for "not found". The condition below tests is_object
  // first and each iterator against end() before using it.
  auto url = e->is_object() ? e->find("url") : e->end();
  auto sig = e->is_object() ? e->find("signature") : e->end();
  if (!e->is_object() || url == e->end() || !url->is_string() || sig == e->end() || !sig->is_string())
    return Error("Ungültiges Manifest: url oder signature fehlt");
  Offer o;
  o.version = version;
  o.current = std::string(current);
  if (auto n = j.find("notes"); n != j.end() && n->is_string()) o.notes = n->get<std::string>();
  o.url = url->get<std::string>();
  o.signature = sig->get<std::string>();
  // url and sig point into j, so their texts are copied out before j is moved.
  o.manifest = std::move(j);
  return std::optional<Offer>(std::move(o));
}

Result<std::optional<Offer>> check() {
  const std::string url = env::get("BV_APP_UPDATE_MANIFEST").value_or(std::string(kManifestUrl));
  if (auto st = update_rules::url_allowed(url); !st) return st.error();
  auto got = httpc::get(url, {}, options(kMaxManifest));
  if (!got) return got.error().error();
  // A reply with an error status still counts as a finished transfer, so the status needs a test
  // of its own.
  if (got.value().status >= 400) return Error("HTTP-Status " + std::to_string(got.value().status));
  return read_manifest(got.value().body, version::kVersion);
}

Status unpack(const fs::path& archive, const fs::path& dest) {
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!za) return Error("Archiv nicht lesbar");
  struct Closer {
    zip_t* z;
    // Closes the archive on each way out of unpack without writing anything back to it.
    ~Closer() { zip_discard(z); }
  } closer{za};
  // mkdir fails on an existing path, so unpacking starts in an empty folder and meets no
  // leftovers.
  if (::mkdir(dest.c_str(), 0755) != 0) return sys_error(dest.string() + " lässt sich nicht anlegen");

  const zip_int64_t n = zip_get_num_entries(za, 0);
  uint64_t total = 0;
  // Every member is judged before anything is written.
  for (zip_int64_t i = 0; i < n; ++i) {
    // Both passes read the raw name, so the name judged here is the one written later.
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name || !safe_name(name)) return Error("Archiv enthält einen unzulässigen Pfad: " + std::string(name ? name : ""));
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attr) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      // Archivers that write no file type leave these bits 0: a plain file or folder.
      const mode_t type = (attr >> 16) & S_IFMT;
      // The trailing slash decides between folder and file, and a stated Unix type must agree:
      // "bin/" marked as a regular file is refused, and a symbolic link matches neither case.
      const bool dir = std::string_view(name).ends_with("/");
      if (type != 0 && type != (dir ? S_IFDIR : S_IFREG))
        return Error("Archiv enthält einen Link oder eine Sonderdatei: " + std::string(name));
    }
    zip_stat_t st;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) return Error("Archiv nicht lesbar");
    total += st.size;
    if (total > kMaxUnpacked) return Error("Archiv zu groß");
  }
  for (zip_int64_t i = 0; i < n; ++i) {
    const std::string name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    const fs::path target = dest / name;
    std::error_code ec;
    if (name.ends_with("/")) {
      fs::create_directories(target, ec);
      if (ec) return Error(ec.message()).context(target.string() + " lässt sich nicht anlegen");
      continue;
    }
    // An archive need not list its folders, so each file makes sure of its parents first.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Error(ec.message()).context(target.parent_path().string() + " lässt sich nicht anlegen");
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    // One execute bit of any class is enough for 0755: 0744 becomes 0755, 0640 becomes 0644.
    // Members without Unix attributes stay at 0644.
    mode_t mode = 0644;
    if (zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attr) == 0 &&
        opsys == ZIP_OPSYS_UNIX && ((attr >> 16) & 0111))
      mode = 0755;
    // O_EXCL makes a second member of the same name fail instead of overwriting the first.
    Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
    if (out.fd < 0) return sys_error(target.string() + " lässt sich nicht anlegen");
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (!zf) return Error("Archiv nicht lesbar: " + name);
    char buf[65536];
    zip_int64_t got = 0;
    bool ok = true;
    // zip_fread gives 0 at the end and a negative value on an error. Both end the loop, so got is
    // tested again afterwards.
    while ((got = zip_fread(zf, buf, sizeof buf)) > 0)
      if (!write_all(out.fd, std::string_view(buf, static_cast<size_t>(got)))) {
        ok = false;
        break;
      }
    zip_fclose(zf);
    if (got < 0) return Error("Archiv nicht lesbar: " + name);
    if (!ok) return sys_error(target.string() + " lässt sich nicht schreiben");
    // The umask cuts the mode given to open (0755 under 077 becomes 0700), so fchmod sets it
    // exactly. fsync brings the content to disk before the folder can take the place of the
    // running one.
    if (::fchmod(out.fd, mode) != 0 || ::fsync(out.fd) != 0)
      return sys_error(target.string() + " lässt sich nicht schreiben");
  }
  struct stat st{};
  // lstat does not follow links, so busvane itself must be a regular file its owner may execute.
  // An archive without Unix attributes fails here, because its program was written as 0644.
  if (::lstat((dest / "busvane").c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & 0100))
    return Error("Archiv enthält kein Programm busvane");
  return {};
}

Status install(const Offer& offer, const fs::path& app_dir) {
  return install_with_key(offer, app_dir, update_key::kPublicKey);
}

Status install_with_key(const Offer& offer, const fs::path& app_dir_in, std::string_view key_b64) {
  const fs::path app_dir = app_dir_in.lexically_normal();
  if (auto st = update_rules::url_allowed(offer.url); !st) return st.error();
  // Key and signature first: nothing is fetched for an update that cannot be checked.
  auto signed_by = update_rules::read_signed(key_b64, offer.signature);
  if (!signed_by) return signed_by.error();

  fs::path base = app_dir;
  // The normal form keeps a trailing slash, and "/opt/app/" then has an empty file name. Its
  // parent path is "/opt/app"; without this step the suffixes below would name paths inside the
  // folder, such as "/opt/app/.download".
  if (base.filename().empty()) base = base.parent_path();
  Scratch download{fs::path(base.string() + ".download")};
  std::error_code ec;
  // Clears what an interrupted run left behind, since O_EXCL would fail on it. An error here is
  // ignored because open reports the lasting obstacle.
  fs::remove(download.path, ec);
  Fd fd{::open(download.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (fd.fd < 0) {
    Error e = sys_error(download.path.string() + " lässt sich nicht anlegen");
    // This call created no file, so the guard must not delete what lies there. The error text is
    // built first because it needs the path.
    download.path.clear();
    return e;
  }
  minisign::Hasher hash;
  // Set by the sink when the disk refuses a piece. It is tested before got, so the disk error is
  // reported rather than the broken-off transfer that follows from it.
  bool write_failed = false;
  auto sink = [&](std::string_view piece) {
    hash.update(piece);
    if (!write_all(fd.fd, piece)) write_failed = true;
    return !write_failed;
  };
  httpc::Request req;
  req.url = offer.url;
  auto got = httpc::send(req, options(kMaxArchive), sink);
  if (write_failed) return sys_error(download.path.string() + " lässt sich nicht schreiben");
  if (!got) return got.error().error();
  if (got.value().status >= 400) return Error("HTTP-Status " + std::to_string(got.value().status));
  if (auto st = update_rules::accept(*signed_by, hash.finish(), offer.version); !st)
    return Error("Signatur des Updates ungültig: " + st.error().message);

  // Lies beside the program folder because rename cannot cross file systems. Leftovers must go
  // first, as unpack insists on creating the folder itself.
  Scratch fresh{fs::path(base.string() + ".new")};
  fs::remove_all(fresh.path, ec);
  if (auto st = unpack(download.path, fresh.path); !st) return st;
  const fs::path old = base.string() + ".old";
  fs::remove_all(old, ec);
  // rename cannot replace a folder that still has content, so the running one moves aside first.
  // If the second rename fails, the old folder is moved back.
  if (::rename(base.c_str(), old.c_str()) != 0) return sys_error(base.string() + " lässt sich nicht ersetzen");
  if (::rename(fresh.path.c_str(), base.c_str()) != 0) {
    // Built before the rename back, which may change errno.
    Error e = sys_error(base.string() + " lässt sich nicht ersetzen");
    (void)::rename(old.c_str(), base.c_str());
    return e;
  }
  // After the swap the ".new" path no longer exists, so the guard has nothing left to remove.
  fresh.path.clear();
  return {};
}

}  // namespace updater
