#include "save_store/record.h"

namespace vtl::store {
std::int64_t _num(const json::Value*) { return 0; }  // placeholder
std::int64_t _prog_of(const json::Value&) { return 0; }
std::int64_t _vesk_of(const json::Value&) { return 0; }
}  // namespace vtl::store
