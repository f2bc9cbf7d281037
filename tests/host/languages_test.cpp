// The player's languages as a browser derives them from the locale.

#include "host/languages.h"

#include <gtest/gtest.h>

namespace vtl {
namespace {

using Tags = std::vector<std::string>;

// The table runs from names that become a tag to names that give an empty string. A codeset after
// the dot is dropped, and so is a modifier after the @ unless it says something of the language: a
// script goes between language and region, a variant goes last. Letter case is put right as well,
// so DE_de still gives de-DE.
TEST(LanguageTag, ALocaleNameBecomesItsTagAndTheRestNone) {
  struct Case {
    const char* locale;
    const char* tag;
  };
  const Case cases[] = {
      {"de_DE.UTF-8", "de-DE"},
      {"de_DE", "de-DE"},
      {"de", "de"},
      {"pt_BR.utf8", "pt-BR"},
      {"DE_de", "de-DE"},
      {"de_DE@euro", "de-DE"},  // a currency says nothing of the language
      {"de_DE.ISO-8859-15@euro", "de-DE"},
      {"sr_RS@latin", "sr-Latn-RS"},  // glibc's script modifiers
      {"uz_UZ.UTF-8@cyrillic", "uz-Cyrl-UZ"},
      {"ca_ES.UTF-8@valencia", "ca-ES-valencia"},  // a variant
      {"es_419", "es-419"},                        // a region by number
      {"ast_ES", "ast-ES"},
      {"C", ""},
      {"C.UTF-8", ""},
      {"C.utf8", ""},
      {"POSIX", ""},
      {"", ""},
      {"en_", ""},
      {"e_US", ""},
      {"english", ""},
      {"de_DEU", ""},
      {"d3_DE", ""},
      {"de-DE", ""},  // not a POSIX name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(language_tag(c.locale), c.tag);
  }
}

// A regional tag brings its bare language along right behind it, unless that language stands later
// in the list or is there already. With nothing usable the answer is en-US, en.
TEST(BrowserLanguages, FromTheLocaleAsGettextTakesIt) {
  struct Case {
    const char* name;
    const char* language_list;  // LANGUAGE
    const char* locale;         // the first set of LC_ALL, LC_MESSAGES, LANG
    Tags expected;
  };
  // For pt_BR:en_GB:pt, pt-BR gets no pt behind it because the list names pt later, while en-GB
  // gets en because nothing else names it: pt-BR, en-GB, en, pt. A usable LANGUAGE replaces the
  // locale, so fr_CA:fr:en under a German locale yields no German.
  const Case cases[] = {
      {"a German locale", "", "de_DE.UTF-8", {"de-DE", "de"}},
      {"a language alone", "", "fr", {"fr"}},
      {"unset", "", "", {"en-US", "en"}},
      {"C", "", "C", {"en-US", "en"}},
      {"C.UTF-8, as minimal systems and containers set it", "", "C.UTF-8", {"en-US", "en"}},
      {"POSIX", "", "POSIX", {"en-US", "en"}},
      {"what is no locale", "", "klingon-land", {"en-US", "en"}},
      {"LANGUAGE's list first", "fr_CA:fr:en", "de_DE.UTF-8", {"fr-CA", "fr", "en"}},
      {"a language listed later keeps its place",
       "pt_BR:en_GB:pt",
       "pt_BR.UTF-8",
       {"pt-BR", "en-GB", "en", "pt"}},
      {"LANGUAGE's names that are none are left out", "xx-yy:de_AT", "de_DE.UTF-8", {"de-AT", "de"}},
      {"LANGUAGE of names that are none only", "::x", "it_IT.UTF-8", {"it-IT", "it"}},
      {"LANGUAGE is ignored under C", "de_DE", "C.UTF-8", {"en-US", "en"}},
      {"no two alike", "de_DE:de_DE.UTF-8:de", "de_DE.UTF-8", {"de-DE", "de"}},
      {"English of the US", "", "en_US.UTF-8", {"en-US", "en"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(browser_languages(c.language_list, c.locale), c.expected);
  }
}

// The input here is a finished tag with hyphens, not a locale name, so de_DE is refused. A refused
// tag becomes en-US, where language_tag would give an empty string.
TEST(CheckedLanguageTag, KeepsATagAndReplacesWhatIsNone) {
  struct Case {
    const char* name;
    const char* tag;
  };
  const Case cases[] = {
      {"de-DE", "de-DE"},   {"en-US", "en-US"},     {"sr-Latn-RS", "sr-Latn-RS"},
      {"es-419", "es-419"}, {"fil", "fil"},         {"", "en-US"},
      {"C", "en-US"},       {"de_DE", "en-US"},     {"de-", "en-US"},
      {"de--DE", "en-US"},  {"x-klingon", "en-US"}, {"de DE", "en-US"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checked_language_tag(c.name), c.tag);
  }
}

}  // namespace
}  // namespace vtl
