#include "save_store/json_writer.h"

namespace vtl::json {
void write(const Value&, std::string&) {}  // placeholder
std::string to_text(const Value& v) {
  std::string out;
  write(v, out);
  return out;
}
}  // namespace vtl::json
