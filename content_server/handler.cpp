/*
 * Answers a single HTTP request per connection with files from one folder, then closes. A handler
 * collects bytes until the blank line that ends the head, checks the head's form, host and method,
 * maps the target to a file and sends that file, a range of it, a compressed copy, a 304 or an
 * error. Each asynchronous step holds a shared pointer to the handler, which keeps it alive until
 * its last callback has run. One timer serves the stages in turn: head deadline, gate polling,
 * draining. Handlers share a ConnectionSet and change it without a lock, so they must not run at
 * the same time.
 */
#include "content_server/handler.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "base/utf8.h"
#include "content_server/range.h"
#include "content_server/send_file.h"

namespace vtl::server {
namespace {

// After an error answer, how long and how much unread input is discarded so
// that closing does not reset the connection before the client has read it.
constexpr std::chrono::milliseconds kDrainTime{2000};
constexpr std::size_t kDrainBytes = 1024 * 1024;

// The -1 is what callers test before they combine two digits; 'b' gives 'b' - 'a' + 10 = 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "C:" or "C:name": joined onto the root it would switch drives on Windows.
// Skipped everywhere, so that every build maps a request the same way.
bool names_drive(std::string_view segment) {
  if (segment.size() < 2 || segment[1] != ':') return false;
  const char c = segment[0];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A status sent from here needs its case in this list, since both the status line and the body of
// send_error take their words from it; one left out reads "Error".
std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 421:
      return "Misdirected Request";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    default:
      return "Error";
  }
}

// Folds ASCII letters only and does not depend on the locale, so bytes of UTF-8 text stay as they
// are.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The sizes are compared first because std::equal with three iterators relies on b being at least
// as long as a.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// A '\r' is cut only at the end: lines are split at '\n', so a CRLF line still carries one there.
// The result is a view into the same text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Text for an HTML element or a quoted attribute.
std::string escape_html(std::string_view text) {
  // Escape a text once only: a second pass would turn "&lt;" into "&amp;lt;".
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The path of a request target, percent-decoded when that gives UTF-8 text,
// as sent otherwise.
std::string display_path(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  std::string decoded;
  for (std::size_t i = 0; i < target.size(); ++i) {
    // A '%' without two hex digits after it stays in the text, where map_path refuses the whole
    // target: this result is only shown, not opened. "%41" becomes 4 * 16 + 1 = 65, an 'A'.
    if (target[i] == '%' && i + 2 < target.size() && hex_value(target[i + 1]) >= 0 &&
        hex_value(target[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(target[i + 1]) * 16 + hex_value(target[i + 2]));
      i += 2;
    } else {
      decoded += target[i];
    }
  }
  // NUL is valid UTF-8, so it has to be looked for separately.
  if (!is_utf8(decoded) || decoded.find('\0') != std::string::npos) return std::string(target);
  return decoded;
}

}  // namespace

// Evicts at most one connection per call, and only once the cap is reached. New handlers are added
// at the back, so the front is the oldest; one still sending its head goes before one that is
// already being answered.
void ConnectionSet::make_room() {
  if (open_ < cap_ || all_.empty()) return;
  (reading_.empty() ? all_.front() : reading_.front())->evict();
}

// Collects the values of all fields with this name, in order, since a name may stand on several
// lines. The search starts after the first '\n', which leaves out the request line. The views
// point into head, so its buffer must outlive them.
std::vector<std::string_view> header_values(std::string_view head, std::string_view name) {
  std::vector<std::string_view> values;
  std::size_t at = head.find('\n');
  while (at != std::string_view::npos) {
    const std::size_t next = head.find('\n', at + 1);
    std::string_view line = head.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
    // Moved on before the checks below, so that the continue cannot come back to the same line.
    at = next;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (equal_ignoring_case(line.substr(0, colon), name)) values.push_back(trim(line.substr(colon + 1)));
  }
  return values;
}

// Passes a head whose lines, up to the blank one, are each a token, a colon and a value without
// control characters other than tab. A space is no token character, so "Host : x" and a folded
// line that begins with a space are both refused.
bool fields_well_formed(std::string_view head) {
  const auto token_char = [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  std::size_t at = head.find('\n');
  while (at != std::string_view::npos && at + 1 < head.size()) {
    const std::size_t next = head.find('\n', at + 1);
    std::string_view line = head.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
    at = next;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return true;  // the blank line that ends the head
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (const char c : line.substr(0, colon)) {
      if (!token_char(static_cast<unsigned char>(c))) return false;
    }
    for (const char c : line.substr(colon + 1)) {
      // Where char is signed, bytes from 0x80 up would compare as negative and so as below 0x20;
      // the cast lets them pass.
      const auto b = static_cast<unsigned char>(c);
      if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
    }
  }
  return true;
}

// Each Host field has to give a loopback name and the very port served: with port 8080,
// "LocalHost:8080" passes while "localhost" alone does not. A page whose own host name resolves to
// this machine still sends that name, and is turned away by it.
bool host_allowed(std::string_view head, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  for (const std::string_view host : header_values(head, "host")) {
    if (!host.ends_with(suffix)) return false;
    const std::string_view name = host.substr(0, host.size() - suffix.size());
    if (name != "127.0.0.1" && !equal_ignoring_case(name, "localhost")) return false;
  }
  return true;
}

// Sec-Fetch-Dest decides alone when present, as it states outright what the answer is for. Only
// without it is Accept searched for text/html. The outcome picks between the HTML and the plain
// 404, and whether the request waits at the page gate.
bool wants_document(std::string_view head) {
  const std::vector<std::string_view> dest = header_values(head, "sec-fetch-dest");
  if (!dest.empty()) return equal_ignoring_case(dest.front(), "document");
  for (const std::string_view accept : header_values(head, "accept")) {
    std::string lowered(accept);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
    if (lowered.find("text/html") != std::string::npos) return true;
  }
  return false;
}

std::string not_found_page(std::string_view target, std::string_view game_query) {
  const std::string_view without_fragment = target.substr(0, target.find('#'));
  const std::size_t query_at = without_fragment.find('?');
  // A query the request brought is handed on to the game page: "/x.html?a=1#top" gives "?a=1",
  // question mark included. game_query is put in the same place, so unless empty it has to begin
  // with its own "?".
  const std::string_view query =
      query_at == std::string_view::npos ? game_query : without_fragment.substr(query_at);
  std::string page =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Not found</title>\n"
      "<style>html,body{margin:0;height:100%;background:#101014;color:#c8c8d0;font:18px/1.5 sans-serif}"
      "body{display:flex;align-items:center;justify-content:center}main{max-width:40em;padding:2em}"
      "h1{font-size:1.4em;color:#fff}code{color:#fff;word-break:break-all}"
      "a{color:#8cc8ff;font-size:1.1em}</style></head>\n"
      "<body><main><h1>This page does not exist</h1>\n<p>The game has no file <code>";
  // Escaping comes after decoding: "%3Cb%3E" decodes to "<b>", which would become markup if the
  // order were turned round.
  page += escape_html(display_path(target));
  page += "</code>.</p>\n<p><a href=\"/game.html";
  page += escape_html(query);
  page += "\">Back to the game</a></p></main></body></html>\n";
  return page;
}

// Gives the offset just past the blank line, or 0 while there is none, a value no real end can
// have. Bare '\n' and CRLF are both taken. In "GET / HTTP/1.0\r\n\r\n" the '\n' at 15 is followed
// by "\r\n", so the result is 18.
std::size_t find_head_end(std::string_view data) {
  for (std::size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return 0;
}

// Wants exactly method, target and version with single spaces between them. A further space ends
// up in the version, whose fixed size of 8 then fails: "GET /a b HTTP/1.0" leaves "b HTTP/1.0", 10
// characters. The returned views point into head.
std::optional<RequestLine> parse_request_line(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t sp1 = line.find(' ');
  if (sp1 == 0 || sp1 == std::string_view::npos) return std::nullopt;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == sp1 + 1 || sp2 == std::string_view::npos) return std::nullopt;
  const std::string_view version = line.substr(sp2 + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || !version.starts_with("HTTP/") || !digit(version[5]) || version[6] != '.' ||
      !digit(version[7])) {
    return std::nullopt;
  }
  return RequestLine{line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1)};
}

// Decodes first and splits into segments afterwards, so an encoded slash or dot counts like a
// plain one: "/a%2Fb/../c" becomes "/a/b/../c" and then root/a/c. Nothing is returned for a target
// that cannot name a file; whether the file exists is left to the caller.
std::optional<std::filesystem::path> map_path(const std::filesystem::path& root, std::string_view target) {
  target = target.substr(0, target.find('?'));
  target = target.substr(0, target.find('#'));

  std::string decoded;
  decoded.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c == '%') {
      // The '%' needs two more characters: in "/a%4" it stands at 2 of 4, and 2 + 2 >= 4 refuses
      // the target.
      if (i + 2 >= target.size()) return std::nullopt;
      const int hi = hex_value(target[i + 1]);
      const int lo = hex_value(target[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    decoded += c;
  }
  // The site's root is its page, as a service worker that caches "./" asks.
  if (decoded == "/") return root / "game.html";
  // A trailing slash would name a folder. The UTF-8 check has to come before the join below, which
  // hands the bytes to the path as char8_t text.
  if (decoded.empty() || decoded.back() == '/' || !is_utf8(decoded)) return std::nullopt;

  std::vector<std::string_view> segments;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." with nothing left to remove is dropped, so "/../../x" maps to root/x.
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }

  std::filesystem::path file = root;
  for (const std::string_view segment : segments) {
    // A backslash separates folders on Windows, so a segment holding one could count there as
    // several, ".." among them, after the handling of ".." above is over.
    if (names_drive(segment) || segment.find('\\') != std::string_view::npos) continue;
    file /= std::u8string_view(reinterpret_cast<const char8_t*>(segment.data()), segment.size());
  }
  return file;
}

// Builds the status line and fields up to and including the blank line. An empty content_type
// means an answer without a body, as for 304, and leaves out the type, coding and length together.
// Other file fields appear only when set, so error answers can pass an empty FileFields.
std::string response_head(int status, std::string_view content_type, std::uint64_t content_length,
                          bool isolated, const FileFields& file) {
  std::string head = "HTTP/1.0 ";
  head += std::to_string(status);
  head += ' ';
  head += reason(status);
  const auto field = [&head](std::string_view name, std::string_view value) {
    head += "\r\n";
    head += name;
    head += ": ";
    head += value;
  };
  if (!content_type.empty()) {
    field("Content-Type", content_type);
    if (!file.encoding.empty()) field("Content-Encoding", file.encoding);
    field("Content-Length", std::to_string(content_length));
  }
  if (!file.content_range.empty()) field("Content-Range", file.content_range);
  if (file.ranges) field("Accept-Ranges", "bytes");
  if (!file.etag.empty()) field("ETag", file.etag);
  if (!file.last_modified.empty()) field("Last-Modified", file.last_modified);
  // The engine may keep a file, but asks each time whether it changed: a
  // game updated in place is never run from stale copies.
  if (!file.etag.empty()) field("Cache-Control", "no-cache");
  if (file.varies) field("Vary", "Accept-Encoding");
  // Either way said outright: an engine that revalidates a copy kept from a
  // run in the other mode takes the fields of the 304, and a mode left out
  // would leave the kept copy's in force.
  field("Cross-Origin-Opener-Policy", isolated ? "same-origin" : "unsafe-none");
  field("Cross-Origin-Embedder-Policy", isolated ? "require-corp" : "unsafe-none");
  field("Cross-Origin-Resource-Policy", "same-origin");
  // The page's agent cluster is its origin alone: a page of another port of
  // this host that sets document.domain to the same name reaches nothing.
  field("Origin-Agent-Cluster", "?1");
  head += "\r\nConnection: close\r\n\r\n";
  return head;
}

namespace {

// The order of both tables matters: http_date indexes them with Sunday as 0 and with the month
// less 1, and parse_http_date turns a position back into a month.
constexpr std::array<std::string_view, 7> kWeekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The cast is needed because the converted file time may have a finer or coarser tick than
// system_clock.
std::chrono::system_clock::time_point to_system(std::filesystem::file_time_type time) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(time));
}

// Keeps the leading zero that the fixed layout of an HTTP date needs: 7 gives "07". Only the last
// two digits of a larger value would be kept.
void append_two_digits(std::string& out, unsigned value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

// Reads exactly `digits` decimal digits at `at`.
std::optional<int> read_number(std::string_view text, std::size_t at, std::size_t digits) {
  // Tested before the loop, so that the indexing below stays inside the text. Signs and spaces are
  // refused there, as they are not digits.
  if (at + digits > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// One entity tag of an If-None-Match list, without its weakness mark.
std::string_view opaque_tag(std::string_view tag) {
  tag = trim(tag);
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

}  // namespace

std::string http_date(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds towards the past, so that a time before 1970 also lands on its own day and the
  // remainder for the clock is not negative.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<seconds>(time - day)};
  std::string out(kWeekdays[weekday{day}.c_encoding()]);
  out += ", ";
  append_two_digits(out, static_cast<unsigned>(date.day()));
  out += ' ';
  out += kMonths[static_cast<unsigned>(date.month()) - 1];
  out += ' ';
  out += std::to_string(static_cast<int>(date.year()));
  out += ' ';
  append_two_digits(out, static_cast<unsigned>(clock.hours().count()));
  out += ':';
  append_two_digits(out, static_cast<unsigned>(clock.minutes().count()));
  out += ':';
  append_two_digits(out, static_cast<unsigned>(clock.seconds().count()));
  out += " GMT";
  return out;
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
  using namespace std::chrono;
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters in fixed places.
  text = trim(text);
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  // The name has to match in case too; a miss leaves the end iterator, which is refused below
  // together with the numbers.
  const auto month = std::find(kMonths.begin(), kMonths.end(), text.substr(8, 3));
  const auto d = read_number(text, 5, 2);
  const auto y = read_number(text, 12, 4);
  const auto h = read_number(text, 17, 2);
  const auto m = read_number(text, 20, 2);
  const auto s = read_number(text, 23, 2);
  // Second 60 is let through for a leap second and simply adds up to the start of the next minute.
  if (month == kMonths.end() || !d || !y || !h || !m || !s || *h > 23 || *m > 59 || *s > 60)
    return std::nullopt;
  const year_month_day date{year{*y}, std::chrono::month{static_cast<unsigned>(month - kMonths.begin() + 1)},
                            day{static_cast<unsigned>(*d)}};
  // Catches days the month does not have: 31 Feb passes the digit checks but is no date.
  if (!date.ok()) return std::nullopt;
  return sys_days{date} + hours{*h} + minutes{*m} + seconds{*s};
}

// The tag joins size and modification time in hex with a letter for the isolation mode, so a
// change of any of the three gives a new tag. A file of 4096 bytes in isolated mode gets
// "1000-…-i", quotes included. Two 16-digit numbers and the punctuation take 37 characters, well
// within the buffer.
Validators validators_of(std::uint64_t size, std::filesystem::file_time_type modified, bool isolated) {
  const auto nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
  char tag[64];
  const int n = std::snprintf(tag, sizeof tag, "\"%llx-%llx-%c\"", static_cast<unsigned long long>(size),
                              static_cast<unsigned long long>(nanoseconds), isolated ? 'i' : 'o');
  return {std::string(tag, static_cast<std::size_t>(n)), http_date(to_system(modified))};
}

bool not_modified(std::string_view head, std::string_view etag, std::filesystem::file_time_type modified) {
  const std::vector<std::string_view> matches = header_values(head, "if-none-match");
  // If-None-Match, when present, settles the matter alone: a date has whole seconds only and could
  // miss a second change within the same one.
  if (!matches.empty()) {
    for (std::string_view list : matches) {
      while (!list.empty()) {
        const std::size_t comma = list.find(',');
        // Cutting at commas is enough, since the tags made by validators_of contain none. The
        // quotes stay on both sides of the comparison, and W/ is ignored because a 304 needs only
        // a weak match.
        const std::string_view tag = opaque_tag(list.substr(0, comma));
        if (tag == "*" || tag == etag) return true;
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      }
    }
    return false;
  }
  const std::vector<std::string_view> since = header_values(head, "if-modified-since");
  if (since.size() != 1) return false;
  const auto date = parse_http_date(since.front());
  // The file's time is cut to whole seconds because the date sent out was: a file changed at 37.4
  // s was announced as 37 and would otherwise look newer than its own date. A date that does not
  // parse counts as changed.
  return date && std::chrono::floor<std::chrono::seconds>(to_system(modified)) <= *date;
}

namespace {

// How the request's Accept-Encoding treats `coding`: listed (by name or "*")
// with a weight above 0, listed with weight 0, or not named at all.
enum class CodingWish { wanted, refused, unnamed };

// An entry naming the coding wins over "*" wherever it stands, so "*" is only noted while the
// search goes on. With "*, gzip;q=0", gzip is refused and br is wanted.
CodingWish coding_wish(std::string_view head, std::string_view coding) {
  CodingWish wish = CodingWish::unnamed;
  for (std::string_view list : header_values(head, "accept-encoding")) {
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string_view item = trim(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      const std::size_t semicolon = item.find(';');
      const std::string_view name = trim(item.substr(0, semicolon));
      const bool named = equal_ignoring_case(name, coding);
      if (!named && name != "*") continue;
      std::string_view parameters =
          semicolon == std::string_view::npos ? std::string_view{} : trim(item.substr(semicolon + 1));
      // "gzip;q=0" refuses it.
      const bool zero = (parameters.starts_with("q=") || parameters.starts_with("Q=")) &&
                        parameters.substr(2).find_first_not_of("0.") == std::string_view::npos;
      // A weight counts as zero when nothing but zeros and dots follow "q=": "q=0.000" refuses,
      // while the 5 in "q=0.5" makes it wanted.
      if (named) return zero ? CodingWish::refused : CodingWish::wanted;
      wish = zero ? CodingWish::refused : CodingWish::wanted;  // "*", unless named after all
    }
  }
  return wish;
}

}  // namespace

bool accepts_coding(std::string_view head, std::string_view coding) {
  // Without the field gzip alone counts as accepted; br is then unnamed rather than refused, which
  // leaves it to the second round of send_precompressed.
  if (header_values(head, "accept-encoding").empty()) return coding == "gzip";
  return coding_wish(head, coding) == CodingWish::wanted;
}

// Not the opposite of accepts_coding: a coding that a present field does not name is neither
// accepted nor refused.
bool refuses_coding(std::string_view head, std::string_view coding) {
  return coding_wish(head, coding) == CodingWish::refused;
}

// Enters the handler in both lists and counts it. The lists hold plain pointers, so the entries
// must be gone before the handler is; the positions kept here let end_head, evict and the
// destructor remove just this one.
QuietHandler::QuietHandler(asio::ip::tcp::socket socket, std::shared_ptr<const HandlerSettings> settings,
                           std::shared_ptr<ConnectionSet> connections)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      settings_(std::move(settings)),
      connections_(std::move(connections)) {
  ++connections_->open_;
  listed_ = connections_->all_.insert(connections_->all_.end(), this);
  reading_ = connections_->reading_.insert(connections_->reading_.end(), this);
}

QuietHandler::~QuietHandler() {
  end_head();
  // An evicted handler has already left the list and the count; doing it again would erase a stale
  // position and count it off twice.
  if (!evicted_) {
    connections_->all_.erase(listed_);
    --connections_->open_;
  }
}

// Ends the stage in which this connection is the first choice for eviction. The flag makes further
// calls harmless, which matters because the deadline, a read error, eviction and the destructor
// all come through here.
void QuietHandler::end_head() {
  if (head_done_) return;
  head_done_ = true;
  connections_->reading_.erase(reading_);
}

// Frees the place at once, although the handler itself lives on until its pending callbacks have
// run. Closing the socket makes those finish with an error, and they then let go of their shared
// pointers.
void QuietHandler::evict() {
  end_head();
  evicted_ = true;
  connections_->all_.erase(listed_);
  --connections_->open_;
  timer_.cancel();
  asio::error_code ignored;
  socket_.close(ignored);
}

// Needs the handler to be owned by a shared_ptr already, because shared_from_this is used from
// here on; that is why this is not done in the constructor.
void QuietHandler::start() {
  // The memory is left uninitialised, so only the first head_used_ bytes may be read.
  head_ = std::make_unique_for_overwrite<char[]>(settings_->max_head_bytes);
  timer_.expires_after(settings_->head_timeout);
  timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    // Cancelling cannot call back a wait that has already expired and is queued, so head_done_ is
    // tested too: without it a head that arrived just in time could still lose its socket.
    if (ec || self->head_done_) return;
    self->end_head();
    asio::error_code ignored;
    self->socket_.close(ignored);
  });
  read_head();
}

void QuietHandler::read_head() {
  // Reads only into the space left. on_head_read asks for more only while there is some, since a
  // read into an empty buffer would finish at once with 0 bytes.
  socket_.async_read_some(asio::buffer(head_.get() + head_used_, settings_->max_head_bytes - head_used_),
                          [self = shared_from_this()](const asio::error_code& ec, std::size_t bytes) {
                            if (ec) {
                              self->end_head();
                              self->timer_.cancel();
                              asio::error_code ignored;
                              self->socket_.close(ignored);
                              return;
                            }
                            self->on_head_read(bytes);
                          });
}

void QuietHandler::on_head_read(std::size_t bytes) {
  // Only the new bytes and the two before them can complete the blank line.
  const std::size_t from = head_used_ >= 2 ? head_used_ - 2 : 0;
  head_used_ += bytes;
  const std::size_t end = find_head_end(std::string_view(head_.get() + from, head_used_ - from));
  if (end == 0 && head_used_ < settings_->max_head_bytes) {
    read_head();
    return;
  }
  end_head();
  timer_.cancel();
  // The buffer is full and holds no blank line. The client may still be sending, so the answer is
  // followed by draining.
  if (end == 0) {
    send_error(431, true);
    return;
  }
  head_end_ = from + end;
  serve(std::string_view(head_.get(), head_end_));
}

void QuietHandler::serve(std::string_view head) {
  const std::optional<RequestLine> line = parse_request_line(head);
  // Form is checked before anything is looked up in the head, so the later steps can rely on
  // well-formed lines.
  if (!line || !fields_well_formed(head)) {
    send_error(400, true);
    return;
  }
  if (!host_allowed(head, settings_->port)) {
    // No body: nothing of the folder, not even its error texts.
    response_head_ = response_head(421, "text/plain", 0, settings_->cross_origin_isolation);
    write_then_close(true);
    return;
  }
  const bool is_get = line->method == "GET";
  if (!is_get && line->method != "HEAD") {
    send_error(501, true);
    return;
  }
  head_only_ = !is_get;
  document_ = wants_document(head);
  target_ = line->target;
  request_ = head;
  // Only documents wait; the deadline is fixed here once and passed on unchanged, so that polling
  // cannot push it back.
  if (document_ && settings_->page_gate && !settings_->page_gate->is_open()) {
    serve_after_gate(std::chrono::steady_clock::now() + settings_->page_gate_bound);
    return;
  }
  serve_request();
}

// Waits by setting timer_ again and again, which is free because the head deadline was cancelled.
// Once the bound has passed the page is served even if the gate is still closed.
void QuietHandler::serve_after_gate(std::chrono::steady_clock::time_point until) {
  // A few milliseconds at a time: the engine's word comes from the GUI thread.
  timer_.expires_after(std::chrono::milliseconds(5));
  timer_.async_wait([self = shared_from_this(), until](const asio::error_code& ec) {
    // Eviction cancels the timer and closes the socket, so there is nobody left to answer.
    if (ec) return;
    if (self->settings_->page_gate->is_open() || std::chrono::steady_clock::now() >= until) {
      self->serve_request();
    } else {
      self->serve_after_gate(until);
    }
  });
}

void QuietHandler::serve_request() {
  const std::optional<std::filesystem::path> file = map_path(settings_->root, target_);
  if (!file) {
    send_not_found();
    return;
  }
  send_file(*file);
}

// Also reached from the callback of async_send_file. For HEAD the length given is still that of
// the page, while the page itself is left out.
void QuietHandler::send_not_found() {
  if (!document_) {
    send_error(404, false);
    return;
  }
  const std::string page = not_found_page(target_, settings_->game_query);
  response_head_ = response_head(404, "text/html", page.size(), settings_->cross_origin_isolation);
  if (!head_only_) response_head_ += page;
  write_then_close(false);
}

// The body repeats the status line, as in "404 Not Found\n", which is 14 bytes. Pass drain when
// the request was cut off or refused early and more input may be on its way.
void QuietHandler::send_error(int status, bool drain) {
  std::string body = std::to_string(status);
  body += ' ';
  body += reason(status);
  body += '\n';
  response_head_ = response_head(status, "text/plain", body.size(), settings_->cross_origin_isolation);
  if (!head_only_) response_head_ += body;
  write_then_close(drain);
}

void QuietHandler::send_file(const std::filesystem::path& file) {
  // Folders and anything else that is not a plain file are not served.
  const std::optional<PlainFile> plain = plain_file(file);
  if (!plain) {
    if (!send_precompressed(file)) send_not_found();
    return;
  }
  send_found(file, *plain, file_type(file), false);
}

bool QuietHandler::send_precompressed(const std::filesystem::path& file) {
  // Only where nothing at all has the name asked for: a build that ships
  // only its compressed copies. The type is that of the name asked for.
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as a name
  // that exists. An error other than not found also ends the search here.
  if (std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::not_found) return false;
  const FileType type = file_type(file);
  // A name whose own type already has a coding, such as one ending in .gz, gets no second suffix.
  if (!type.encoding.empty()) return false;
  // A coding the request asks for first. Then one it does not name, as a
  // file named X.br is sent as it is: WebKitGTK asks for no brotli over plain
  // http, yet takes it. Never one it refuses.
  for (const bool asked : {true, false}) {
    for (const auto& [suffix, coding] : {std::pair<std::string_view, std::string_view>{".gz", "gzip"},
                                         std::pair<std::string_view, std::string_view>{".br", "br"}}) {
      // The first round skips what is not accepted, the second only what is refused. With
      // "Accept-Encoding: br" a .br copy is found in the first round; if only a .gz exists, the
      // second sends it, as gzip was not named.
      if (asked ? !accepts_coding(request_, coding) : refuses_coding(request_, coding)) continue;
      std::filesystem::path compressed = file;
      // += extends the file name, "a.wasm" to "a.wasm.gz", where /= would look inside a folder of
      // that name.
      compressed += suffix;
      const std::optional<PlainFile> plain = plain_file(compressed);
      if (!plain) continue;
      send_found(compressed, *plain, FileType{type.type, coding}, true);
      return true;
    }
  }
  return false;
}

// Decides in a fixed order: 304 first, then the range, then the file itself. varies is set for a
// compressed copy, whose choice depends on Accept-Encoding, so that caches keep it apart.
void QuietHandler::send_found(const std::filesystem::path& file, const PlainFile& plain, FileType type,
                              bool varies) {
  const std::uint64_t size = plain.size;
  Validators validators;
  // Without a modification time there are no validators: no ETag or Last-Modified is sent and a
  // 304 is not possible.
  if (plain.modified) validators = validators_of(size, *plain.modified, settings_->cross_origin_isolation);
  FileFields fields{type.encoding, validators.etag, validators.last_modified, varies, false, {}};
  if (plain.modified && not_modified(request_, validators.etag, *plain.modified)) {
    response_head_ = response_head(304, {}, 0, settings_->cross_origin_isolation, fields);
    write_then_close(false);
    return;
  }
  fields.ranges = true;
  // Ranges are for GET alone; a HEAD tells of the whole file.
  const RangeAnswer range =
      head_only_ ? RangeAnswer{} : choose_range(request_, size, validators.etag, validators.last_modified);
  const std::string range_value =
      range.kind == RangeAnswer::Kind::whole ? std::string() : content_range(range, size);
  fields.content_range = range_value;
  if (range.kind == RangeAnswer::Kind::unsatisfiable) {
    constexpr std::string_view kBody = "416 Range Not Satisfiable\n";
    // The coding belongs to the file, while this body is plain text; left in, the client would try
    // to decompress it.
    fields.encoding = {};
    response_head_ =
        response_head(416, "text/plain", kBody.size(), settings_->cross_origin_isolation, fields);
    response_head_ += kBody;
    write_then_close(false);
    return;
  }
  const bool partial = range.kind == RangeAnswer::Kind::partial;
  // The file is opened for a HEAD request too: one that cannot be read is
  // not found either way.
  const std::uint64_t first = partial ? range.first : 0;
  const std::uint64_t length = partial ? range.length : size;
  // The head tells of length while body is what is really sent. For a 1000-byte file, a range of
  // 100 from 200 gives a 206 with length 100 and 100 bytes; a HEAD gives a 200 with length 1000
  // and no bytes.
  const std::uint64_t body = head_only_ ? 0 : length;
  std::string head =
      response_head(partial ? 206 : 200, type.type, length, settings_->cross_origin_isolation, fields);
  async_send_file(socket_, std::move(head), file, first, body,
                  [self = shared_from_this()](SendResult result) {
                    switch (result) {
                      case SendResult::sent:
                      case SendResult::cut_short:
                        self->close(false);
                        return;
                      case SendResult::broken: {
                        asio::error_code ignored;
                        self->socket_.close(ignored);
                        return;
                      }
                      // A second answer on this socket is possible only because nothing, not even
                      // the head, may have been written when this result comes.
                      case SendResult::not_opened:
                        self->send_not_found();
                        return;
                    }
                  });
}

// async_write does not copy the buffer, so the answer stands in the member response_head_, which
// must not change until the callback has run.
void QuietHandler::write_then_close(bool drain) {
  asio::async_write(socket_, asio::buffer(response_head_),
                    [self = shared_from_this(), drain](const asio::error_code& ec, std::size_t) {
                      if (ec) {
                        asio::error_code ignored;
                        self->socket_.close(ignored);
                        return;
                      }
                      self->close(drain);
                    });
}

void QuietHandler::close(bool drain) {
  asio::error_code ec;
  // Closing with unread input resets the connection, and the client may then
  // lose the answer it has not read yet: send FIN and discard input instead.
  // Input that has not arrived yet is not looked for: a GET has no body.
  if (!drain && head_used_ == head_end_) {
    socket_.close(ec);
    return;
  }
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // The shorter of the two times applies, so a small head_timeout also shortens the draining.
  // Expiry closes the socket, which ends the pending read with an error.
  timer_.expires_after(std::min<std::chrono::milliseconds>(settings_->head_timeout, kDrainTime));
  timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (ec) return;
    asio::error_code ignored;
    self->socket_.close(ignored);
  });
  drain_next();
}

// Throws away what it reads by filling the same buffer again. It ends when the client closes,
// which shows as an error, at the byte limit or at the timer, so a client that keeps sending
// cannot hold the connection open.
void QuietHandler::drain_next() {
  socket_.async_read_some(asio::buffer(drain_buffer_),
                          [self = shared_from_this()](const asio::error_code& ec, std::size_t bytes) {
                            self->drained_ += bytes;
                            if (!ec && self->drained_ < kDrainBytes) {
                              self->drain_next();
                              return;
                            }
                            self->timer_.cancel();
                            asio::error_code ignored;
                            self->socket_.close(ignored);
                          });
}

}  // namespace vtl::server
