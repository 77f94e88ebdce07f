#pragma once
// Files between the page and the user's folders: the file handed over by the desktop program
// (open-file, pending-file) and CSV texts saved into Downloads (save-csv).
#include "core/app.hpp"
#include "http/http.hpp"

namespace api_files {

// POST /api/open-file: {path} of a regular file becomes the plant's pending file.
void open_file(const App& app, http::Request&& req, http::Reply reply);
// GET /api/pending-file: takes the pending file out of the slot and answers its bytes.
void pending_file(const App& app, http::Request&& req, http::Reply reply);
// POST /api/save-csv: {name, content} written as a new CSV file into Downloads, then shown.
void save_csv(const App& app, http::Request&& req, http::Reply reply);

}  // namespace api_files
