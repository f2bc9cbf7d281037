// The crash test's child: saves ever higher records in a loop, alternating the two
// save operations, and prints "ready" and then the counter of each save that
// answered true, until it is killed.

#include <unistd.h>

#include <string>

#include "crash_record.h"
#include "save_store/operations.h"
#include "save_store/paths.h"
#include "save_store/record.h"

int main() {
  using namespace vtl::store;
  settle_paths();
  Store store;
  std::int64_t n = 0;
  if (const auto record = store.load()) n = _num(vtl::json::member(record->root(), "max"));
  // Start-up is done: from here on a kill lands among saves.
  if (::write(STDOUT_FILENO, "ready\n", 6) != 6) return 4;
  for (;;) {
    ++n;
    vtl::json::Document record = testing::crash_record(n);
    if (!(n % 2 == 0 ? store.save(std::move(record)) : store.save_game_data(std::move(record)))) return 3;
    const std::string line = std::to_string(n) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 4;
  }
}
