#include "save_store/number_format.h"

namespace vtl::json {
void append_double(std::string&, double) {}  // placeholder
void append_int(std::string& out, std::int64_t i) { out += std::to_string(i); }
std::string decimal(std::int64_t i) { return std::to_string(i); }
}  // namespace vtl::json
