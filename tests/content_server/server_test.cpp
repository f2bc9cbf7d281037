// The content server over real sockets on 127.0.0.1, serving a temporary
// folder: what the page sees, what never leaves the folder, and connections
// that misbehave.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "content_server/handler.h"
#include "content_server/server.h"
#include "test_client.h"

namespace vtl::server {
namespace {

using namespace std::chrono_literals;
using test::exchange;
using test::parse_response;
using test::Response;

const std::string kPage = "<!doctype html>\r\n<title>caf\xC3\xA9</title>\n<script>let a = 1;</script>\n";
const std::string kSecret = "secret outside the content folder";

// site/ is the content folder; secret.txt lies beside it, and decoys inside it
// are reachable only if a skipped segment were joined after all.
class ContentServer : public ::testing::Test {
 protected:
  ContentServer() {
    test::write_file(root() / "game.html", kPage);
    test::write_file(root() / "js" / "app.mjs", "export const x = 1;\n");
    test::write_file(root() / "data.bin", std::string("\0\1\2", 3));
    test::write_file(root() / "empty.css", "");
    std::filesystem::create_directories(root() / "folder");
    test::write_file(temp_.path() / "secret.txt", kSecret);
    // Decoy names that only a POSIX file system can hold. On Windows "C:" and
    // "..\\" are no names: joined to the folder they would name it or its parent.
    if (!std::filesystem::path("C:").has_root_name()) {
      std::error_code ec;
      std::filesystem::create_directories(root() / "C:", ec);
      if (!ec) test::write_file(root() / "C:" / "secret.txt", kSecret);
      std::ofstream(root() / "..\\secret.txt") << kSecret;
    }
  }

  std::filesystem::path root() const { return temp_.path() / "site"; }

  std::optional<Response> get(const test::RunningServer& server, std::string_view request) {
    const auto raw = exchange(server.port(), request);
    if (!raw) return std::nullopt;
    return parse_response(*raw);
  }

  test::TempFolder temp_;
};

TEST_F(ContentServer, ServesThePageExactly) {
  test::RunningServer server(root());
  ASSERT_TRUE(server.listening());
  const char* targets[] = {"/game.html?max=12", "/game.html",     "/a/../game.html",
                           "/../../game.html",  "/game.html#x?y", "/%67ame.html"};
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
      const auto get = this->get(server, std::string("GET ") + target + " " + version +
                                             "\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                             "\r\nConnection: keep-alive\r\n\r\n");
      ASSERT_TRUE(get);
      EXPECT_EQ(get->status_line, "HTTP/1.0 200 OK");
      EXPECT_EQ(get->header("content-type"), "text/html");
      EXPECT_EQ(get->header("content-length"), std::to_string(kPage.size()));
      EXPECT_EQ(get->body, kPage);

      const auto head = this->get(server, std::string("HEAD ") + target + " " + version + "\r\n\r\n");
      ASSERT_TRUE(head);
      EXPECT_EQ(head->status_line, get->status_line);
      EXPECT_EQ(head->headers, get->headers);
      EXPECT_EQ(head->body, "");
    }
  }
}

TEST_F(ContentServer, OtherFilesAndRefusals) {
  test::RunningServer server(root());
  ASSERT_TRUE(server.listening());
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string type;  // checked when not empty
    std::string body;  // checked when status is 200
  };
  const Case cases[] = {
      {"module script", "GET /js/app.mjs HTTP/1.0\r\n\r\n", 200, "text/javascript", "export const x = 1;\n"},
      {"binary", "GET /data.bin HTTP/1.0\r\n\r\n", 200, "application/octet-stream", std::string("\0\1\2", 3)},
      {"empty file", "GET /empty.css HTTP/1.0\r\n\r\n", 200, "text/css", ""},
      {"missing", "GET /nope.html HTTP/1.0\r\n\r\n", 404, "", ""},
      {"folder", "GET /folder HTTP/1.0\r\n\r\n", 404, "", ""},
      {"folder with slash", "GET /folder/ HTTP/1.0\r\n\r\n", 404, "", ""},
      {"root is the page", "GET /?max=3 HTTP/1.0\r\n\r\n", 200, "text/html", kPage},
      {"folder below the root", "GET //folder/ HTTP/1.0\r\n\r\n", 404, "", ""},
      {"file as folder", "GET /game.html/ HTTP/1.0\r\n\r\n", 404, "", ""},
      {"post", "POST /game.html HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello", 501, "", ""},
      {"post with large body", "POST / HTTP/1.1\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'x'),
       501, "", ""},
      {"put", "PUT /game.html HTTP/1.1\r\n\r\n", 501, "", ""},
      {"lower-case get", "get /game.html HTTP/1.0\r\n\r\n", 501, "", ""},
      {"malformed", "GET\r\n\r\n", 400, "", ""},
      {"space before a colon", "GET /game.html HTTP/1.1\r\nHost : rebound.example\r\n\r\n", 400, "", ""},
      {"a folded line", "GET /game.html HTTP/1.1\r\nAccept: */*\r\n Host: rebound.example\r\n\r\n", 400, "",
       ""},
      {"head too large", "GET /game.html HTTP/1.0\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431, "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = get(server, c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("content-length"), std::to_string(r->body.size()));
    if (!c.type.empty()) {
      EXPECT_EQ(r->header("content-type"), c.type);
    }
    if (c.status == 200) {
      EXPECT_EQ(r->body, c.body);
    }
  }
}

TEST_F(ContentServer, NothingOutsideTheFolderIsReached) {
  test::RunningServer server(root());
  ASSERT_TRUE(server.listening());
  const char* targets[] = {
      "/../secret.txt",           "/../../../secret.txt",
      "/%2e%2e/secret.txt",       "/%2E%2E%2Fsecret.txt",
      "/..%2fsecret.txt",         "/.%2e/secret.txt",
      "/folder/../../secret.txt", "/..%5csecret.txt",
      "/..\\secret.txt",          "/C:/secret.txt",
      "/C:%2fsecret.txt",         "/c:/../secret.txt",
      "/%00/../../secret.txt",    "/secret.txt%00.html",
      "/..%c0%afsecret.txt",      "/%2e%2e%5c%2e%2e%5csecret.txt",
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    for (const char* method : {"GET", "HEAD"}) {
      const auto r = get(server, std::string(method) + " " + target + " HTTP/1.0\r\n\r\n");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 404);
      EXPECT_EQ(r->body.find(kSecret), std::string::npos);
    }
  }
}

TEST_F(ContentServer, LargeFileArrivesIntact) {
  const std::string big = test::pattern_bytes(50 * 1024 * 1024 + 7, 12345);
  test::write_file(root() / "big.wasm", big);
  test::RunningServer server(root());
  ASSERT_TRUE(server.listening());

  const auto r = get(server, "GET /big.wasm HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), "application/wasm");
  EXPECT_EQ(r->header("content-length"), std::to_string(big.size()));
  ASSERT_EQ(r->body.size(), big.size());
  EXPECT_TRUE(r->body == big);
}

TEST_F(ContentServer, DroppedDownloadLeavesTheServerServing) {
  test::write_file(root() / "big.bin", test::pattern_bytes(32 * 1024 * 1024, 7));
  test::RunningServer server(root());
  ASSERT_TRUE(server.listening());

  struct Case {
    const char* name;
    bool half_close;  // the client ends its sending side after the request
  };
  // A reset that comes after the client's own end of sending is reported to
  // the server as a broken pipe, which must not raise a signal either.
  const Case cases[] = {{"reset", false}, {"half-closed, then reset", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; ++i) {
      asio::io_context io;
      asio::ip::tcp::socket socket(io);
      socket.connect({asio::ip::address_v4::loopback(), server.port()});
      asio::write(socket, asio::buffer(std::string_view("GET /big.bin HTTP/1.0\r\n\r\n")));
      if (c.half_close) socket.shutdown(asio::ip::tcp::socket::shutdown_send);
      std::vector<char> some(64 * 1024);
      asio::read(socket, asio::buffer(some));
      // Closing with unread data resets the connection in the middle of the body.
    }
    const auto r = get(server, "GET /game.html HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, kPage);
  }
}

TEST_F(ContentServer, IdleConnectionsDoNotHoldUpOthers) {
  // A head time limit that no test waits out: a request is answered while
  // the idle connections are open, or not at all.
  test::RunningServer server(root(), ServerOptions{.head_timeout = 1h});
  ASSERT_TRUE(server.listening());

  // Speculative connections that send nothing, or only part of a head.
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> idle;
  for (int i = 0; i < 8; ++i) {
    idle.emplace_back(io).connect({asio::ip::address_v4::loopback(), server.port()});
    if (i % 2) asio::write(idle.back(), asio::buffer(std::string_view("GET /game.html HTTP/1.1\r\n")));
  }
  const auto raw = exchange(server.port(), "GET /game.html HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(raw);
  EXPECT_EQ(parse_response(*raw)->body, kPage);

  // Clients that connect together are all answered, each on a closed connection.
  std::vector<std::future<std::optional<std::string>>> together;
  for (int i = 0; i < 16; ++i) {
    together.push_back(std::async(std::launch::async, [&server, i] {
      return exchange(server.port(), "GET /game.html?max=" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
    }));
  }
  for (auto& f : together) {
    const auto one = f.get();
    ASSERT_TRUE(one);
    EXPECT_EQ(parse_response(*one)->body, kPage);
  }

  // The idle ones were kept waiting, not dropped: a head completed late is
  // answered.
  for (int i = 1; i < 8; i += 2) {
    asio::write(idle[i], asio::buffer(std::string_view("\r\n")));
    std::string answer;
    asio::error_code ec;
    asio::read(idle[i], asio::dynamic_buffer(answer), ec);
    EXPECT_EQ(ec, asio::error::eof);
    const auto parsed = parse_response(answer);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->body, kPage);
  }
}

TEST_F(ContentServer, SilentConnectionIsClosedAfterHeadTimeout) {
  test::RunningServer server(root(), ServerOptions{.head_timeout = 300ms});
  ASSERT_TRUE(server.listening());
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {{"nothing", ""}, {"part of a head", "GET /game.html HTTP/1.0\r\nHost: x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = exchange(server.port(), c.sent, 10s);
    ASSERT_TRUE(raw);  // closed by the server
    EXPECT_EQ(*raw, "");
  }
}

// A page of another site whose name now points at this machine (DNS
// rebinding) sends its own name in Host: it learns nothing, not even whether
// a file exists.
TEST_F(ContentServer, AnswersOnlyRequestsForItsOwnHost) {
  test::RunningServer server(root());
  ASSERT_TRUE(server.listening());
  const std::string port = std::to_string(server.port());
  const std::string other_port = std::to_string(server.port() == 65535 ? 1 : server.port() + 1);
  struct Case {
    const char* name;
    std::string fields;
    int status;
  };
  const Case cases[] = {
      {"own address", "Host: 127.0.0.1:" + port + "\r\n", 200},
      {"localhost", "Host: localhost:" + port + "\r\n", 200},
      {"no Host (HTTP/1.0)", "", 200},
      {"foreign name", "Host: rebound.example:" + port + "\r\n", 421},
      {"right name, wrong port", "Host: 127.0.0.1:" + other_port + "\r\n", 421},
      {"right name, no port", "Host: localhost\r\n", 421},
      {"a second, foreign Host", "Host: 127.0.0.1:" + port + "\r\nHost: rebound.example\r\n", 421},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* target : {"/game.html", "/nope.html", "/../secret.txt"}) {
      SCOPED_TRACE(target);
      for (const char* method : {"GET", "HEAD"}) {
        const auto r = get(server, std::string(method) + " " + target + " HTTP/1.1\r\n" + c.fields +
                                       "Sec-Fetch-Dest: document\r\n\r\n");
        ASSERT_TRUE(r);
        if (c.status == 421) {
          EXPECT_EQ(r->status_line, "HTTP/1.0 421 Misdirected Request");
          EXPECT_EQ(r->header("content-length"), "0");
          EXPECT_EQ(r->body, "");
        } else {
          EXPECT_EQ(r->status, std::string(target) == "/game.html" ? 200 : 404);
        }
      }
    }
  }
}

TEST_F(ContentServer, PrecompressedFilesGoOutAsTheyAre) {
  // Stand-ins for compressed bytes: the server must not look inside.
  const std::string wasm_gz = "\x1f\x8b\x08" + test::pattern_bytes(3000, 1);
  const std::string js_br = test::pattern_bytes(1000, 2);
  test::write_file(root() / "Build" / "app.wasm.gz", wasm_gz);
  test::write_file(root() / "Build" / "app.framework.js.br", js_br);
  test::RunningServer server(root());
  ASSERT_TRUE(server.listening());
  struct Case {
    const char* target;
    const std::string& body;
    const char* type;
    const char* encoding;
  };
  const Case cases[] = {
      {"/Build/app.wasm.gz", wasm_gz, "application/wasm", "gzip"},
      {"/Build/app.framework.js.br", js_br, "text/javascript", "br"},
      {"/game.html", kPage, "text/html", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    for (const char* method : {"GET", "HEAD"}) {
      const auto r = get(server, std::string(method) + " " + c.target +
                                     " HTTP/1.1\r\nAccept-Encoding: gzip, deflate, br\r\n\r\n");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->header("content-type"), c.type);
      EXPECT_EQ(r->header("content-encoding"), c.encoding);
      EXPECT_EQ(r->headers.count("content-encoding"), *c.encoding ? 1u : 0u);
      EXPECT_EQ(r->header("content-length"), std::to_string(c.body.size()));
      EXPECT_TRUE(r->body == (std::string(method) == "GET" ? c.body : ""));
    }
  }
}

TEST_F(ContentServer, ANavigationToAMissingFileGetsAWayBack) {
  test::RunningServer server(root());
  ASSERT_TRUE(server.listening());
  struct Case {
    const char* name;
    const char* target;
    const char* fields;
    bool page;
  };
  // The fields as the engine sends them for a link followed, an image, a
  // script's fetch, and a frame.
  const Case cases[] = {
      {"navigation", "/levels/two.html?max=4", "Sec-Fetch-Dest: document\r\nAccept: text/html,*/*\r\n", true},
      {"navigation to a folder", "/folder/?max=4", "Sec-Fetch-Dest: document\r\n", true},
      {"navigation, no Sec-Fetch", "/levels/two.html?max=4", "Accept: text/html,*/*;q=0.8\r\n", true},
      {"image", "/levels/two.png?max=4", "Sec-Fetch-Dest: image\r\nAccept: image/*,*/*\r\n", false},
      {"fetch", "/levels/two.json?max=4", "Sec-Fetch-Dest: empty\r\nAccept: */*\r\n", false},
      {"frame", "/levels/two.html?max=4", "Sec-Fetch-Dest: iframe\r\nAccept: text/html\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = get(server, std::string("GET ") + c.target + " HTTP/1.1\r\n" + c.fields + "\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->header("content-length"), std::to_string(r->body.size()));
    if (c.page) {
      EXPECT_EQ(r->header("content-type"), "text/html");
      EXPECT_NE(r->body.find("Back to the game"), std::string::npos);
      EXPECT_NE(r->body.find("href=\"/game.html?max=4\""), std::string::npos);
    } else {
      EXPECT_EQ(r->header("content-type"), "text/plain");
      EXPECT_EQ(r->body, "404 Not Found\n");
    }
  }
}

// Every answer, a file's or an error's, a 304 among them, says the mode
// outright: isolated, so that the page may share memory with its workers, or
// not, so that a copy the engine kept from an isolated run does not keep it
// isolated. The validators differ with the mode: a copy kept from the other
// mode is sent again whole.
TEST_F(ContentServer, IsolationFieldsOnEveryResponse) {
  std::map<bool, std::string> etags;
  for (const bool isolated : {true, false}) {
    SCOPED_TRACE(isolated ? "isolated" : "not isolated");
    test::RunningServer server(root(), ServerOptions{.cross_origin_isolation = isolated});
    ASSERT_TRUE(server.listening());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    const std::string etag = get(server, "GET /game.html HTTP/1.0\r\n\r\n")->header("etag");
    struct Case {
      const char* name;
      std::string request;
      int status;
    };
    const Case cases[] = {
        {"page", "GET /game.html HTTP/1.1\r\n" + host + "\r\n", 200},
        {"head of a script", "HEAD /js/app.mjs HTTP/1.1\r\n" + host + "\r\n", 200},
        {"not modified", "GET /game.html HTTP/1.1\r\nIf-None-Match: " + etag + "\r\n\r\n", 304},
        {"missing resource", "GET /nope.png HTTP/1.1\r\n" + host + "\r\n", 404},
        {"missing page", "GET /nope.html HTTP/1.1\r\n" + host + "Sec-Fetch-Dest: document\r\n\r\n", 404},
        {"other method", "POST /game.html HTTP/1.0\r\n\r\n", 501},
        {"malformed", "GET\r\n\r\n", 400},
        {"foreign host", "GET /game.html HTTP/1.1\r\nHost: rebound.example\r\n\r\n", 421},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto r = get(server, c.request);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->header("cross-origin-opener-policy"), isolated ? "same-origin" : "unsafe-none");
      EXPECT_EQ(r->header("cross-origin-embedder-policy"), isolated ? "require-corp" : "unsafe-none");
      EXPECT_EQ(r->header("cross-origin-resource-policy"), "same-origin");
      // document.domain joins the page to no other port's page.
      EXPECT_EQ(r->header("origin-agent-cluster"), "?1");
    }
    etags[isolated] = etag;
  }
  EXPECT_NE(etags[true], etags[false]);
  for (const bool isolated : {true, false}) {
    SCOPED_TRACE(isolated ? "isolated, with the other mode's copy"
                          : "not isolated, with the other mode's copy");
    test::RunningServer server(root(), ServerOptions{.cross_origin_isolation = isolated});
    const auto r = get(server, "GET /game.html HTTP/1.1\r\nIf-None-Match: " + etags[!isolated] + "\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("etag"), etags[isolated]);
  }
}

// While the page gate is shut, a page load's answer waits for it (or its
// bound); the page's other files do not wait.
TEST_F(ContentServer, APageLoadWaitsForTheGate) {
  auto gate = std::make_shared<PageGate>();
  gate->shut();
  test::RunningServer server(root(), ServerOptions{.page_gate = gate, .page_gate_bound = 1h});
  ASSERT_TRUE(server.listening());
  EXPECT_EQ(get(server, "GET /js/app.mjs HTTP/1.1\r\nSec-Fetch-Dest: script\r\n\r\n")->status, 200);
  auto page = std::async(std::launch::async, [&] {
    return get(server, "GET /game.html?max=2 HTTP/1.1\r\nSec-Fetch-Dest: document\r\n\r\n");
  });
  EXPECT_EQ(page.wait_for(300ms), std::future_status::timeout) << "answered through a shut gate";
  gate->open();
  ASSERT_EQ(page.wait_for(20s), std::future_status::ready);
  const auto r = page.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // The bound: a gate that never opens holds the page only so long.
  gate->shut();
  test::RunningServer bounded(root(), ServerOptions{.page_gate = gate, .page_gate_bound = 50ms});
  EXPECT_EQ(get(bounded, "GET /game.html HTTP/1.1\r\nSec-Fetch-Dest: document\r\n\r\n")->status, 200);
}

// An engine that keeps a copy asks whether it is still good: a 304 without a
// body when it is, the file when it changed.
TEST_F(ContentServer, ConditionalRequests) {
  const auto stamp = std::filesystem::file_time_type::clock::now() - 48h;
  std::filesystem::last_write_time(root() / "game.html", stamp);
  test::RunningServer server(root());
  ASSERT_TRUE(server.listening());
  const auto first = get(server, "GET /game.html HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(first);
  const std::string etag = first->header("etag");
  const std::string modified = first->header("last-modified");
  ASSERT_EQ(etag.size() > 2 && etag.front() == '"' && etag.back() == '"', true) << etag;  // strong
  ASSERT_EQ(modified.size(), 29u) << modified;
  EXPECT_TRUE(modified.ends_with(" GMT"));
  EXPECT_EQ(first->header("cache-control"), "no-cache");

  const auto system_stamp = std::chrono::file_clock::to_sys(stamp);
  const std::string older =
      http_date(std::chrono::time_point_cast<std::chrono::system_clock::duration>(system_stamp - 1h));
  const std::string newer =
      http_date(std::chrono::time_point_cast<std::chrono::system_clock::duration>(system_stamp + 1h));
  struct Case {
    const char* name;
    std::string fields;
    int status;
  };
  const Case cases[] = {
      {"no condition", "", 200},
      {"matching tag", "If-None-Match: " + etag + "\r\n", 304},
      {"matching tag in a list", "If-None-Match: \"old\", W/" + etag + "\r\n", 304},
      {"any tag", "If-None-Match: *\r\n", 304},
      {"stale tag", "If-None-Match: \"0-0\"\r\n", 200},
      {"stale tag wins over a date", "If-None-Match: \"0-0\"\r\nIf-Modified-Since: " + newer + "\r\n", 200},
      {"same date", "If-Modified-Since: " + modified + "\r\n", 304},
      {"date after the file's", "If-Modified-Since: " + newer + "\r\n", 304},
      {"date before the file's", "If-Modified-Since: " + older + "\r\n", 200},
      {"date not understood", "If-Modified-Since: yesterday\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* method : {"GET", "HEAD"}) {
      const auto r = get(server, std::string(method) + " /game.html HTTP/1.1\r\n" + c.fields + "\r\n");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->header("etag"), etag);
      EXPECT_EQ(r->header("last-modified"), modified);
      if (c.status == 304) {
        EXPECT_EQ(r->status_line, "HTTP/1.0 304 Not Modified");
        EXPECT_EQ(r->body, "");
        EXPECT_EQ(r->headers.count("content-length"), 0u);
      } else {
        EXPECT_EQ(r->body, std::string(method) == "GET" ? kPage : "");
      }
    }
  }

  // A changed file has a new tag, so the old one no longer matches.
  test::write_file(root() / "game.html", kPage + "<!-- more -->");
  const auto changed = get(server, "GET /game.html HTTP/1.1\r\nIf-None-Match: " + etag + "\r\n\r\n");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  EXPECT_NE(changed->header("etag"), etag);
}

// A part of a file over the wire: the bytes of the range and nothing else,
// from the page cache's zero-copy path as from the loop, a large range that
// takes several turns of it included; the whole file where a range is not
// for this request; 416 with the file's size.
TEST_F(ContentServer, RangeRequests) {
  const std::string big = test::pattern_bytes(20 * 1024 * 1024 + 3, 77);
  test::write_file(root() / "media.webm", big);
  const std::string gz = "\x1f\x8b\x08" + test::pattern_bytes(1000, 8);
  test::write_file(root() / "app.wasm.gz", gz);
  test::RunningServer server(root());
  ASSERT_TRUE(server.listening());
  const auto first = get(server, "GET /media.webm HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header("accept-ranges"), "bytes");
  const std::string etag = first->header("etag");
  const std::string size = std::to_string(big.size());
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    std::string content_range;  // empty: no such field
  };
  const Case cases[] = {
      {"one range", "GET /media.webm HTTP/1.1\r\nRange: bytes=100-199\r\n\r\n", 206, big.substr(100, 100),
       "bytes 100-199/" + size},
      {"past the first turn", "GET /media.webm HTTP/1.1\r\nRange: bytes=1000-\r\n\r\n", 206, big.substr(1000),
       "bytes 1000-" + std::to_string(big.size() - 1) + "/" + size},
      {"suffix", "GET /media.webm HTTP/1.1\r\nRange: bytes=-5\r\n\r\n", 206, big.substr(big.size() - 5),
       "bytes " + std::to_string(big.size() - 5) + "-" + std::to_string(big.size() - 1) + "/" + size},
      {"if-range holds", "GET /media.webm HTTP/1.1\r\nRange: bytes=0-9\r\nIf-Range: " + etag + "\r\n\r\n",
       206, big.substr(0, 10), "bytes 0-9/" + size},
      {"if-range stale", "GET /media.webm HTTP/1.1\r\nRange: bytes=0-9\r\nIf-Range: \"0-0-o\"\r\n\r\n", 200,
       big, ""},
      {"several ranges", "GET /media.webm HTTP/1.1\r\nRange: bytes=0-1,5-6\r\n\r\n", 200, big, ""},
      {"unsatisfiable", "GET /media.webm HTTP/1.1\r\nRange: bytes=" + size + "-\r\n\r\n", 416,
       "416 Range Not Satisfiable\n", "bytes */" + size},
      {"head tells of the whole file", "HEAD /media.webm HTTP/1.1\r\nRange: bytes=0-9\r\n\r\n", 200, "", ""},
      {"not modified comes first",
       "GET /media.webm HTTP/1.1\r\nRange: bytes=0-9\r\nIf-None-Match: " + etag + "\r\n\r\n", 304, "", ""},
      {"compressed file: its own bytes", "GET /app.wasm.gz HTTP/1.1\r\nRange: bytes=1-3\r\n\r\n", 206,
       gz.substr(1, 3), "bytes 1-3/" + std::to_string(gz.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = get(server, c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(r->body == c.body) << r->body.size() << " bytes";
    EXPECT_EQ(r->header("content-range"), c.content_range);
    if (c.status != 304 && !c.request.starts_with("HEAD")) {
      EXPECT_EQ(r->header("content-length"), std::to_string(c.body.size()));
    }
    if (c.status == 206) {
      EXPECT_EQ(r->status_line, "HTTP/1.0 206 Partial Content");
      EXPECT_EQ(r->header("etag"), c.request.find("wasm") == std::string::npos ? etag : r->header("etag"));
    }
  }
  const auto compressed = get(server, "GET /app.wasm.gz HTTP/1.1\r\nRange: bytes=1-3\r\n\r\n");
  ASSERT_TRUE(compressed);
  EXPECT_EQ(compressed->header("content-encoding"), "gzip");
  EXPECT_EQ(compressed->header("content-type"), "application/wasm");
}

// A build that ships only compressed copies: a request for X is answered
// from X.gz (or X.br) with its coding, when the engine takes that coding.
TEST_F(ContentServer, MissingFileServedFromItsCompressedCopy) {
  const std::string gz = "\x1f\x8b\x08" + test::pattern_bytes(2000, 5);
  const std::string br = test::pattern_bytes(1500, 6);
  test::write_file(root() / "Build" / "app.wasm.gz", gz);
  test::write_file(root() / "Build" / "app.js.br", br);
  test::write_file(root() / "Build" / "both.js", "plain");
  test::write_file(root() / "Build" / "both.js.gz", gz);
  test::RunningServer server(root());
  ASSERT_TRUE(server.listening());
  struct Case {
    const char* name;
    const char* target;
    const char* accept;  // Accept-Encoding; null for none
    int status;
    std::string body;
    const char* type;
    const char* encoding;
  };
  const Case cases[] = {
      {"gzip copy", "/Build/app.wasm", "gzip, deflate, br", 200, gz, "application/wasm", "gzip"},
      {"gzip copy, no Accept-Encoding", "/Build/app.wasm", nullptr, 200, gz, "application/wasm", "gzip"},
      {"gzip copy, gzip refused", "/Build/app.wasm", "br, gzip;q=0", 404, "", "", ""},
      {"brotli copy", "/Build/app.js?v=2", "gzip, br", 200, br, "text/javascript", "br"},
      {"brotli copy, not asked for (WebKitGTK over http)", "/Build/app.js", "gzip, deflate", 200, br,
       "text/javascript", "br"},
      {"brotli copy, refused", "/Build/app.js", "gzip, br;q=0", 404, "", "", ""},
      {"the file itself first", "/Build/both.js", "gzip", 200, "plain", "text/javascript", ""},
      {"a compressed name is not looked for twice", "/Build/app.js.gz", "gzip, br", 404, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = std::string("GET ") + c.target + " HTTP/1.1\r\n";
    if (c.accept != nullptr) request += std::string("Accept-Encoding: ") + c.accept + "\r\n";
    const auto r = get(server, request + "\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status != 200) continue;
    EXPECT_TRUE(r->body == c.body);
    EXPECT_EQ(r->header("content-type"), c.type);
    EXPECT_EQ(r->header("content-encoding"), c.encoding);
    EXPECT_EQ(r->header("vary"), *c.encoding ? "Accept-Encoding" : "");
  }
  // The copy's own validators answer a revalidation of X.
  const auto first = get(server, "GET /Build/app.wasm HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(first);
  const auto again =
      get(server, "GET /Build/app.wasm HTTP/1.1\r\nIf-None-Match: " + first->header("etag") + "\r\n\r\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
}

#ifdef __linux__
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
#endif

// Half-sent requests each hold a connection for the head time limit. Past
// the cap the oldest of them make room, so the server's handles stay bounded
// and real requests are still answered during the flood. The flood connects
// all at once, as a hostile local program would; with the listen backlog of
// 5 some of its attempts wait for the system's retry.
TEST_F(ContentServer, AFloodOfHalfSentRequestsNeitherStarvesOthersNorTakesEveryHandle) {
  constexpr int kFlood = 500;
  constexpr std::size_t kCap = 128;
  // A head time limit that no test waits out: only the cap frees connections.
  test::RunningServer server(root(), ServerOptions{.head_timeout = 1h, .max_connections = kCap});
  ASSERT_TRUE(server.listening());
#ifdef __linux__
  const std::size_t before = open_descriptors();
#endif

  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> flood;
  std::atomic<int> sent{0};
  const std::string_view part = "GET /game.html HTTP/1.1\r\nHost: x";
  for (int i = 0; i < kFlood; ++i) {
    auto& socket = *flood.emplace_back(std::make_unique<asio::ip::tcp::socket>(io));
    socket.async_connect({asio::ip::address_v4::loopback(), server.port()}, [&socket, &sent, part](
                                                                                const asio::error_code& ec) {
      if (ec) return;
      asio::async_write(socket, asio::buffer(part), [&sent](const asio::error_code& ec, std::size_t) {
        if (!ec) ++sent;
      });
    });
  }
  std::thread flooding([&io] { io.run(); });
  // The flood under way before the real requests (or, failing that after a
  // long while, the test stops here).
  for (const auto until = std::chrono::steady_clock::now() + 120s;
       sent.load() <= 2 * static_cast<int>(kCap) && !io.stopped() &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  const bool flooding_well = sent.load() > 2 * static_cast<int>(kCap);
  if (!flooding_well) io.stop();
  if (!flooding_well) flooding.join();
  ASSERT_TRUE(flooding_well) << "the flood did not get going";

  // Real requests while the flood goes on.
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    const auto r = exchange(server.port(), "GET /game.html HTTP/1.0\r\n\r\n");
    if (r && parse_response(*r) && parse_response(*r)->body == kPage) ++answered;
  }
  io.stop();
  flooding.join();
  EXPECT_EQ(answered, 10);
  EXPECT_TRUE(flood.front()->is_open());

#ifdef __linux__
  // The flood's own sockets are in this process too, and its I/O context's.
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(open_descriptors(), before + kFlood + kCap + 8);
#endif
  // The oldest of the flood were closed by the server (end of stream) to make
  // room. (Connections that the full listen queue holds back are counted as
  // sent by this side too, so not every one past the cap is closed yet.)
  const auto count_closed = [&flood] {
    int closed = 0;
    for (auto& socket : flood) {
      std::array<char, 16> scratch{};
      asio::error_code ec;
      socket->non_blocking(true, ec);
      socket->read_some(asio::buffer(scratch), ec);
      if (ec == asio::error::eof || ec == asio::error::connection_reset) ++closed;
    }
    return closed;
  };
  int closed = 0;
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       closed == 0 && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
    closed = count_closed();
  }
  EXPECT_GT(closed, 0);

  const auto r = exchange(server.port(), "GET /game.html HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(parse_response(*r)->body, kPage);
}

// Downloads whose clients stopped reading fill the cap too: the oldest of them
// makes room for a newcomer.
TEST_F(ContentServer, StalledDownloadsAtTheCapMakeRoomForANewRequest) {
  constexpr std::size_t kCap = 4;
  test::write_file(root() / "big.bin", test::pattern_bytes(32 * 1024 * 1024, 3));
  test::RunningServer server(root(), ServerOptions{.max_connections = kCap});
  ASSERT_TRUE(server.listening());
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> stalled;
  for (std::size_t i = 0; i < kCap; ++i) {
    stalled.emplace_back(io).connect({asio::ip::address_v4::loopback(), server.port()});
    asio::write(stalled.back(), asio::buffer(std::string_view("GET /big.bin HTTP/1.0\r\n\r\n")));
  }
  std::this_thread::sleep_for(300ms);  // all of them past their heads, their sends blocked
  const auto r = exchange(server.port(), "GET /game.html HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(r);
  const auto parsed = parse_response(*r);
  ASSERT_TRUE(parsed) << "closed unanswered";
  EXPECT_EQ(parsed->body, kPage);
}

TEST(ContentServerPort, AServedPortCanBeHadAgainButNeverShared) {
  test::TempFolder temp;
  test::write_file(temp.path() / "game.html", kPage);
  std::uint16_t port = 0;
  {
    test::RunningServer first(temp.path());
    ASSERT_TRUE(first.listening());
    port = first.port();
    // A second server on the same port, while the first listens, fails.
    Server second(temp.path());
    EXPECT_TRUE(second.listen(port));
    // Connections that the server closed linger on the port afterwards.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(exchange(port, "GET /game.html HTTP/1.0\r\n\r\n"));
  }
  Server again(temp.path());
  EXPECT_FALSE(again.listen(port));
  EXPECT_EQ(again.port(), port);
}

TEST(ContentServerPort, FreePortIsLoopbackAndFree) {
  const std::uint16_t port = get_free_port();
  ASSERT_NE(port, 0);
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  asio::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  acceptor.bind({asio::ip::address_v4::loopback(), port}, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(ContentServerPort, TakenPortEndsRunServerAtOnce) {
  test::TempFolder temp;
  const std::uint16_t port = get_free_port();
  asio::io_context io;
  asio::ip::tcp::acceptor thief(io);
  thief.open(asio::ip::tcp::v4());
  thief.bind({asio::ip::address_v4::loopback(), port});
  thief.listen();

  auto done = std::async(std::launch::async, [&] { run_server(port, temp.path()); });
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);  // a hang guard only
}

}  // namespace
}  // namespace vtl::server
