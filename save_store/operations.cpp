#include "save_store/operations.h"

namespace vtl::store {
// Placeholders until the save operations land: load answers null, saves false.
std::optional<json::Value> load() { return std::nullopt; }
bool save(const json::Value&) { return false; }
bool save_game_data(const json::Value&) { return false; }
bool wait_for_saves(std::chrono::milliseconds) { return true; }
}  // namespace vtl::store
