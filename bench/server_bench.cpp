// The content server against nginx on the same files, in one run: small files
// over fresh HTTP/1.0 connections (requests per second), one large file
// (throughput), and the burst of a game's start: 500 files of 4 KiB and 20 of
// 5 MiB, fetched 6 at a time as a browser does (the time for all of them).
// Prints both servers' figures and the ratio, ours against nginx's, so that
// above 1 means faster. Linux only; nginx runs as a child with a throw-away
// configuration that, like Debian's packaged one, has sendfile on. Every
// request goes on a fresh connection, to both servers alike: the content
// server speaks HTTP/1.0 only.
//
//   vtl_server_bench [seconds per round (default 2)] [rounds (default 3)]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "content_server/server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSmallFiles = 16;
constexpr std::size_t kSmallBytes = 4 * 1024;
constexpr std::size_t kLargeBytes = 100 * 1024 * 1024;
constexpr int kClients = 4;
constexpr int kLargeDownloads = 3;
constexpr int kBurstSmall = 500;
// Must divide kBurstSmall evenly for burst_files to spread exactly this many large files: 500 / 20
// puts one after every 25th small file.
constexpr int kBurstLarge = 20;
constexpr std::size_t kBurstLargeBytes = 5 * 1024 * 1024;
constexpr int kBurstClients = 6;

// The bytes depend on the seed alone, so each run of the benchmark serves the same content. Seeds
// 0 and 1 give equal bytes, because the generator replaces a zero seed by 1.
void write_file(const fs::path& file, std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::minstd_rand random(seed);
  for (char& c : bytes) c = static_cast<char>(random());
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a server is asked for it.
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string small_name(int i) {
  std::string name = "s";
  name += std::to_string(i);
  name += ".html";
  return name;
}

// Blocking connect over loopback. The caller owns the descriptor it gets and must close it; on
// failure nothing stays open and the result is -1.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a fresh connection, read to the end; the body's size, or -1.
long long fetch(std::uint16_t port, const std::string& request, std::vector<char>& buffer) {
  const int fd = connect_to(port);
  if (fd < 0) return -1;
  // MSG_NOSIGNAL turns a connection the server has already closed into an error return; without it
  // SIGPIPE would end the whole benchmark. A partial send counts as a failure.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  long long total = 0;
  std::size_t head_end = 0;
  std::string head;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      ::close(fd);
      return -1;
    }
    // The server closing its side marks the end of the answer; Content-Length is not read here, so
    // the callers compare the size themselves.
    if (n == 0) break;
    if (head_end == 0) {
      // Bytes are collected just until the blank line turns up, so a large body is not copied. The
      // offset found in head is the offset in the stream as long as the reads before it were no
      // longer than 4096 bytes.
      head.append(buffer.data(), static_cast<std::size_t>(std::min<ssize_t>(n, 4096)));
      const std::size_t end = head.find("\r\n\r\n");
      if (end != std::string::npos) head_end = end + 4;
    }
    total += n;
  }
  ::close(fd);
  // "HTTP/1.0 " and "HTTP/1.1 " are both 9 characters, so the status code starts at offset 9 for
  // either server.
  if (head_end == 0 || head.compare(9, 3, "200") != 0) return -1;
  // The total counts head and body together: 4346 bytes received with a 250-byte head give 4096.
  return total - static_cast<long long>(head_end);
}

struct SmallResult {
  double requests_per_second = 0;
  long long failures = 0;
};

// Runs kClients threads in closed loops, each sending its next request once the previous one has
// been answered. A wrong body size counts as a failure and not towards the rate.
SmallResult small_files(std::uint16_t port, std::chrono::duration<double> length) {
  std::atomic<long long> done{0}, failed{0};
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(length);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::vector<char> buffer(64 * 1024);
      // Each client starts at its own file, so the four do not ask for the same one in step. The
      // deadline is checked between requests, and one already under way is finished and counted.
      for (int i = c; Clock::now() < until; ++i) {
        const std::string request = "GET /" + small_name(i % kSmallFiles) + " HTTP/1.0\r\n\r\n";
        if (fetch(port, request, buffer) == static_cast<long long>(kSmallBytes)) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  // The threads use this function's locals by reference, so they must end before it returns.
  // Joining also makes the relaxed counts complete for the loads below.
  for (auto& t : clients) t.join();
  // Measured after the join, so that the time spent on requests running past the deadline is part
  // of the divisor.
  const std::chrono::duration<double> took = Clock::now() - start;
  return {static_cast<double>(done.load()) / took.count(), failed.load()};
}

// MiB per second over a few whole downloads; 0 if one came short.
double large_file(std::uint16_t port) {
  std::vector<char> buffer(1024 * 1024);
  const auto start = Clock::now();
  for (int i = 0; i < kLargeDownloads; ++i) {
    if (fetch(port, "GET /large.bin HTTP/1.0\r\n\r\n", buffer) != static_cast<long long>(kLargeBytes))
      return 0;
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  // Three downloads of 100 MiB in 0.5 s give 600 MiB/s.
  return kLargeDownloads * (static_cast<double>(kLargeBytes) / (1024.0 * 1024.0)) / took.count();
}

// The burst's files in the order a game's loader asks for them: the large
// ones spread among the small ones.
std::vector<std::pair<std::string, std::size_t>> burst_files() {
  std::vector<std::pair<std::string, std::size_t>> files;
  for (int i = 0; i < kBurstSmall; ++i) {
    files.emplace_back("burst/a" + std::to_string(i) + ".js", kSmallBytes);
    // True for i = 0, 25, ..., 475, which makes 20 large files. Their numbers come from the length
    // of the list so far: b1, b27, b53 and so on, unique but not consecutive.
    if (i % (kBurstSmall / kBurstLarge) == 0) {
      files.emplace_back("burst/b" + std::to_string(files.size()) + ".bin", kBurstLargeBytes);
    }
  }
  return files;
}

// Seconds for the whole burst; 0 if a file came short.
double burst(std::uint16_t port, const std::vector<std::pair<std::string, std::size_t>>& files) {
  // The shared position in the list. Each increment hands one file to one client, so a client busy
  // with a large file does not hold up the others.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kBurstClients; ++c) {
    clients.emplace_back([&] {
      std::vector<char> buffer(256 * 1024);
      for (std::size_t i = next++; i < files.size(); i = next++) {
        const std::string request = "GET /" + files[i].first + " HTTP/1.0\r\n\r\n";
        // A failure does not stop the burst; the remaining files are still fetched and the result
        // becomes 0, which best_time in main ignores.
        if (fetch(port, request, buffer) != static_cast<long long>(files[i].second)) failed = true;
      }
    });
  }
  for (auto& t : clients) t.join();
  const std::chrono::duration<double> took = Clock::now() - start;
  return failed ? 0 : took.count();
}

// Owns an nginx child process from construction to destruction. A port of 0 after construction
// means that it did not start answering in time.
class Nginx {
 public:
  Nginx(const fs::path& work, const fs::path& site) {
    port_ = vtl::server::get_free_port();
    const fs::path prefix = work / "nginx";
    fs::create_directories(prefix / "logs");
    const fs::path conf = prefix / "nginx.conf";
    std::ofstream out(conf);
    // With no daemon and no master process, the forked child itself is the server, so the pid kept
    // here is the one to signal and wait for. The log, pid and temporary paths all lie below the
    // work folder.
    out << "worker_processes 1;\ndaemon off;\nmaster_process off;\n"
        << "error_log " << (prefix / "logs" / "error.log").string() << " crit;\n"
        << "pid " << (prefix / "nginx.pid").string() << ";\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n"
        << "  client_body_temp_path " << (prefix / "body").string() << ";\n"
        << "  proxy_temp_path " << (prefix / "proxy").string() << ";\n"
        << "  fastcgi_temp_path " << (prefix / "fastcgi").string() << ";\n"
        << "  uwsgi_temp_path " << (prefix / "uwsgi").string() << ";\n"
        << "  scgi_temp_path " << (prefix / "scgi").string() << ";\n"
        << "  types { text/html html; text/javascript js; application/octet-stream bin; }\n"
        << "  sendfile on;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << " backlog=5;\n"
        << "    root " << site.string() << ";\n  }\n}\n";
    // Flushes the configuration to disk before the child reads it.
    out.close();

    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string p = prefix.string(), c = conf.string(), e = (prefix / "logs" / "error.log").string();
      ::execlp("nginx", "nginx", "-p", p.c_str(), "-c", c.c_str(), "-e", e.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Polls until nginx accepts a connection, 100 tries with 50 ms between them, so it gives up
    // after about 5 seconds. If nginx could not be executed, the child has exited with 127 and the
    // polling ends the same way.
    for (int i = 0; i < 100; ++i) {
      const int fd = connect_to(port_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    port_ = 0;
  }

  ~Nginx() {
    // The test also covers a failed fork: kill with a pid of -1 would signal every process the
    // user may signal. Waiting afterwards reaps the child, so nginx has ended when the destructor
    // returns.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

void report(const char* what, const char* unit, double ours, double theirs) {
  std::printf("%-58s ours %10.1f %s   nginx %10.1f %s   ratio %.2f\n", what, ours, unit, theirs, unit,
              theirs > 0 ? ours / theirs : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

  std::random_device random;
  const fs::path work = fs::temp_directory_path() / ("vtl-server-bench-" + std::to_string(random()));
  const fs::path site = work / "site";
  fs::create_directories(site);
  for (int i = 0; i < kSmallFiles; ++i) write_file(site / small_name(i), kSmallBytes, i);
  write_file(site / "large.bin", kLargeBytes, 99);
  const auto burst_list = burst_files();
  fs::create_directories(site / "burst");
  // The names already contain "burst/", so that folder has to exist first. The requests use the
  // same list, which keeps files and requests in agreement.
  for (std::size_t i = 0; i < burst_list.size(); ++i) {
    write_file(site / burst_list[i].first, burst_list[i].second, static_cast<unsigned>(1000 + i));
  }

  int status = 0;
  {
    // The inner scope ends both servers before the work folder they use is removed.
    vtl::server::Server ours(site);
    // A true result is a failure. Returning here is possible because no thread has been started
    // yet; later exits must go through stop and join.
    if (ours.listen(0)) {
      std::fprintf(stderr, "content server: cannot listen\n");
      return 1;
    }
    std::thread server_thread([&] { ours.run(); });
    Nginx nginx(work, site);
    if (nginx.port() == 0) {
      std::fprintf(stderr, "nginx did not start (see %s)\n", work.string().c_str());
      // A nonzero status also keeps the work folder, so that the nginx error log named in the
      // message can be read.
      status = 1;
    } else {
      // Rounds alternate between the servers so that a busy machine weighs on
      // both alike; the best round of each counts.
      const std::chrono::duration<double> length(seconds);
      double ours_rps = 0, nginx_rps = 0, ours_mib = 0, nginx_mib = 0;
      double ours_burst = 0, nginx_burst = 0;  // seconds, best round
      // Keeps the smallest valid time. 0 stands for no result on both sides: 0, 1.4, 1.2 and a
      // failed 0 in turn leave 1.2.
      const auto best_time = [](double& best, double took) {
        if (took > 0 && (best == 0 || took < best)) best = took;
      };
      long long failures = 0;
      for (int r = 0; r < rounds; ++r) {
        const SmallResult a = small_files(ours.port(), length);
        const SmallResult b = small_files(nginx.port(), length);
        failures += a.failures + b.failures;
        ours_rps = std::max(ours_rps, a.requests_per_second);
        nginx_rps = std::max(nginx_rps, b.requests_per_second);
        ours_mib = std::max(ours_mib, large_file(ours.port()));
        nginx_mib = std::max(nginx_mib, large_file(nginx.port()));
        // A burst is short: three of each per round.
        for (int b = 0; b < 3; ++b) {
          best_time(ours_burst, burst(ours.port(), burst_list));
          best_time(nginx_burst, burst(nginx.port(), burst_list));
        }
      }
      std::printf(
          "best of %d rounds, %d clients, %.1f s per small-file round; nginx: 1 worker, sendfile on\n",
          rounds, kClients, seconds);
      report("small files (4 KiB, one request per connection)", "req/s", ours_rps, nginx_rps);
      report("large file (100 MiB)", "MiB/s", ours_mib, nginx_mib);
      // These are times, so the ratio is turned round to keep above 1 meaning faster: 200 ms
      // against 300 ms for nginx gives 1.50.
      std::printf("%-58s ours %10.1f ms      nginx %10.1f ms      ratio %.2f\n",
                  "game start: 500 x 4 KiB + 20 x 5 MiB, 6 at a time", ours_burst * 1000, nginx_burst * 1000,
                  ours_burst > 0 ? nginx_burst / ours_burst : 0.0);
      if (failures > 0) std::printf("failed requests: %lld\n", failures);
    }
    // Must come before the join, which waits for run to return; a joinable thread left to its
    // destructor would terminate the program.
    ours.stop();
    server_thread.join();
  }
  // With an error code, a failed clean-up neither throws nor changes the exit status.
  std::error_code ec;
  if (status == 0) fs::remove_all(work, ec);
  return status;
}
