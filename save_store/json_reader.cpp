/*
 * Answers every parse call with an empty optional, looking at neither argument.
 */
#include "save_store/json_reader.h"

namespace vtl::json {
std::optional<Value> parse(std::string_view, Bom) { return std::nullopt; }  // placeholder
}  // namespace vtl::json
