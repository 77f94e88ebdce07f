/*
 * Builds the login page by filling the slots of an embedded HTML template with the texts of one
 * language and the caller's path prefix. The template is walked once from front to back, and
 * inserted values are not scanned again, so a value containing a slot name stays as it is.
 */
#include "core/login_page.hpp"

#include "base/embed.hpp"

namespace guard {
BV_EMBED(login_template, "login.html")

namespace {

struct Texts {
  std::string_view code, title, text, button;
};

constexpr Texts kTexts[] = {
    {"de", "Anmeldung", "Dieser Busvane Collector ist mit einem Kennwort geschützt.", "Anmelden"},
    {"en", "Sign in", "This Busvane Collector is protected by a password.", "Sign in"},
    {"nl", "Aanmelden", "Deze Busvane Collector is beveiligd met een wachtwoord.", "Aanmelden"},
    {"fr", "Connexion", "Ce Collector Busvane est protégé par un mot de passe.", "Se connecter"},
    {"it", "Accesso", "Questo Collector Busvane è protetto da una password.", "Accedi"},
    {"es", "Iniciar sesión", "Este Collector de Busvane está protegido con una contraseña.", "Iniciar sesión"},
};

const Texts& texts_for(std::string_view code) {
  for (const auto& t : kTexts)
    if (t.code == code) return t;
  // The fallback is picked by position, so English must stay the second row of kTexts.
  return kTexts[1];
}
}  // namespace

std::string login_page(std::string_view lang, std::string_view prefix) {
  const Texts& t = texts_for(lang);
  const std::pair<std::string_view, std::string_view> slots[] = {
      {"{{LANG}}", t.code}, {"{{TITLE}}", t.title}, {"{{PREFIX}}", prefix},
      {"{{TEXT}}", t.text}, {"{{BUTTON}}", t.button},
  };
  std::string_view tpl = login_template();
  std::string out;
  out.reserve(tpl.size() + 256);
  size_t pos = 0;
  while (pos < tpl.size()) {
    size_t open = tpl.find("{{", pos);
    if (open == std::string_view::npos) break;
    out.append(tpl, pos, open - pos);
    bool filled = false;
    for (const auto& [slot, value] : slots) {
      if (tpl.substr(open, slot.size()) == slot) {
        out.append(value);
        pos = open + slot.size();
        filled = true;
        break;
      }
    }
    // A "{{" that starts no known slot is copied through, and the search resumes behind it.
    // Without moving pos the loop would find the same braces forever.
    if (!filled) {
      out.append("{{");
      pos = open + 2;
    }
  }
  out.append(tpl.substr(pos));
  return out;
}

}  // namespace guard
