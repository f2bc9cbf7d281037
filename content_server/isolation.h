#pragma once
// Whether a game needs its page cross-origin isolated (SharedArrayBuffer,
// WebAssembly threads), read from the game's own files. Isolation has a price
// (a second web process at every start, and resources of other origins that
// do not allow it fail to load), so only a game that shows it shares memory
// gets it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vtl::server {

// Whether `module`, the start of a WebAssembly binary, defines or imports a
// shared memory (the mark of a threaded build: Emscripten with pthreads,
// Godot's and Unity's threaded exports). nullopt when it is no WebAssembly or
// the bytes end before its memory would be declared.
std::optional<bool> wasm_uses_shared_memory(std::string_view module);

// Whether script or page text makes shared memory: a SharedArrayBuffer
// constructed, a shared WebAssembly memory asked for, or Godot's threads
// switched on.
bool script_uses_shared_memory(std::string_view text);

// Whether any file under `root` carries one of the marks above: WebAssembly
// modules (.wasm), scripts (.js, .mjs) and pages (.html, .htm); compressed
// copies are not looked into. Bounded: at most kScanFiles files, and of
// scripts and pages the first kScanBytes each. Follows links as the server
// does, never twice into the same folder. Never throws.
inline constexpr std::size_t kScanFiles = 20'000;
inline constexpr std::size_t kScanBytes = 32 * 1024 * 1024;
bool game_needs_isolation(const std::filesystem::path& root);

enum class IsolationSetting { automatic, on, off };

// The isolation a game was built with (the build option
// VTL_CROSS_ORIGIN_ISOLATION: AUTO, ON or OFF), unless the environment
// variable of the same name says "0" or "1". Reads the environment: call it
// on the main thread.
IsolationSetting isolation_setting();

}  // namespace vtl::server
