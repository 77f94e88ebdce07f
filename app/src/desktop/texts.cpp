/*
 * Holds the translated texts of the menu and the update dialogs and decides which language
 * applies. t picks a text by key and language, and fill then puts values into its placeholders.
 * app_lang prefers the language the collector reports and falls back to system_lang, which passes
 * the locale variables to lang_from in order of precedence. Unknown languages end in English on
 * each of these ways.
 */
#include "desktop/texts.hpp"

#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "desktop/discovery.hpp"

namespace desktop {
namespace {

// The position here selects the column in every row of kTexts, so a change of order or a new
// language must be made in both places.
constexpr std::array<std::string_view, 6> kLangs{"de", "en", "nl", "fr", "it", "es"};

// A row with fewer than six texts would still compile and leave the remaining ones empty.
struct Row {
  std::string_view key;
  std::array<std::string_view, 6> text;  // in the order of kLangs
};

constexpr Row kTexts[] = {
    {"menu", {"Nach Updates suchen …", "Check for updates …", "Zoeken naar updates …",
              "Rechercher des mises à jour …", "Cerca aggiornamenti …", "Buscar actualizaciones …"}},
    {"title", {"Update verfügbar", "Update available", "Update beschikbaar", "Mise à jour disponible",
               "Aggiornamento disponibile", "Actualización disponible"}},
    {"install", {"Jetzt installieren", "Install now", "Nu installeren", "Installer maintenant", "Installa ora",
                 "Instalar ahora"}},
    {"later", {"Später", "Later", "Later", "Plus tard", "Più tardi", "Más tarde"}},
    {"available",
     {"Busvane {0} ist verfügbar (installiert ist {1}).", "Busvane {0} is available (installed: {1}).",
      "Busvane {0} is beschikbaar (geïnstalleerd: {1}).", "Busvane {0} est disponible (installé : {1}).",
      "Busvane {0} è disponibile (installato: {1}).", "Busvane {0} está disponible (instalado: {1})."}},
    {"new", {"Neu:", "New:", "Nieuw:", "Nouveautés :", "Novità:", "Novedades:"}},
    {"restart",
     {"Die Aufzeichnung wird für die Installation kurz unterbrochen, danach startet die App neu.",
      "Recording is briefly interrupted for the installation, then the app restarts.",
      "De opname wordt voor de installatie kort onderbroken, daarna start de app opnieuw.",
      "L'enregistrement est brièvement interrompu pendant l'installation, puis l'application redémarre.",
      "La registrazione si interrompe brevemente per l'installazione, poi l'app si riavvia.",
      "La grabación se interrumpe brevemente durante la instalación y después la app se reinicia."}},
    {"current", {"Busvane {0} ist aktuell.", "Busvane {0} is up to date.", "Busvane {0} is up-to-date.",
                 "Busvane {0} est à jour.", "Busvane {0} è aggiornato.", "Busvane {0} está actualizado."}},
    {"failed",
     {"Die Suche nach Updates hat nicht geklappt:\n{0}\n\nBesteht eine Internetverbindung?",
      "The search for updates failed:\n{0}\n\nIs there an internet connection?",
      "Het zoeken naar updates is mislukt:\n{0}\n\nIs er een internetverbinding?",
      "La recherche de mises à jour a échoué :\n{0}\n\nY a-t-il une connexion Internet ?",
      "La ricerca di aggiornamenti non è riuscita:\n{0}\n\nC'è una connessione Internet?",
      "La búsqueda de actualizaciones ha fallado:\n{0}\n\n¿Hay conexión a Internet?"}},
    // The menu's quit entry (GTK has no application menu of its own to take it from).
    {"quit", {"Busvane beenden", "Quit Busvane", "Busvane afsluiten", "Quitter Busvane", "Esci da Busvane",
              "Salir de Busvane"}},
};

size_t column(std::string_view lang) {
  for (size_t i = 0; i < kLangs.size(); ++i)
    if (kLangs[i] == lang) return i;
  // The match is exact, so "de_DE" or an empty string also ends here; callers pass the bare code.
  return 1;  // English
}

// The cast matters for bytes above 127: a negative char other than EOF is not a valid argument for
// isalpha.
bool word_char(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

}  // namespace

std::string t(std::string_view lang, std::string_view key) {
  for (const auto& row : kTexts)
    if (row.key == key) return std::string(row.text[column(lang)]);
  // An unknown key gives an empty string, not an error.
  return {};
}

std::string fill(std::string text, std::string_view placeholder, std::string_view value) {
  // Only the first occurrence is replaced, and a text without the placeholder stays as it is. A
  // text with {0} and {1} needs two calls, and the second also searches the value put in by the
  // first.
  if (auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
  return text;
}

std::string lang_from(std::initializer_list<std::string_view> values) {
  // Earlier values win, and within a value the earlier word: "pt_BR:fr" gives "fr", because "pt"
  // is not in kLangs.
  for (std::string_view v : values) {
    size_t i = 0;
    // Cuts the value into runs of letters, '-' and '_'. "de_AT.UTF-8" yields "de_AT" and, if that
    // did not match, "UTF-".
    while (i < v.size()) {
      while (i < v.size() && !word_char(v[i])) ++i;
      size_t j = i;
      while (j < v.size() && word_char(v[j])) ++j;
      std::string_view word = v.substr(i, j - i);
      i = j;
      // Skips the locale "C" and the empty word left when a value ends in separators.
      if (word.size() < 2) continue;
      // Keeps the part before the first '-' or '_', so "de_AT" becomes "de"; without a separator
      // the whole word stays.
      std::string code(word.substr(0, word.find_first_of("-_")));
      for (auto& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (auto l : kLangs)
        if (l == code) return code;
    }
  }
  return "en";
}

std::string system_lang() {
  const auto get = [](const char* name) { return env::get(name).value_or(std::string()); };
  // LANGUAGE comes before LC_ALL, LC_MESSAGES and LANG, as in gettext. The strings need names here
  // because lang_from only gets views into them; an unset variable is empty and yields no word.
  const std::string a = get("LANGUAGE"), b = get("LC_ALL"), c = get("LC_MESSAGES"), d = get("LANG");
  return lang_from({a, b, c, d});
}

std::string app_lang(uint16_t port) {
  if (auto j = collector_json(port, "/api/lang"); j && j->is_object()) {
    auto it = j->find("lang");
    // A reported code is returned unchecked; t shows English for one it has no column for. "auto",
    // a missing field or no usable answer leaves the choice to the environment.
    if (it != j->end() && it->is_string() && it->get<std::string>() != "auto") return it->get<std::string>();
  }
  return system_lang();
}

}  // namespace desktop
