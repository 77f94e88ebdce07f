/*
 * Serves two JSON files kept beside the plant database. Notes are parsed, changed by key and
 * written back as a whole under one lock, while the project is exchanged as plain bytes and
 * replaced entirely. File work runs in rt::blocking tasks, which also give the answer.
 */
#include "core/api/api_docs.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/docfile.hpp"
#include "http/json_out.hpp"
#include "http/reader.hpp"
#include "http/rt.hpp"

namespace api_docs {
namespace {

// Every notes update of every plant runs its read-merge-write under this lock.
std::mutex notes_lock;

std::filesystem::path notes_path(const App& app) { return docfile::beside(app.db, "notes.json"); }
std::filesystem::path project_path(const App& app) { return docfile::beside(app.db, "project.json"); }

}  // namespace

nlohmann::json read_notes(const App& app) {
  auto text = docfile::read(notes_path(app));
  if (!text) return nlohmann::json::object();
  auto j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return j.is_object() ? j : nlohmann::json::object();
}

void merge_notes(nlohmann::json& notes, const nlohmann::json& change) {
  // Works on the top level only: {"a":1,"b":{"x":1}} changed by {"a":null,"b":{"y":2}} becomes
  // {"b":{"y":2}}, so the old x is gone. Removing a key that is not there changes nothing.
  for (const auto& [key, value] : change.items()) {
    if (value.is_null()) {
      notes.erase(key);
    } else {
      notes[key] = value;
    }
  }
}


void notes_get(const App& app, http::Request&&, http::Reply reply) {
  rt::blocking([app = app.clone(), reply = std::move(reply)] { reply(http::json(200, read_notes(app))); });
}

void notes_patch(const App& app, http::Request&& req, http::Reply reply) {
  nlohmann::json change;
  if (auto bad = http::read_json_value(req, change, http::Kind::Object)) {
    reply(bad->response());
    return;
  }
  rt::blocking([app = app.clone(), change = std::move(change), reply = std::move(reply)] {
    // Held from reading to writing; otherwise two changes could start from the same notes and the
    // later write would drop the earlier one.
    std::lock_guard lk(notes_lock);
    auto notes = read_notes(app);
    merge_notes(notes, change);
    if (!docfile::replace(notes_path(app), http::dump(notes))) {
      reply(http::text(500, "Speichern fehlgeschlagen"));
      return;
    }
    // The page gets the merged notes, including keys it did not send.
    reply(http::json(200, notes));
  });
}

void project_get(const App& app, http::Request&&, http::Reply reply) {
  rt::blocking([path = project_path(app), reply = std::move(reply)] {
    auto bytes = docfile::read(path);
    // A project that cannot be read, such as one not saved yet, answers 204 without a body.
    reply(bytes ? http::raw_json(200, std::move(*bytes)) : http::empty(204));
  });
}

void project_put(const App& app, http::Request&& req, http::Reply reply) {
  if (!http::json_text(req.body)) {
    reply(http::error_json(400, "Ungültige Anlagendaten"));
    return;
  }
  rt::blocking([path = project_path(app), body = std::move(req.body), reply = std::move(reply)] {
    auto st = docfile::replace(path, body);
    reply(st ? http::ok_json() : http::text(500, st.error().chain()));
  });
}

}  // namespace api_docs
