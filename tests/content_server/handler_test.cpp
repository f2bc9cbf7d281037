// The request handler's pieces on their own: where a request head ends, the
// request line, the mapping of a request path onto the content folder, and
// content types.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "content_server/handler.h"

namespace vtl::server {
namespace {

TEST(RequestHead, EndAndRequestLine) {
  struct Case {
    const char* name;
    std::string data;
    std::size_t end;  // 0: head not complete
    std::optional<std::string> method, target;
  };
  const Case cases[] = {
      {"crlf head", "GET /a HTTP/1.1\r\nHost: x\r\n\r\nbody", 28, "GET", "/a"},
      {"bare lf head", "HEAD /b?q=1 HTTP/1.0\n\n", 22, "HEAD", "/b?q=1"},
      {"mixed line ends", "GET / HTTP/1.0\n\r\n", 17, "GET", "/"},
      {"incomplete", "GET /a HTTP/1.1\r\nHost: x\r\n", 0, "GET", "/a"},
      {"cr alone ends nothing", "GET /a HTTP/1.0\r\r\r\r", 0, std::nullopt, std::nullopt},
      {"no version", "GET /a\r\n\r\n", 10, std::nullopt, std::nullopt},
      {"not http", "GET /a FTP/1.0\r\n\r\n", 18, std::nullopt, std::nullopt},
      {"empty target", "GET  HTTP/1.0\r\n\r\n", 17, std::nullopt, std::nullopt},
      {"no method", " /a HTTP/1.0\r\n\r\n", 16, std::nullopt, std::nullopt},
      {"extra field", "GET /a HTTP/1.0 x\r\n\r\n", 21, std::nullopt, std::nullopt},
      {"other method", "POST /form HTTP/1.1\r\n\r\n", 23, "POST", "/form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_head_end(c.data), c.end);
    const auto line = parse_request_line(c.data);
    ASSERT_EQ(line.has_value(), c.method.has_value());
    if (!line) continue;
    EXPECT_EQ(line->method, *c.method);
    EXPECT_EQ(line->target, *c.target);
  }
}

TEST(MapPath, StaysUnderTheRoot) {
  const std::filesystem::path root = std::filesystem::path("srv") / "content";
  struct Case {
    const char* name;
    const char* target;
    std::optional<std::string> relative;  // generic form under root; "." is root itself
  };
  const Case cases[] = {
      {"page address", "/game.html?max=12", "game.html"},
      {"fragment", "/game.html#top", "game.html"},
      {"query before fragment", "/a?b#c", "a"},
      {"fragment before query", "/a#b?c", "a"},
      {"query holds dots and slashes", "/game.html?x=/../../etc", "game.html"},
      {"nested", "/js/app.mjs", "js/app.mjs"},
      {"dot and empty segments", "//js/./app.js", "js/app.js"},
      {"dot dot inside", "/a/../game.html", "game.html"},
      {"climbing above the top", "/../../game.html", "game.html"},
      {"encoded dot dot", "/%2e%2e/%2E%2E/secret", "secret"},
      {"encoded slash", "/a%2f..%2f..%2fsecret", "secret"},
      {"backslash segment skipped", "/..\\..\\secret", "."},
      {"encoded backslash segment skipped", "/x/..%5csecret/y", "x/y"},
      {"drive segment skipped", "/C:/secret", "secret"},
      {"drive-relative segment skipped", "/c:secret/y", "y"},
      {"colon elsewhere kept", "/ab:c", "ab:c"},
      {"utf-8 name", "/caf%C3%A9.txt", "caf\xC3\xA9.txt"},
      {"raw utf-8 name", "/caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
      {"plus is not a space", "/a+b", "a+b"},
      {"encoded space", "/a%20b", "a b"},
      {"root", "/", std::nullopt},
      {"folder with slash", "/js/", std::nullopt},
      {"encoded trailing slash", "/js%2F", std::nullopt},
      {"nul", "/game.html%00.png", std::nullopt},
      {"truncated escape", "/a%2", std::nullopt},
      {"bad hex", "/a%zz", std::nullopt},
      {"truncated utf-8", "/a%C3", std::nullopt},
      {"overlong slash", "/a%C0%AF..%C0%AFsecret", std::nullopt},
      {"surrogate", "/%ED%A0%80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = map_path(root, c.target);
    ASSERT_EQ(file.has_value(), c.relative.has_value());
    if (!file) continue;
    const std::filesystem::path expected =
        *c.relative == "."
            ? root
            : root / std::filesystem::path(std::u8string(c.relative->begin(), c.relative->end()));
    EXPECT_EQ(file->lexically_normal(), expected.lexically_normal());
  }
}

TEST(MimeType, ByExtension) {
  struct Case {
    const char* file;
    const char* type;
  };
  const Case cases[] = {
      {"game.html", "text/html"},
      {"GAME.HTML", "text/html"},
      {"a.js", "text/javascript"},
      {"a.mjs", "text/javascript"},
      {"a.css", "text/css"},
      {"a.json", "application/json"},
      {"a.wasm", "application/wasm"},
      {"a.png", "image/png"},
      {"a.svg", "image/svg+xml"},
      {"a.ogg", "audio/ogg"},
      {"a.mp4", "video/mp4"},
      {"a.woff2", "font/woff2"},
      {"a.bin", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"html", "application/octet-stream"},
      {"a.html.gz", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(mime_type(c.file), c.type);
  }
}

}  // namespace
}  // namespace vtl::server
