#include "save_store/paths.h"

namespace vtl::store {
namespace {
SavePaths g_paths;  // placeholder
}
std::filesystem::path appdata_dir() { return {}; }
std::filesystem::path save_dir() { return {}; }
void settle_paths() {}
const SavePaths& paths() { return g_paths; }
std::filesystem::path _backup_path(int) { return {}; }
}  // namespace vtl::store
