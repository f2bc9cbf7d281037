// The request handler's pieces on their own: where a request head ends, the
// request line, the mapping of a request path onto the content folder, and
// content types.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "content_server/handler.h"

namespace vtl::server {
namespace {

// The two functions are checked apart on the same data, since neither implies the other: an
// incomplete head can already have a readable request line, and a complete head can have a line
// that is refused.
TEST(RequestHead, EndAndRequestLine) {
  struct Case {
    const char* name;
    std::string data;
    std::size_t end;  // 0: head not complete
    // Both are set or both are empty: the loop looks at method alone to tell whether the line
    // should parse.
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
    // An assertion that stops the test, because the lines below dereference the case's own
    // optionals whenever a line was parsed.
    ASSERT_EQ(line.has_value(), c.method.has_value());
    if (!line) continue;
    EXPECT_EQ(line->method, *c.method);
    EXPECT_EQ(line->target, *c.target);
  }
}

// The target is cut at the first ? or #, percent-decoded, and then walked segment by segment, with
// dot dot taking back one segment but stopping at the root. So /a%2f..%2f..%2fsecret becomes a,
// .., .., secret: the first dot dot removes a, the second has nothing left to remove, and the
// result is secret. Decoding has to come before the split, or the encoded slashes and dots would
// pass as part of a name.
TEST(MapPath, StaysUnderTheRoot) {
  const std::filesystem::path root = std::filesystem::path("srv") / "content";
  struct Case {
    const char* name;
    const char* target;
    // Empty means that the target is refused: folders, a NUL, broken escapes and bytes that are
    // not strict UTF-8. A segment with a backslash or a drive prefix is not a refusal; it is left
    // out and the rest still counts, so /x/..%5csecret/y gives x/y.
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
      {"root is the page", "/", "game.html"},
      {"root with a query", "/?max=3#x", "game.html"},
      {"root spelled longer is a folder", "//", std::nullopt},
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
    // The path is built from char8_t because a plain char string would be read in the system's
    // code page on Windows, and caf\xC3\xA9.txt would name another file there.
    const std::filesystem::path expected =
        *c.relative == "."
            ? root
            : root / std::filesystem::path(std::u8string(c.relative->begin(), c.relative->end()));
    // Both sides are normalized so that separators and leftover dots do not decide the comparison.
    EXPECT_EQ(file->lexically_normal(), expected.lexically_normal());
  }
}

// The last extension alone decides, whatever its case. A name without a dot has none, even if it
// reads "html", and a.html.gz counts as gz here, which has no type of its own; file_type is what
// looks through the compression.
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
      {"a.aac", "audio/aac"},
      {"a.glb", "model/gltf-binary"},
      {"a.gltf", "model/gltf+json"},
      {"a.ktx2", "image/ktx2"},
      {"a.csv", "text/csv"},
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

// One trailing .gz or .br is taken off as the encoding and the type comes from what remains:
// app.wasm.gz is application/wasm with gzip. The suffix must end the file's name, so
// dir.gz/app.wasm and app.wasm.gz.txt have no encoding, and a.gz leaves a name without an
// extension, hence the general type.
TEST(FileType, PrecompressedFilesKeepTheirInnerType) {
  struct Case {
    const char* file;
    const char* type;
    const char* encoding;
  };
  const Case cases[] = {
      {"Build/app.wasm.gz", "application/wasm", "gzip"},
      {"Build/app.framework.js.gz", "text/javascript", "gzip"},
      {"Build/app.data.gz", "application/octet-stream", "gzip"},
      {"APP.WASM.GZ", "application/wasm", "gzip"},
      {"a.gz", "application/octet-stream", "gzip"},
      {"Build/app.wasm.br", "application/wasm", "br"},
      {"Build/app.js.br", "text/javascript", "br"},
      {"dir.gz/app.wasm", "application/wasm", ""},
      {"app.wasm", "application/wasm", ""},
      {"app.wasm.gz.txt", "text/plain", ""},
      {"app.gzip", "application/octet-stream", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const FileType t = file_type(c.file);
    EXPECT_EQ(t.type, c.type);
    EXPECT_EQ(t.encoding, c.encoding);
  }
}

// Values come back in the order of their lines, with spaces and tabs trimmed at both ends. The
// name must match as a whole, so X-Host does not answer for host, and a line without a colon is
// passed over.
TEST(RequestHead, HeaderValuesByNameIgnoringCase) {
  const std::string head =
      "GET /x HTTP/1.1\r\nHost:  a:1 \r\nX-Host: no\r\nhOsT:\tb:2\r\nAccept: */*\r\nbroken line\r\n\r\n";
  EXPECT_EQ(header_values(head, "host"), (std::vector<std::string_view>{"a:1", "b:2"}));
  EXPECT_EQ(header_values(head, "ACCEPT"), (std::vector<std::string_view>{"*/*"}));
  EXPECT_TRUE(header_values(head, "cookie").empty());
  // The request line holds a colon as well, so a search that began at the first line would find a
  // field called "GET /host".
  EXPECT_TRUE(header_values("GET /host: HTTP/1.0\n\n", "get /host").empty());  // not the request line
}

// Lines may end in a bare line feed, but a carriage return without one is refused. A line that
// begins with a space or tab is refused too, rather than joined to the value before it.
TEST(RequestHead, FieldLinesMustBeWellFormed) {
  struct Case {
    const char* name;
    std::string fields;  // between the request line and the blank line
    bool well_formed;
  };
  // The case with a NUL gives its length, 10, since a string made from the bare literal would stop
  // at the NUL and test a shorter line.
  const Case cases[] = {
      {"none", "", true},
      {"plain fields", "Host: 127.0.0.1:80\r\nAccept: */*\r\n", true},
      {"bare line ends", "Host: a\nAccept: */*\n", true},
      {"no space after the colon, tabs and text past ASCII", "X-A:\tv\xC3\xA9 w\t\r\n", true},
      {"empty value", "X-Empty:\r\n", true},
      {"token characters in the name", "X-!#$%&'*+-.^_`|~9:v\r\n", true},
      {"space before the colon", "Host : rebound.example\r\n", false},
      {"tab before the colon", "Host\t: rebound.example\r\n", false},
      {"folded onto the line before", "Accept: */*\r\n Host: rebound.example\r\n", false},
      {"folded with a tab", "X-A: a\r\n\tb\r\n", false},
      {"no colon", "broken line\r\n", false},
      {"no name", ": value\r\n", false},
      {"a bare carriage return inside", "X-A: a\rHost: b\r\n", false},
      {"a control character in the value", "X-A: a\x01b\r\n", false},
      {"delete in the value", "X-A: a\x7F\r\n", false},
      {"a nul in the value", std::string("X-A: a\0b\r\n", 10), false},
      {"a name past ASCII", "X-\xC3\xA9: v\r\n", false},
      {"a separator in the name", "X(A): v\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends its own lines, so the CRLF added last is the blank line that closes the head.
    EXPECT_EQ(fields_well_formed("GET / HTTP/1.1\r\n" + c.fields + "\r\n"), c.well_formed);
  }
}

TEST(RequestHead, OnlyTheServersOwnHostIsAllowed) {
  struct Case {
    const char* hosts;  // header lines
    bool allowed;
  };
  // Ports 812 and 81234 share their first digits with 8123 and would get through a comparison by
  // prefix.
  const Case cases[] = {
      {"", true},
      {"Host: 127.0.0.1:8123\r\n", true},
      {"Host: localhost:8123\r\n", true},
      {"host: LocalHost:8123\r\n", true},
      {"Host: 127.0.0.1\r\n", false},
      {"Host: 127.0.0.1:81234\r\n", false},
      {"Host: 127.0.0.1:812\r\n", false},
      {"Host: 127.0.0.1:8124\r\n", false},
      {"Host: rebound.example:8123\r\n", false},
      {"Host: x127.0.0.1:8123\r\n", false},
      {"Host: [::1]:8123\r\n", false},
      {"Host: 127.0.0.1.:8123\r\n", false},
      {"Host: \r\n", false},
      {"Host: 127.0.0.1:8123\r\nHost: rebound.example:8123\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hosts);
    EXPECT_EQ(host_allowed(std::string("GET / HTTP/1.1\r\n") + c.hosts + "\r\n", 8123), c.allowed);
  }
}

TEST(RequestHead, NavigationsAreToldFromResources) {
  struct Case {
    const char* fields;
    bool document;
  };
  const Case cases[] = {
      {"Sec-Fetch-Dest: document\r\nAccept: text/html\r\n", true},
      {"sec-fetch-dest: Document\r\n", true},
      {"Sec-Fetch-Dest: image\r\nAccept: text/html\r\n", false},
      {"Sec-Fetch-Dest: iframe\r\nAccept: text/html\r\n", false},
      {"Sec-Fetch-Dest: empty\r\nAccept: */*\r\n", false},
      {"Accept: text/html,application/xhtml+xml,*/*;q=0.8\r\n", true},
      {"Accept: TEXT/HTML\r\n", true},
      {"Accept: */*\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    EXPECT_EQ(wants_document(std::string("GET / HTTP/1.1\r\n") + c.fields + "\r\n"), c.document);
  }
}

// The page shows the decoded path, escaped for HTML, and leaves a path as it was sent when
// decoding does not give UTF-8, as with %ff. The link back carries the target's own query without
// the fragment.
TEST(NotFoundPage, NamesTheFileAndLeadsBackWithTheQuery) {
  struct Case {
    const char* target;
    const char* named;
    const char* back;
    // Used when the target has no query of its own: with ?max=7 here, /level2.html leads back to
    // max=7, but /level2.html?max=9 keeps max=9.
    const char* game_query = "";  // the query the game was opened with
  };
  const Case cases[] = {
      {"/levels/two.html?max=4&x=1#top", "<code>/levels/two.html</code>",
       "href=\"/game.html?max=4&amp;x=1\""},
      {"/missing.html", "<code>/missing.html</code>", "href=\"/game.html\""},
      {"/caf%C3%A9.html", "<code>/caf\xC3\xA9.html</code>", "href=\"/game.html\""},
      {"/%3Cscript%3E.html?q=\"><b>", "<code>/&lt;script&gt;.html</code>",
       "href=\"/game.html?q=&quot;&gt;&lt;b&gt;\""},
      {"/%ff.html", "<code>/%ff.html</code>", "href=\"/game.html\""},
      {"/level2.html", "<code>/level2.html</code>", "href=\"/game.html?max=7\"", "?max=7"},
      {"/level2.html?max=9", "<code>/level2.html</code>", "href=\"/game.html?max=9\"", "?max=7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string page = not_found_page(c.target, c.game_query);
    EXPECT_NE(page.find(c.named), std::string::npos) << page;
    EXPECT_NE(page.find(std::string("<a ") + c.back + ">Back to the game</a>"), std::string::npos) << page;
    // The third case sends an encoded script tag in the path, which must come out as text.
    EXPECT_EQ(page.find("<script"), std::string::npos);
  }
}

TEST(HttpDate, WrittenAndReadBack) {
  using namespace std::chrono;
  struct Case {
    sys_seconds time;
    const char* text;
  };
  const Case cases[] = {
      {sys_days{1994y / November / 6} + 8h + 49min + 37s, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {sys_days{2026y / December / 31} + 23h + 59min + 59s, "Thu, 31 Dec 2026 23:59:59 GMT"},
      {sys_days{1970y / January / 1}, "Thu, 01 Jan 1970 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The 900ms must be cut and not rounded, or 23:59:59 on 31 December 2026 would be written as
    // the next year.
    EXPECT_EQ(http_date(c.time + 900ms), c.text);  // to the second
    EXPECT_EQ(parse_http_date(c.text), c.time);
  }
  // One form is read. The two older HTTP date forms are refused, as are a zone other than GMT, a
  // day its month does not have and hour 24.
  for (const char* bad :
       {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:49:37 GMT", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_http_date(bad));
  }
}

// Asked for and refused are separate answers, and a coding can be neither: identity alone says
// nothing about gzip or br. Without the header gzip counts as accepted and br does not.
TEST(RequestHead, AcceptedAndRefusedContentCodings) {
  struct Case {
    const char* fields;
    bool gzip, br;                  // asked for
    bool gzip_refused, br_refused;  // refused
  };
  // A coding's own entry goes before the star: in "*;q=0, gzip" gzip is accepted, while br falls
  // under the star and is refused. A weight of zero refuses, also when written 0.0, and 0.5 still
  // accepts.
  const Case cases[] = {
      {"", true, false, false, false},
      {"Accept-Encoding: gzip, deflate, br\r\n", true, true, false, false},
      {"Accept-Encoding: BR\r\n", false, true, false, false},
      {"Accept-Encoding: gzip;q=0, br;q=0.5\r\n", false, true, true, false},
      {"Accept-Encoding: gzip; q=0.0\r\n", false, false, true, false},
      {"Accept-Encoding: *\r\n", true, true, false, false},
      {"Accept-Encoding: *;q=0, gzip\r\n", true, false, false, true},
      {"Accept-Encoding: identity\r\n", false, false, false, false},
      {"Accept-Encoding: \r\n", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    const std::string head = std::string("GET / HTTP/1.1\r\n") + c.fields + "\r\n";
    EXPECT_EQ(accepts_coding(head, "gzip"), c.gzip);
    EXPECT_EQ(accepts_coding(head, "br"), c.br);
    EXPECT_EQ(refuses_coding(head, "gzip"), c.gzip_refused);
    EXPECT_EQ(refuses_coding(head, "br"), c.br_refused);
  }
}

}  // namespace
}  // namespace vtl::server
