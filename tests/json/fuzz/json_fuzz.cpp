// Fuzz entry for the save text form and the counter rules. Any failed check
// aborts, which libFuzzer reports as a finding and the corpus replay as a
// failed test.
//
// - Whatever reads must write, the text must read back (without the byte order
//   mark allowance) to an equal value, and writing that gives the same text.
// - A byte order mark in front reads as the same value.
// - A text read with members left unbuilt reads exactly when the whole text
//   does, with the same counters when their sources are built.
// - A text that comes in steps (of a size the input chooses) reads exactly as
//   the whole text.
// - _num, _prog_of and _vesk_of take any value; a whole number written by the
//   launcher (its decimal form, or a JSON number) reads back to itself; white
//   space around a string does not change what it converts to.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "json/number_format.h"
#include "save_store/record.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json fuzz check failed: %s\n", what);
    std::abort();
  }
}

// Builds the counters' sources and every member of odd-length key at the top level.
const vtl::json::Picker kCountersAndSome = [](const std::string_view* outer, std::string_view key) {
  using vtl::json::Pick;
  if (outer == nullptr && key == "gameData") return Pick::members;
  if (vtl::store::is_counter_source(key, outer != nullptr)) return Pick::whole;
  return outer == nullptr && key.size() % 2 == 1 ? Pick::whole : Pick::skip;
};

void check_picked(std::string_view input, const vtl::json::Document& value) {
  const auto picked =
      vtl::json::parse_taking(std::string(input), vtl::json::Bom::keep, nullptr, &kCountersAndSome);
  require(picked.has_value(), "a text read with members left unbuilt does not read");
  require(vtl::store::_prog_of(*picked) == vtl::store::_prog_of(value) &&
              vtl::store::_vesk_of(*picked) == vtl::store::_vesk_of(value),
          "a text read with members left unbuilt counts differently");
}

// The input in steps of 1 to 8 bytes, chosen by its length.
std::optional<vtl::json::Document> parse_in_steps(std::string_view input) {
  const std::size_t step = 1 + input.size() % 8;
  std::string room;
  room.reserve(input.size());
  std::size_t at = 0;
  const vtl::json::Feed more = [&](std::string& into) {
    const std::string_view next = input.substr(at, step);
    into.append(next);
    at += next.size();
    return !next.empty();
  };
  return vtl::json::parse_fed(std::move(room), more, vtl::json::Bom::keep);
}

void check_text_form(std::string_view input) {
  const auto value = vtl::json::parse(input, vtl::json::Bom::keep);
  const auto fed = parse_in_steps(input);
  require(value.has_value() == fed.has_value(), "a text that comes in steps reads differently");
  if (value) require(*fed == *value, "a text that comes in steps reads to a different value");
  const auto with_bom = vtl::json::parse("\xEF\xBB\xBF" + std::string(input), vtl::json::Bom::skip);
  require(value.has_value() == with_bom.has_value(), "a byte order mark changes whether the text reads");
  const auto taken = vtl::json::parse_taking(std::string(input), vtl::json::Bom::keep);
  require(value.has_value() == taken.has_value(), "a text handed over reads differently");
  if (!value) {
    require(!vtl::json::parse_taking(std::string(input), vtl::json::Bom::keep, nullptr, &kCountersAndSome),
            "a text read with members left unbuilt reads when the whole does not");
    return;
  }
  require(*with_bom == *value, "a byte order mark changes the value");
  require(*taken == *value, "a text handed over reads to a different value");
  check_picked(input, *value);

  const std::string text = vtl::json::to_text(*value);
  require(text.find('\n') == std::string::npos, "written text holds a line break");
  const auto again = vtl::json::parse(text, vtl::json::Bom::keep);
  require(again.has_value(), "written text does not read back");
  require(*again == *value, "written text reads back to a different value");
  require(vtl::json::to_text(*again) == text, "second write differs");

  vtl::store::_prog_of(*value);
  vtl::store::_vesk_of(*value);
  vtl::store::_num(&value->root());
}

void check_num(std::string_view input) {
  using vtl::json::Document;
  using vtl::json::Value;
  Document doc;
  const Value s = doc.string(input);
  const std::int64_t n = vtl::store::_num(&s);
  const Value padded = doc.string(" " + std::string(input) + "\t");
  require(vtl::store::_num(&padded) == n, "white space around a string changes _num");

  if (input.size() >= 8) {
    std::int64_t whole;
    std::memcpy(&whole, input.data(), sizeof whole);
    const Value as_decimal = doc.string(vtl::json::decimal(whole));
    require(vtl::store::_num(&as_decimal) == whole, "decimal form does not read back");
    const auto as_number = vtl::json::parse(vtl::json::to_text(Value(whole)));
    require(as_number && vtl::store::_num(&as_number->root()) == whole, "whole number does not read back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_text_form(input);
  check_num(input);
  return 0;
}
