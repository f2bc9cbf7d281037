#pragma once
// The player's languages as a browser gives them to a page: navigator.language
// (the first), navigator.languages and the Accept-Language header, most
// wanted first, as BCP 47 tags ("de-DE"). Both engines are handed this list,
// so that a page never meets what is no language tag (a browser never gives
// "C", and Intl and engines such as Ruffle refuse it). Plain functions, no
// platform in them.

#include <string>
#include <string_view>
#include <vector>

namespace vtl {

// One POSIX locale name, language[_territory][.codeset][@modifier], as a BCP
// 47 tag: "de_DE.UTF-8" is "de-DE", "sr_RS@latin" is "sr-Latn-RS",
// "ca_ES@valencia" is "ca-ES-valencia", "es_419" is "es-419". Empty for C,
// POSIX (with or without a codeset) and for anything that is no locale name.
std::string language_tag(std::string_view locale);

// The languages of a POSIX locale's environment, as glibc's gettext takes
// them: `language_list` (LANGUAGE, names apart by ':') unless the locale is
// C or POSIX; otherwise `locale`, the first set of LC_ALL, LC_MESSAGES and
// LANG. Each tag with a region is followed by its language alone unless that
// comes later anyway ("de-DE", "de"), as browsers list them; no two alike.
// {"en-US", "en"} when nothing gives a language (unset, C, POSIX).
std::vector<std::string> browser_languages(std::string_view language_list, std::string_view locale);

// A language name that the system gives as a BCP 47 tag already (Windows'
// locale names, "de-DE"), as a page may be given it: the same when it is
// one (letters, digits and '-', starting with a language of two or three
// letters), "en-US" when not.
std::string checked_language_tag(std::string_view name);

}  // namespace vtl
