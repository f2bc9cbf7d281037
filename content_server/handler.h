#pragma once
// QuietHandler: serves the one request of one accepted connection from the
// content directory, and the pieces it is made of (request head, path mapping,
// responses). Nothing here writes to any stream or log.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "content_server/page_gate.h"

namespace vtl::server {

class QuietHandler;
struct PlainFile;

// The open connections of one server, for its connection cap. Server thread
// only; owned jointly by the server and its live handlers.
class ConnectionSet {
 public:
  explicit ConnectionSet(std::size_t cap) : cap_(cap) {}

  // Called for each accepted connection before its handler starts. At the
  // cap, closes the connection that has waited longest for its request head,
  // or when none is waiting, the oldest one (a download its client no longer
  // reads would otherwise hold its place for good).
  void make_room();

 private:
  friend class QuietHandler;
  std::size_t cap_;
  std::size_t open_ = 0;              // handlers not yet closed for room
  std::list<QuietHandler*> all_;      // oldest first, without those closed for room
  std::list<QuietHandler*> reading_;  // the same, still reading their request head
};

// What every connection of one server shares; owned jointly by the server and
// its live handlers.
struct HandlerSettings {
  std::filesystem::path root;
  std::chrono::milliseconds head_timeout;
  std::size_t max_head_bytes;
  // The port the server listens on: the only one a Host header may name.
  std::uint16_t port = 0;
  // Every response asks the engine to isolate the page from other origins.
  bool cross_origin_isolation = true;
  // Page loads wait while it is shut, at most page_gate_bound (ServerOptions).
  std::shared_ptr<const PageGate> page_gate{};
  std::chrono::milliseconds page_gate_bound{0};
  // The query the game's page was opened with ("?max=7"), for the way back
  // from a missing page.
  std::string game_query = {};
};

// The request line of a request head.
struct RequestLine {
  std::string_view method;
  std::string_view target;
};

// Length of the request head at the start of `data`, through the blank line
// that ends it ("\r\n\r\n", or "\n\n" from lenient clients); 0 while the head
// is not complete yet.
std::size_t find_head_end(std::string_view data);

// Splits "METHOD SP target SP HTTP/x.y" off the head; nullopt if malformed.
std::optional<RequestLine> parse_request_line(std::string_view head);

// Maps a request target onto a path under `root`. The query and the fragment
// are dropped, the rest is percent-decoded and normalised so that it never
// leaves `root`. nullopt when the target cannot name a file: a bad escape, a
// NUL, bytes that are not UTF-8, or a path ending in "/" (a folder).
std::optional<std::filesystem::path> map_path(const std::filesystem::path& root, std::string_view target);

// Content type by extension, case-insensitive; "application/octet-stream"
// for anything unknown.
std::string_view mime_type(const std::filesystem::path& file);

// How a file goes out: a name ending in ".gz" (or ".br", where the engine
// takes it) is sent as it is, with that content coding and the type of the
// name without the suffix; anything else with no coding.
struct FileType {
  std::string_view type;
  std::string_view encoding;  // empty for none
};
FileType file_type(const std::filesystem::path& file);

// The values of the request head's header fields named `name` (ASCII
// case-insensitive), in order, without surrounding white space.
std::vector<std::string_view> header_values(std::string_view head, std::string_view name);

// Whether every line after the request line is a field line, "name: value":
// a name of token characters right before its colon, no line folded onto the
// one before it (one that begins with white space), and no control character
// in the value but tabs. A request with any other line is refused (400): what
// the server and the engine, or a program between them, each read into such a
// line need not agree.
bool fields_well_formed(std::string_view head);

// Whether the request may be answered by the server on `port`: every Host
// field names 127.0.0.1:<port> or localhost:<port>. A request without one
// (HTTP/1.0) passes. Anything else may come from a page of another site that
// has pointed its own name at this machine.
bool host_allowed(std::string_view head, std::uint16_t port);

// Whether the request loads a page into the window (a navigation), as opposed
// to a resource for a page: by Sec-Fetch-Dest where the engine sends it,
// otherwise by an Accept that asks for HTML.
bool wants_document(std::string_view head);

// The page sent for a navigation to a missing file: names `target`'s path and
// links back to game.html with `target`'s query, or, when it has none, with
// `game_query` (the query the game was opened with, "?max=7"), so that the
// page comes back to the progress it started with.
std::string not_found_page(std::string_view target, std::string_view game_query = {});

// What a file response says about the file, beyond its type and length.
struct FileFields {
  std::string_view encoding;       // Content-Encoding; empty for none
  std::string_view etag;           // with its quotes; empty for none
  std::string_view last_modified;  // an HTTP date; empty for none
  bool varies = false;             // chosen by the request's Accept-Encoding
  bool ranges = false;             // Accept-Ranges: a file's bytes may be asked for in part
  std::string_view content_range;  // Content-Range of a 206 or 416; empty for none
};

// An HTTP/1.0 response head that announces the end of the connection. A
// content type that is empty leaves out the type and the length (a 304). With
// `isolated`, the fields that make the page cross-origin isolated (so that it
// may share memory with its workers); without, the same fields set to what
// leaves a page as it is. Either way the page's files are kept from other
// origins.
std::string response_head(int status, std::string_view content_type, std::uint64_t content_length,
                          bool isolated, const FileFields& file = {});

// A file's validators: a strong entity tag from its size, its modification
// time and the isolation it goes out with (a copy kept from a run in the
// other mode never matches, so its isolation fields never outlive the mode),
// and that time as an HTTP date (IMF-fixdate, in GMT).
struct Validators {
  std::string etag;
  std::string last_modified;
};
Validators validators_of(std::uint64_t size, std::filesystem::file_time_type modified, bool isolated);

// The IMF-fixdate of a time ("Sun, 06 Nov 1994 08:49:37 GMT"), and back;
// nullopt for text in any other form.
std::string http_date(std::chrono::system_clock::time_point time);
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

// Whether a GET or HEAD may be answered 304 for a file with `etag` modified at
// `modified`: If-None-Match, when the request has it, decides alone (weak
// comparison, "*" matches any file); otherwise If-Modified-Since, when it
// holds a date no older than the file's time (to the second).
bool not_modified(std::string_view head, std::string_view etag, std::filesystem::file_time_type modified);

// Whether the request's Accept-Encoding asks for `coding` (by name or "*",
// with a weight above 0). A request without the field takes gzip only.
bool accepts_coding(std::string_view head, std::string_view coding);
// Whether it refuses `coding` (weight 0, by name or by "*" when not named).
bool refuses_coding(std::string_view head, std::string_view coding);

// One instance per accepted connection, alive while an operation of its own
// is pending. All of it runs on the server thread; no handler lets an
// exception out, and every failure just ends the connection.
class QuietHandler : public std::enable_shared_from_this<QuietHandler> {
 public:
  QuietHandler(asio::ip::tcp::socket socket, std::shared_ptr<const HandlerSettings> settings,
               std::shared_ptr<ConnectionSet> connections);
  ~QuietHandler();
  QuietHandler(const QuietHandler&) = delete;
  QuietHandler& operator=(const QuietHandler&) = delete;

  // Starts reading the request head, under the head time limit.
  void start();

 private:
  friend class ConnectionSet;

  void read_head();
  void on_head_read(std::size_t bytes);
  void end_head();  // no longer waiting for the request head
  void evict();     // closed to make room for a newer connection
  void serve(std::string_view head);
  void serve_after_gate(std::chrono::steady_clock::time_point until);
  void serve_request();
  void send_error(int status, bool drain);
  void send_not_found();
  void send_file(const std::filesystem::path& file);
  bool send_precompressed(const std::filesystem::path& file);
  void send_found(const std::filesystem::path& file, const PlainFile& plain, FileType type, bool varies);
  void write_then_close(bool drain);
  void close(bool drain);
  void drain_next();

  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<const HandlerSettings> settings_;
  std::shared_ptr<ConnectionSet> connections_;
  std::list<QuietHandler*>::iterator listed_;   // valid until evicted_
  std::list<QuietHandler*>::iterator reading_;  // valid until head_done_
  bool evicted_ = false;
  std::unique_ptr<char[]> head_;
  std::size_t head_used_ = 0;
  std::size_t head_end_ = 0;
  bool head_done_ = false;
  bool head_only_ = false;
  bool document_ = false;     // a navigation: a 404 gets the page
  std::string_view target_;   // in head_
  std::string_view request_;  // the whole request head, in head_
  std::string response_head_;
  std::array<char, 4096> drain_buffer_{};
  std::size_t drained_ = 0;
};

}  // namespace vtl::server
