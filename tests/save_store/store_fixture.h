#pragma once
// A real temporary folder for save-store tests, with the environment pointed into
// it: VTL_SAVE_DIR=<root>/saves (so the save folder is <root>/saves/Vantorel),
// APPDATA=<root>/appdata and the home folder <root>/home, the paths settled
// again, and a store of the test's own over the platform's file layer.

#include <gtest/gtest.h>
#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>

#include <random>
#endif

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "save_store/operations.h"
#include "save_store/paths.h"

namespace vtl::store::testing {

namespace fs = std::filesystem;

#ifdef _WIN32
// The variable that names the user's home folder.
inline constexpr const char* kHomeVariable = "USERPROFILE";

// Sets (or, with nullptr, unsets) an environment variable of the process.
inline void set_env(const char* name, const char* value) {
  ::SetEnvironmentVariableA(name, value);
}
inline void set_env(const char* name, const fs::path& value) {
  ::SetEnvironmentVariableW(fs::path(name).c_str(), value.c_str());
}

inline fs::path make_temp_root() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path root = fs::temp_directory_path() / ("vtl-store-" + std::to_string(random()));
    if (fs::create_directory(root)) return fs::canonical(root);
  }
  throw std::runtime_error("no temporary folder");
}
#else
inline constexpr const char* kHomeVariable = "HOME";

// Sets (or, with nullptr, unsets) an environment variable.
inline void set_env(const char* name, const char* value) {
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
}
inline void set_env(const char* name, const fs::path& value) {
  set_env(name, value.c_str());
}

inline fs::path make_temp_root() {
  std::string pattern = (fs::temp_directory_path() / "vtl-store-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return fs::canonical(pattern);
}
#endif

// A new file: a backup may share its data with the save file (a hard link), and
// writing into that would change both.
inline void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::error_code ec;
  fs::remove(path, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The file's bytes, or nullopt when there is no file.
inline std::optional<std::string> read_bytes(const fs::path& path) {
  if (!fs::is_regular_file(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Parses JSON text in a test table; fails the test on text that does not read.
inline json::Document J(std::string_view text) {
  auto v = json::parse(text);
  if (!v) {
    ADD_FAILURE() << "test JSON does not read: " << text;
    return json::Document();
  }
  return std::move(*v);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_root();
    set_env("VTL_SAVE_DIR", root_ / "saves");
    set_env("APPDATA", root_ / "appdata");
    set_env(kHomeVariable, root_ / "home");
    settle_paths();
    ASSERT_EQ(SAVE_PATH(), root_ / "saves" / "Vantorel" / "GameData.json");
    store_.emplace();
  }
  void TearDown() override {
    store_.reset();  // its last saves written
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Store& store() { return *store_; }

  fs::path save_folder() const { return SAVE_PATH().parent_path(); }
  fs::path tmp_path() const { return fs::path(SAVE_PATH().string() + ".tmp"); }
  std::optional<std::string> save_text() const { return read_bytes(SAVE_PATH()); }
  std::optional<std::string> backup_text(int i) const { return read_bytes(_backup_path(i)); }

  fs::path root_;
  std::optional<Store> store_;
};

}  // namespace vtl::store::testing
