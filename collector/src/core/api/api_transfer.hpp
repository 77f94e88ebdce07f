#pragma once
// Plant export archives (into Downloads, or as a download) and their import.
#include "core/app.hpp"
#include "http/http.hpp"

namespace api_transfer {

// Handlers of the route table.
void export_local(const App& app, http::Request&& req, http::Reply reply);
void export_file(const App& app, http::Request&& req, http::Reply reply);
void import_upload(const App& app, http::Request&& req, http::Reply reply);

}  // namespace api_transfer
