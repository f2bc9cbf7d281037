// The game's files decide its isolation: real files in a temporary folder.

#include "content_server/isolation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_client.h"

namespace vtl::server {
namespace {

namespace fs = std::filesystem;

// (module (import "env" "mem" (memory 1 1 shared)) (func (export "add") ...)):
// a threaded build's module, its memory imported and shared.
const std::string kImportsShared(
    "\x00\x61\x73\x6d\x01\x00\x00\x00\x01\x07\x01\x60\x02\x7f\x7f\x01\x7f\x02\x0d\x01\x03\x65\x6e"
    "\x76\x03\x6d\x65\x6d\x02\x03\x01\x01\x03\x02\x01\x00\x07\x07\x01\x03\x61\x64\x64\x00\x00\x0a"
    "\x0c\x01\x0a\x00\x20\x00\x20\x01\xfe\x1e\x02\x00\x0b",
    59);
// (module (memory 1 2 shared)) and (module (memory 1)).
const std::string kDefinesShared("\x00\x61\x73\x6d\x01\x00\x00\x00\x05\x04\x01\x03\x01\x02", 14);
// The byte count is needed because the first byte is zero: a string built from the literal alone
// would stop there and be empty. Keep it equal to the literal's length, here 8 + 5 = 13; a smaller
// count would cut the module short.
const std::string kDefinesPlain("\x00\x61\x73\x6d\x01\x00\x00\x00\x05\x03\x01\x00\x01", 13);
// (module (import "env" "mem" (memory 1))) after a custom section.
const std::string kImportsPlain(
    "\x00\x61\x73\x6d\x01\x00\x00\x00\x00\x03\x01\x78\x00\x02\x0c\x01\x03\x65\x6e\x76\x03\x6d\x65\x6d\x02\x00"
    "\x01",
    27);

TEST(Isolation, SharedMemoryInAModule) {
  struct Case {
    const char* name;
    std::string module;
    // Empty stands for bytes that give no answer, which is kept apart from false, the answer for a
    // readable module without shared memory.
    std::optional<bool> shared;
  };
  // The last case keeps 20 of the module's 59 bytes, so bytes that answer true when whole must
  // give no answer when cut.
  const Case cases[] = {
      {"imports a shared memory", kImportsShared, true},
      {"defines a shared memory", kDefinesShared, true},
      {"defines a memory of its own", kDefinesPlain, false},
      {"imports a memory, after a custom section", kImportsPlain, false},
      {"not WebAssembly", "<!doctype html>", std::nullopt},
      {"cut short in its imports", kImportsShared.substr(0, 20), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wasm_uses_shared_memory(c.module), c.shared);
  }
}

TEST(Isolation, TheGamesFilesDecide) {
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    bool needs;
  };
  const Case cases[] = {
      {"a threaded module in a sub-folder", "Build/game.wasm", kImportsShared, true},
      {"a module without shared memory", "game.wasm", kDefinesPlain, false},
      {"Emscripten's minified memory", "game.js", "var m=new WebAssembly.Memory({initial:256,shared:!0});",
       true},
      {"a SharedArrayBuffer made by a script", "js/worker.mjs", "const b = new SharedArrayBuffer(8);", true},
      {"Godot's threads", "index.html", "<script>const GODOT_THREADS_ENABLED = true;</script>", true},
      {"a feature test only", "lib.js", "if (typeof SharedArrayBuffer !== 'undefined') {}", false},
      {"a mark in a file that is no script", "notes.txt", "new SharedArrayBuffer(8)", false},
      {"a module only compressed", "game.wasm.gz", kImportsShared, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that a file left by one case cannot decide the next.
    test::TempFolder root;
    // This page is in each case's folder and asks for nothing, so a true answer can come only from
    // the case's own file.
    test::write_file(root.path() / "game.html", "<!doctype html><title>game</title>");
    fs::create_directories((root.path() / c.file).parent_path());
    test::write_file(root.path() / c.file, c.content);
    EXPECT_EQ(game_needs_isolation(root.path()), c.needs);
  }
}

// A link back to a folder above is followed once, and the scan ends.
TEST(Isolation, ALinkInACircleEndsTheScan) {
  test::TempFolder root;
  fs::create_directories(root.path() / "assets");
  std::error_code ec;
  // With an error code the call reports a refusal instead of throwing, so a system without links
  // skips the test rather than failing it.
  fs::create_directory_symlink(root.path(), root.path() / "assets" / "up", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  // A module without shared memory: no match can end the scan early, so it has to get past the
  // link to answer.
  test::write_file(root.path() / "assets" / "game.wasm", kDefinesPlain);
  EXPECT_FALSE(game_needs_isolation(root.path()));
}

}  // namespace
}  // namespace vtl::server
