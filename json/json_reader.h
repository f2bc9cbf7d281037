#pragma once
// Reader of the save text form: standard JSON, strict, plus NaN / Infinity /
// -Infinity, exact whole numbers up to 4,300 digits, lone surrogates through
// \u escapes, last value wins for a repeated key (at its first place).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_pool.h"
#include "json/json_value.h"

namespace vtl::json {

enum class Bom { skip, keep };

// The deepest nesting of arrays and objects that `parse` accepts. Far beyond any
// real save, and shallow enough that code walking a parsed value recursively
// cannot exhaust even a small thread stack.
inline constexpr std::size_t kMaxDepth = 1000;

// Reads exactly one value from `bytes` (UTF-8). With Bom::skip one byte order
// mark at the very start is skipped; with Bom::keep it is a character of the
// text (and so fails). Fails (nullopt) on anything that breaks the rules,
// invalid UTF-8 included, and on nesting too deep to read safely. Never throws
// except std::bad_alloc. With `pool`, the document's storage comes from it
// (json_pool.h).
std::optional<Document> parse(std::string_view bytes, Bom bom = Bom::skip,
                              const std::shared_ptr<Pool>& pool = nullptr);

// What a reader builds of a member: the whole value; nothing, the member being
// left out once its value has been checked as strictly as any other; or, for an
// object, the members that are picked in turn (any other value is then built
// whole).
enum class Pick { whole, skip, members };

// Asked for each member of the top-level object, with `outer` null, and for
// each member of an object that a top-level member was picked `members` for,
// with `outer` that member's key. The keys are read; repeated keys are asked
// again. Must not throw.
using Picker = std::function<Pick(const std::string_view* outer, std::string_view key)>;

// The same, for a text handed over: long strings without escapes stay where
// they are in it, kept with the document. A text larger than kKeepRoomUpTo
// goes back to the system behind the reader as it moves on, so that a big
// text and the document read from it are never both held whole. A smaller
// one that the document does not keep comes back emptied in `*room_back`
// when given, its room there for the next text. `text` is left empty. With
// `pick`, only what it picks is built: a text reads or fails exactly as without.
inline constexpr std::size_t kKeepRoomUpTo = std::size_t{16} << 20;
std::optional<Document> parse_taking(std::string&& text, Bom bom = Bom::skip,
                                     std::string* room_back = nullptr, const Picker* pick = nullptr,
                                     const std::shared_ptr<Pool>& pool = nullptr);

// Hands a reader its text in steps: appends the next bytes of the text to
// `text` within its capacity, so that nothing there moves, and says whether it
// did; false at the end of the text, or where it cannot be read further. It
// is not asked again once it has said false.
using Feed = std::function<bool(std::string& text)>;

// The same as parse_taking, for a text that comes from `more` into `room`
// (emptied first), whose capacity must hold all of it: the reader reads each
// step as it comes, so that a text larger than kKeepRoomUpTo is never held
// whole unless the document keeps it. What `more` could not give ends the
// text there.
std::optional<Document> parse_fed(std::string&& room, const Feed& more, Bom bom = Bom::skip,
                                  std::string* room_back = nullptr, const Picker* pick = nullptr,
                                  const std::shared_ptr<Pool>& pool = nullptr);

}  // namespace vtl::json
