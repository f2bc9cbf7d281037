#pragma once
// The save record's counters: the progress value and the vesk count.
// Pure functions; any thread may call them.

#include <cstdint>
#include <string_view>

#include "json/json_value.h"

namespace vtl::store {

// Lenient whole-number conversion; never fails. `v` is nullptr for a missing
// key. A value beyond the signed 64-bit range saturates at its end.
std::int64_t _num(const json::Value* v);

// The progress value of a record: the largest of the top-level "max",
// gameData's "vtl_prog_v2", gameData's "max" and the top-level "vtl_prog_v2".
std::int64_t _prog_of(const json::Value& record);

// The vesk count: the largest of the top-level "vesk", gameData's "vtl_vesk_v1"
// and the top-level "vtl_vesk_v1".
std::int64_t _vesk_of(const json::Value& record);

// Whether _prog_of or _vesk_of read the member `key` of a record, at its top
// level or, with `in_game_data`, inside its gameData.
bool is_counter_source(std::string_view key, bool in_game_data);

}  // namespace vtl::store
