#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "content_server/handler.h"

namespace vtl::server {
namespace {

// Extensions in lower case. No type carries a character-set parameter: the
// page is served as exactly "text/html".
constexpr std::array<std::pair<std::string_view, std::string_view>, 41> kTypes{{
    {"html", "text/html"},       {"htm", "text/html"},         {"js", "text/javascript"},
    {"mjs", "text/javascript"},  {"css", "text/css"},          {"json", "application/json"},
    {"map", "application/json"}, {"wasm", "application/wasm"}, {"txt", "text/plain"},
    {"xml", "application/xml"},  {"png", "image/png"},         {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},      {"gif", "image/gif"},         {"webp", "image/webp"},
    {"avif", "image/avif"},      {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},
    {"bmp", "image/bmp"},        {"mp3", "audio/mpeg"},        {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},        {"opus", "audio/ogg"},        {"wav", "audio/wav"},
    {"m4a", "audio/mp4"},        {"flac", "audio/flac"},       {"weba", "audio/webm"},
    {"mp4", "video/mp4"},        {"m4v", "video/mp4"},         {"webm", "video/webm"},
    {"ogv", "video/ogg"},        {"woff", "font/woff"},        {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},         {"otf", "font/otf"},          {"pdf", "application/pdf"},
    {"aac", "audio/aac"},        {"glb", "model/gltf-binary"}, {"gltf", "model/gltf+json"},
    {"ktx2", "image/ktx2"},      {"csv", "text/csv"},
}};

// Precompressed files, by their last extension, and the content coding they
// go out with.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kCodings{{
    {"gz", "gzip"},
    {"br", "br"},
}};

// The extension of `file` in lower case, without the dot; empty when it has
// none or one longer than any known.
std::string lower_extension(const std::filesystem::path& file) {
  // u8string: the name may hold characters of no narrow code page (Windows).
  const std::u8string ext = file.extension().u8string();
  if (ext.size() < 2 || ext.size() > 6) return {};
  std::string lower;
  for (std::size_t i = 1; i < ext.size(); ++i) {
    const char c = static_cast<char>(ext[i]);
    lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return lower;
}

}  // namespace

std::string_view mime_type(const std::filesystem::path& file) {
  const std::string lower = lower_extension(file);
  for (const auto& [extension, type] : kTypes) {
    if (extension == lower) return type;
  }
  return "application/octet-stream";
}

FileType file_type(const std::filesystem::path& file) {
  const std::string lower = lower_extension(file);
  for (const auto& [extension, coding] : kCodings) {
    if (extension == lower) return {mime_type(file.filename().stem()), coding};
  }
  return {mime_type(file), {}};
}

}  // namespace vtl::server
