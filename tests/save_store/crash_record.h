#pragma once
// The records that the crash test's child saves: record n has both counters and
// both mirrors at n, and enough padding that a kill often lands inside a write.
// Saving record n over record n - 1, by either operation, writes record n exactly.

#include <cstdint>
#include <string>

#include "json/json_value.h"

namespace vtl::store::testing {

inline json::Document crash_record(std::int64_t n) {
  const std::string counter = std::to_string(n);
  std::string pad(48 * 1024, 'p');
  for (std::size_t i = 0; i < pad.size(); i += 97) pad[i] = static_cast<char>('a' + (n + i) % 26);
  return json::Object{
      {"max", n},
      {"vesk", n},
      {"gameData", json::Object{{"vtl_prog_v2", counter}, {"vtl_vesk_v1", counter}, {"pad", pad}}}};
}

}  // namespace vtl::store::testing
