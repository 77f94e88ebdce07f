/*
 * Serves the start page from one of six embedded documents, or from disk when an override path is
 * set. The handler first takes the query parameter and the two prefix headers from the request. A
 * blocking task then settles the language, loads the document and, if a base was accepted, inserts
 * a script that sets two window globals. The header values must pass the prefix test before they
 * reach that script, because its string escaping relies on it.
 */
#include "core/api/api_ui.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/embed.hpp"
#include "core/safe_prefix.hpp"
#include "http/reader.hpp"
#include "core/lang.hpp"
#include "http/rt.hpp"

namespace api_ui {
namespace {

BV_EMBED_AT(BV_PAGE_DIR, page_de, "index.html")
BV_EMBED_AT(BV_PAGE_DIR, page_en, "build/index.en.html")
BV_EMBED_AT(BV_PAGE_DIR, page_nl, "build/index.nl.html")
BV_EMBED_AT(BV_PAGE_DIR, page_fr, "build/index.fr.html")
BV_EMBED_AT(BV_PAGE_DIR, page_it, "build/index.it.html")
BV_EMBED_AT(BV_PAGE_DIR, page_es, "build/index.es.html")

std::string_view embedded(std::string_view lang) {
  if (lang == "en") return page_en();
  if (lang == "nl") return page_nl();
  if (lang == "fr") return page_fr();
  if (lang == "it") return page_it();
  if (lang == "es") return page_es();
  // German also serves as the fallback for a code not listed above, so there is a page for every
  // input.
  return page_de();
}

std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(s).str();
}

// A double-quoted script string; the header test leaves only quote and backslash to escape.
std::string js_string(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    // The backslash goes in front of the character: a"b becomes "a\"b" with the outer quotes.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string page_lang(std::string_view setting, std::optional<std::string_view> sl, std::string_view accept) {
  // An unsupported sl is no error; the choice then falls to effective_lang, as it does for a fixed
  // setting.
  if (setting == "auto" && sl && lang::supported(*sl)) return std::string(*sl);
  return lang::effective_lang(accept, setting);
}

std::optional<Base> page_base(std::optional<std::string_view> ingress, std::optional<std::string_view> plant_base) {
  std::string in = ingress && guard::safe_prefix(*ingress) ? std::string(*ingress) : "";
  std::string pb = plant_base && plant_base->starts_with("/p/") && guard::safe_prefix(*plant_base)
                       ? std::string(*plant_base) : "";
  if (in.empty() && pb.empty()) return std::nullopt;
  // If both pass, "/x" and "/p/a" give base "/x/p/a" and root "/x"; with the plant base alone,
  // root is empty.
  return Base{in + pb, in};
}

std::string with_base(std::string doc, const Base& b) {
  auto at = doc.find("<head>");
  if (at == std::string::npos) return doc;
  // 6 is the length of "<head>", so the globals are set before any script further down in the head
  // runs.
  doc.insert(at + 6, "<script>window.BV_BASE=" + js_string(b.base) + ";window.BV_ROOT=" + js_string(b.root) +
                         "</script>");
  return doc;
}

std::string document(const std::optional<std::string>& override_path, std::string_view lang) {
  if (override_path) {
    std::filesystem::path p(*override_path);
    // For "fr", an override of /srv/index.html leads to /srv/build/index.fr.html; the override's
    // own file name plays no part here.
    if (lang != "de") p = p.parent_path() / "build" / ("index." + std::string(lang) + ".html");
    if (auto text = read_file(p)) return std::move(*text);
  }
  return std::string(embedded(lang));
}

void ui(const App& app, http::Request&& req, http::Reply reply) {
  auto q = http::query_map(req);
  std::optional<std::string> sl;
  if (auto it = q.find("sl"); it != q.end()) sl = it->second;
  auto ingress = req.header("x-ingress-path");
  auto plant_base = req.header("x-bv-plant-base");
  auto base = page_base(ingress ? std::optional<std::string_view>(*ingress) : std::nullopt,
                        plant_base ? std::optional<std::string_view>(*plant_base) : std::nullopt);
  // The language setting lives in the main database and the override is a file: both off the io threads.
  rt::blocking([main_db = app.main_db, ui = app.ui, sl = std::move(sl), base = std::move(base),
                accept = req.header("Accept-Language").value_or(""), reply = std::move(reply)] {
    const std::string lang = page_lang(lang::lang_setting(main_db), sl, accept);
    std::string doc = document(ui, lang);
    http::Response r;
    r.body = base ? with_base(std::move(doc), *base) : std::move(doc);
    r.header("Content-Type", "text/html; charset=utf-8");
    // The same address can yield another language or base on the next request, so a stored copy
    // could be the wrong page.
    r.header("Cache-Control", "no-store");
    reply(std::move(r));
  });
}

}  // namespace api_ui
