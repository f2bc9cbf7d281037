#include "content_server/server.h"

namespace vtl::server {
std::uint16_t get_free_port() { return 0; }  // placeholder
void run_server(std::uint16_t, const std::filesystem::path&) {}
}  // namespace vtl::server
