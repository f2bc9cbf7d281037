#pragma once
// The bare engine's own content server, on a thread of its own: the page
// (game.html) and a blank page of the same origin (blank.html) served as the
// launcher serves a game, isolated or not.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "content_server/server.h"
#include "tests/support/child_process.h"

namespace vtl::bench {

struct BareSite {
  BareSite(const std::filesystem::path& root, const std::string& page, bool isolated = false)
      : server((std::filesystem::create_directories(root / "site"),
                test::write_file(root / "site" / "game.html", page),
                test::write_file(root / "site" / "blank.html", "<!doctype html><title>blank</title>"),
                root / "site"),
               server::ServerOptions{.cross_origin_isolation = isolated}) {
    if (server.listen(0)) throw std::runtime_error("the bare engine's server cannot listen");
    serving = std::thread([this] { server.run(); });
    address = "http://127.0.0.1:" + std::to_string(server.port()) + "/game.html?max=0";
  }
  ~BareSite() {
    server.stop();
    serving.join();
  }
  BareSite(const BareSite&) = delete;
  BareSite& operator=(const BareSite&) = delete;

  server::Server server;
  std::thread serving;
  std::string address;
};

}  // namespace vtl::bench
