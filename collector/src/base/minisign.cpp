/*
 * Reads minisign key and signature texts and checks them with libsodium. The parsers split the
 * text into lines, decode the Base64 lines to a fixed length and cut the bytes into fields at
 * fixed offsets. A Hasher turns the file's bytes into a digest, and verify_digest tests that
 * digest, then the comment, against the key. verify takes the same path for data already in
 * memory.
 */
#include "base/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init returns 1 when the library was already set up, so only a negative result is a
// failure. The static runs it once per process, even with several threads.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The lines of a file, each without its line end ("\n" or "\r\n"); a final line end adds no line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, which must outlive them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // Blank lines at the end carry nothing.
  while (!out.empty() && out.back().find_first_not_of(" \t") == std::string_view::npos) out.pop_back();
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// One Base64 line that must decode to exactly `size` bytes.
Result<std::string> fixed_line(std::string_view line, size_t size, const char* what) {
  auto bytes = base64_decode(trim_blanks(line));
  if (!bytes) return Error(std::string(what) + ": " + bytes.error().message);
  if (bytes->size() != size) return Error(std::string(what) + ": falsche Länge");
  return bytes;
}

// Copies N bytes without a check: from must hold at least that many, which the length test in
// fixed_line ensures for the parsers.
template <size_t N>
void take(std::array<uint8_t, N>& out, std::string_view from) {
  std::memcpy(out.data(), from.data(), N);
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  sodium_ready();
  // Room for three bytes per full group of four characters plus one group more: 56 characters get
  // 45 bytes for the 42 of a key line.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium can return success after stopping at a character outside the
  // alphabet, so end must also have reached the end of the text. No characters are ignored, so a
  // blank or line break is an error too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return Error("Ungültiges Base64");
  out.resize(len);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return Error("Kommentarzeile und Schlüsselzeile erwartet");
  auto bytes = fixed_line(lines[1], 2 + 8 + 32, "Schlüsselzeile");
  if (!bytes) return bytes.error();
  std::string_view b = *bytes;
  if (b.substr(0, 2) != "Ed") return Error("Unbekanntes Schlüsselverfahren");
  PublicKey k;
  take(k.id, b.substr(2));
  take(k.key, b.substr(10));
  return k;
}

Result<Signature> parse_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return Error("Vier Zeilen mit Kommentaren und Signaturen erwartet");
  auto sig = fixed_line(lines[1], 2 + 8 + 64, "Signaturzeile");
  if (!sig) return sig.error();
  auto global = fixed_line(lines[3], 64, "Kommentarsignatur");
  if (!global) return global.error();
  std::string_view b = *sig;
  Signature s;
  // The case of the second letter tells the forms apart. The older one parses with prehashed left
  // false, and verify_digest turns it down later.
  if (b.substr(0, 2) == "ED")
    s.prehashed = true;
  else if (b.substr(0, 2) != "Ed")
    return Error("Unbekanntes Signaturverfahren");
  take(s.id, b.substr(2));
  take(s.sig, b.substr(10));
  // Kept byte for byte, blanks included, because the global signature covers exactly this text.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  take(s.global, *global);
  return s;
}

struct Hasher::State {
  crypto_generichash_state st;
};

Hasher::Hasher() : s_(std::make_unique<State>()) {
  sodium_ready();
  // crypto_generichash_BYTES_MAX is 64, the size of Digest; init and finish must use the same
  // length.
  crypto_generichash_init(&s_->st, nullptr, 0, crypto_generichash_BYTES_MAX);
}
Hasher::~Hasher() = default;

void Hasher::update(std::string_view piece) {
  crypto_generichash_update(&s_->st, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

// Ends the hash: another file needs a new Hasher.
Digest Hasher::finish() {
  Digest d{};
  crypto_generichash_final(&s_->st, d.data(), d.size());
  return d;
}

Status verify_digest(const PublicKey& key, const Signature& sig, const Digest& digest) {
  if (!sodium_ready()) return Error("libsodium lässt sich nicht starten");
  if (sig.id != key.id) return Error("Signatur von einem anderen Schlüssel");
  if (!sig.prehashed) return Error("Signatur im alten Format ohne Vorab-Hash");
  if (crypto_sign_verify_detached(sig.sig.data(), digest.data(), digest.size(), key.key.data()) != 0)
    return Error("Signatur passt nicht zur Datei");
  // The second signed message is the 64 signature bytes followed by the comment, so a comment
  // taken from another signature fails here.
  std::string signed_comment(reinterpret_cast<const char*>(sig.sig.data()), sig.sig.size());
  signed_comment += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global.data(), reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return Error("Signatur des vertrauenswürdigen Kommentars ungültig");
  return {};
}

Status verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  Hasher h;
  h.update(data);
  return verify_digest(key, sig, h.finish());
}

}  // namespace minisign
