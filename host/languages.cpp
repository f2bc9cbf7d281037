/*
 * Turns the system's locale names into the language tags a page is given, as plain text work that
 * keeps no state. language_tag converts one POSIX name and answers an empty string for what it
 * can't convert; browser_languages relies on that to drop bad entries, then adds the bare
 * languages and leaves out duplicates. checked_language_tag serves names that need checking but no
 * conversion.
 */
#include "host/languages.h"

#include <algorithm>
#include <cctype>

namespace vtl {
namespace {

constexpr std::string_view kFallback = "en-US";

// False for empty text, which std::all_of alone would pass. The cast is needed because the
// <cctype> tests are undefined for negative values, which a plain char outside ASCII can have.
bool all_of(std::string_view text, int (*test)(int)) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [test](char c) { return test(static_cast<unsigned char>(c)); });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The scripts that glibc's locales name by a modifier; any other modifier
// of five to eight letters is a variant (valencia), and the rest ("euro", a
// currency) says nothing of the language.
std::string_view script_of(std::string_view modifier) {
  if (modifier == "latin") return "Latn";
  if (modifier == "cyrillic") return "Cyrl";
  if (modifier == "devanagari") return "Deva";
  return {};
}

// The name ends at the first '.' or '@', so "C.UTF-8" counts as C, and so does a name with nothing
// before its codeset.
bool is_c_locale(std::string_view locale) {
  const std::string_view name = locale.substr(0, locale.find_first_of(".@"));
  return name.empty() || name == "C" || name == "POSIX";
}

}  // namespace

std::string language_tag(std::string_view locale) {
  if (is_c_locale(locale)) return {};
  std::string_view modifier;
  if (const auto at = locale.find('@'); at != std::string_view::npos) {
    modifier = locale.substr(at + 1);
    locale = locale.substr(0, at);
  }
  locale = locale.substr(0, locale.find('.'));  // the codeset
  std::string_view language = locale;
  std::string_view territory;
  const auto bar = locale.find('_');
  if (bar != std::string_view::npos) {
    language = locale.substr(0, bar);
    territory = locale.substr(bar + 1);
  }
  if (language.size() < 2 || language.size() > 3 || !all_of(language, std::isalpha)) return {};
  const bool letters = territory.size() == 2 && all_of(territory, std::isalpha);
  const bool digits = territory.size() == 3 && all_of(territory, std::isdigit);
  // "de" has no bar and passes with an empty territory, but "de_" or "de_D1" refuses the whole
  // name rather than losing only the region.
  if (bar != std::string_view::npos && !letters && !digits) return {};

  std::string tag = lower(language);
  const std::string_view script = script_of(modifier);
  if (!script.empty()) tag += "-" + std::string(script);
  if (!territory.empty()) tag += "-" + upper(territory);
  // BCP 47 wants script, region, variant in that order. "latin" has five letters too: without the
  // empty-script test "be_BY@latin" would end as "be-Latn-BY-latin".
  if (script.empty() && modifier.size() >= 5 && modifier.size() <= 8 && all_of(modifier, std::isalpha))
    tag += "-" + lower(modifier);
  return tag;
}

std::vector<std::string> browser_languages(std::string_view language_list, std::string_view locale) {
  std::vector<std::string> tags;
  if (!is_c_locale(locale)) {
    for (std::string_view rest = language_list; !rest.empty();) {
      const auto colon = rest.find(':');
      const std::string tag = language_tag(rest.substr(0, colon));
      if (!tag.empty()) tags.push_back(tag);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    if (tags.empty()) {
      const std::string tag = language_tag(locale);
      if (!tag.empty()) tags.push_back(tag);
    }
  }
  if (tags.empty()) tags.emplace_back(kFallback);

  std::vector<std::string> out;
  auto add = [&out](const std::string& tag) {
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
  };
  for (std::size_t i = 0; i < tags.size(); ++i) {
    add(tags[i]);
    // The language alone after its regional forms, unless listed later.
    const std::string base = tags[i].substr(0, tags[i].find('-'));
    // From de-DE, de-AT, en the result is de-DE, de, de-AT, en; from de-DE, de-AT, de it is de-DE,
    // de-AT, de.
    if (base != tags[i] &&
        std::find(tags.begin() + static_cast<std::ptrdiff_t>(i) + 1, tags.end(), base) == tags.end())
      add(base);
  }
  return out;
}

std::string checked_language_tag(std::string_view name) {
  const std::string_view language = name.substr(0, name.find('-'));
  // The length test comes first, so name.back() is not reached for an empty name. "de_DE" has no
  // '-', so all five characters count as its language and it falls back.
  const bool fits =
      language.size() >= 2 && language.size() <= 3 && all_of(language, std::isalpha) &&
      std::all_of(name.begin(), name.end(),
                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }) &&
      name.back() != '-' && name.find("--") == std::string_view::npos;
  return fits ? std::string(name) : std::string(kFallback);
}

}  // namespace vtl
