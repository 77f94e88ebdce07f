#pragma once
// Endpoints that hand an address or a file to the desktop of the collector's machine.
#include <string_view>

#include "core/app.hpp"
#include "http/http.hpp"

namespace api_platform {

// The maker's site: the only addresses /api/open-url opens begin with it.
inline constexpr std::string_view kSitePrefix = "https://busvane.de/";

// Begins with the site prefix and holds no white space (Unicode White_Space) and no quote.
bool url_allowed(std::string_view url);

// Handlers of the route table.
void open_url(const App& app, http::Request&& req, http::Reply reply);
void reveal(const App& app, http::Request&& req, http::Reply reply);

}  // namespace api_platform
