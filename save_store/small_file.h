#pragma once
// Small files of the profile folder that are no saves (the remembered port,
// the renderer that drew): read without ever waiting on what is not a file,
// written whole or not at all.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vtl::store {

// The text of `file` when it is a regular file of at most `limit` bytes;
// nullopt otherwise. Through the store's file layer, which opens it so that
// nothing else (a named pipe, a device) can make it wait.
std::optional<std::string> read_small_regular_file(const std::filesystem::path& file, std::size_t limit);

// Writes `text` to `file` through a temporary file beside it (a name of its
// own per call) that then replaces it in one step, so a reader never sees
// half of it. Creates the folder when missing. false on any failure.
bool write_small_file(const std::filesystem::path& file, std::string_view text);

}  // namespace vtl::store
