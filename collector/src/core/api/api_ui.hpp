#pragma once
// GET / of every plant: the page in the request's language, told its base path when it runs
// under a plant base or an ingress prefix.
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "http/http.hpp"

namespace api_ui {

// The language of the page: the effective language of the request, but with the setting "auto"
// a query parameter sl naming one of the six languages wins.
std::string page_lang(std::string_view setting, std::optional<std::string_view> sl, std::string_view accept);

struct Base {
  std::string base;  // ingress prefix followed by plant base
  std::string root;  // ingress prefix, or ""
};
// The base of the page from the two headers' values (each ignored unless safe); none when
// neither was taken. The plant base must also begin with "/p/".
std::optional<Base> page_base(std::optional<std::string_view> ingress, std::optional<std::string_view> plant_base);

// The document with the base script put right after its first "<head>"; unchanged without one.
std::string with_base(std::string doc, const Base& b);

// The document of a language: with an override path, German is that file and the others are
// build/index.{lang}.html beside it; a file that cannot be read gives the embedded copy.
std::string document(const std::optional<std::string>& override_path, std::string_view lang);

void ui(const App& app, http::Request&& req, http::Reply reply);

}  // namespace api_ui
