// Notes and project documents of a plant: merge rules, file contents, concurrent writers.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/api/api_docs.hpp"
#include "base/docfile.hpp"
#include "core/plant_test_util.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using planttest::call;

TEST(NotesMerge, TopLevelMembersOnly) {
  // A null removes the member, or does nothing if there is none. Other values replace the old one
  // whole: {"st":"ok"} over a k that also had a note leaves no note behind.
  struct Case {
    const char* notes;
    const char* change;
    const char* merged;
  } cases[] = {
      {R"({})", R"({})", R"({})"},
      {R"({"a":1})", R"({"x":null})", R"({"a":1})"},
      {R"({"a":1,"b":2})", R"({"a":null})", R"({"b":2})"},
      {R"({"k":{"st":"fixed","note":"abc"}})", R"({"k":{"st":"ok"}})", R"({"k":{"st":"ok"}})"},
      {R"({"a":1})", R"({"b":[1,2],"c":"x"})", R"({"a":1,"b":[1,2],"c":"x"})"},
      {R"({"a":{"x":1}})", R"({"a":false})", R"({"a":false})"},
  };
  for (const auto& c : cases) {
    auto notes = json::parse(c.notes);
    api_docs::merge_notes(notes, json::parse(c.change));
    EXPECT_EQ(notes, json::parse(c.merged)) << c.notes << " + " << c.change;
  }
}

class Docs : public planttest::PlantFixture {
 protected:
  fs::path notes_file() const { return dir.path / "notes.json"; }
  fs::path project_file() const { return dir.path / "project.json"; }

  http::Response patch(const std::string& body) {
    return call(api_docs::notes_patch, main_app(), {"PATCH", "/api/notes", body});
  }
  http::Response put(const std::string& body, std::string content_type = "") {
    return call(api_docs::project_put, main_app(), {"PUT", "/api/project", body, content_type});
  }
  // The marker keeps a file that cannot be read apart from an empty one.
  std::string file(const fs::path& p) const {
    auto t = docfile::read(p);
    return t ? *t : "<missing>";
  }
  // Temporary files left in the plant's folder.
  int leftovers() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir.path))
      if (e.path().filename().string().find(".tmp") != std::string::npos) ++n;
    return n;
  }
};

TEST_F(Docs, NotesPatchMergesAndWritesCompactSortedObject) {
  EXPECT_EQ(call(api_docs::notes_get, main_app(), {"GET", "/api/notes"}).body, "{}");

  // An empty change is still a write: the file exists afterwards.
  auto r = patch("{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(file(notes_file()), "{}");

  r = patch(R"({"z":{"st":"fixed","note":"abc"},"a":1,"ä":"ü"})");
  // Members are sorted by their bytes, inside nested objects too. The "ä" starts with byte 0xC3 in
  // UTF-8 and so comes after "z".
  EXPECT_EQ(r.body, R"({"a":1,"z":{"note":"abc","st":"fixed"},"ä":"ü"})");
  r = patch(R"({"z":{"st":"ok"},"a":null})");
  EXPECT_EQ(r.body, R"({"z":{"st":"ok"},"ä":"ü"})");
  EXPECT_EQ(file(notes_file()), r.body);
  EXPECT_EQ(call(api_docs::notes_get, main_app(), {"GET", "/api/notes"}).body, r.body);
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(Docs, NotesThatAreNotAnObjectReadAsEmptyAndAreReplaced) {
  // An array, broken JSON, a bare string and an empty file: reading hides them as an empty object,
  // and the next patch writes over them without an error.
  for (const char* stored : {"[1,2]", "{broken", "\"text\"", ""}) {
    std::ofstream(notes_file(), std::ios::trunc) << stored;
    EXPECT_EQ(call(api_docs::notes_get, main_app(), {"GET", "/api/notes"}).body, "{}") << stored;
    EXPECT_EQ(api_docs::read_notes(main_app()), json::object());
    EXPECT_EQ(patch(R"({"n":1})").body, R"({"n":1})") << stored;
    EXPECT_EQ(file(notes_file()), R"({"n":1})");
  }
}

TEST_F(Docs, NotesPatchBodyRules) {
  // Valid JSON that is no object gives 422, broken JSON 400, and a wrong content type 415 even
  // though its body would be fine.
  struct Case {
    const char* body;
    const char* content_type;
    int status;
  } cases[] = {{"[]", "application/json", 422}, {"1", "application/json", 422},
               {"{", "application/json", 400}, {"{}", "text/plain", 415}};
  for (const auto& c : cases)
    EXPECT_EQ(call(api_docs::notes_patch, main_app(), {"PATCH", "/api/notes", c.body, c.content_type}).status, c.status) << c.body;
  // Refused bodies must not even create the file.
  EXPECT_FALSE(fs::exists(notes_file()));
}

TEST_F(Docs, FailedNotesWriteKeepsThePreviousNotes) {
  ASSERT_EQ(patch(R"({"keep":true})").status, 200);
  App elsewhere = main_app().clone();
  // The plant's documents lie beside its database, so a database path in a folder that does not
  // exist makes the write fail.
  elsewhere.db = (dir.path / "missing-folder" / "collector.db").string();
  auto r = call(api_docs::notes_patch, elsewhere, {"PATCH", "/api/notes", R"({"x":1})"});
  EXPECT_EQ(r.status, 500);
  // Notes answer a fixed text here, unlike the project document, which passes on the system's
  // error.
  EXPECT_EQ(r.body, "Speichern fehlgeschlagen");
  EXPECT_EQ(file(notes_file()), R"({"keep":true})");
}

TEST_F(Docs, ParallelNotesPatchesLoseNoMember) {
  constexpr int n = 16;
  std::vector<std::thread> threads;
  // Thread 3 sends {"m3":3}, and so on. A patch reads, merges and writes back, so if two could
  // overlap, the later write would drop the other's member and the count would fall below 16.
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] { patch(R"({"m)" + std::to_string(i) + R"(":)" + std::to_string(i) + "}"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(api_docs::read_notes(main_app()).size(), static_cast<size_t>(n));
}

TEST_F(Docs, ProjectIsStoredByteForByte) {
  auto none = call(api_docs::project_get, main_app(), {"GET", "/api/project"});
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");

  // Parsing and writing the text again would show here: it would lose the spaces, reorder b and a,
  // and fold the doubled "a" into one. A bare number or an array is accepted as well.
  for (std::string body : {std::string(" {\"version\":1, \"savedAt\" : 5,\n \"project\":{\"b\":1,\"a\":2}}\n"),
                           std::string("42"), std::string("[]"), std::string("{\"a\":1,\"a\":2}")}) {
    auto r = put(body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, R"({"ok":true})");
    auto got = call(api_docs::project_get, main_app(), {"GET", "/api/project"});
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, body);
    EXPECT_EQ(file(project_file()), body);
  }
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(Docs, ProjectThatIsNotOneJsonTextIsRefused) {
  ASSERT_EQ(put("{\"v\":1}").status, 200);
  // Nothing, blanks, two texts, trailing characters, an unfinished object, and a string with a
  // byte that is not UTF-8.
  for (const char* body : {"", "   ", "{} {}", "[1] x", "{\"a\":", "\"\xff\""}) {
    auto r = put(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(planttest::body_json(r)["error"], "Ungültige Anlagendaten");
  }
  // After all the refusals the document stored first is still there.
  EXPECT_EQ(file(project_file()), "{\"v\":1}");
}

TEST_F(Docs, FailedProjectWriteAnswersTheFileError) {
  ASSERT_EQ(put("{\"v\":1}").status, 200);
  App elsewhere = main_app().clone();
  elsewhere.db = (dir.path / "missing-folder" / "collector.db").string();
  auto r = call(api_docs::project_put, elsewhere, {"PUT", "/api/project", "{\"v\":2}", ""});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "No such file or directory");
  EXPECT_EQ(file(project_file()), "{\"v\":1}");
}

TEST_F(Docs, ConcurrentProjectWritesLeaveOneWholeDocument) {
  constexpr int n = 10;
  std::vector<std::string> bodies;
  // The bodies differ in writer number, filler letter and length (200000 to 200009), so a mix of
  // two writes equals none of them. The size makes overlapping writes more likely.
  for (int i = 0; i < n; ++i)
    bodies.push_back(R"({"version":1,"writer":)" + std::to_string(i) + R"(,"pad":")" + std::string(200000 + i, 'a' + i) +
                     "\"}");
  std::vector<std::thread> threads;
  std::vector<int> status(n);
  // A thread writes just its own element of status, which has its full size beforehand and is read
  // after the joins, so no lock is needed.
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { status[i] = put(bodies[i]).status; });
  for (auto& t : threads) t.join();
  for (int s : status) EXPECT_EQ(s, 200);
  auto stored = file(project_file());
  // Which writer comes last is open; the file must equal one of the bodies in full.
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), stored), bodies.end());
  EXPECT_EQ(leftovers(), 0);
}

}  // namespace
