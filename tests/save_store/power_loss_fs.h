#pragma once
// A file system in memory that models a power loss. What a file holds reaches the
// device only through sync (or a copy, which forces its data), and what a folder
// holds (new names, links, renames, removals) only through sync_dir. At the crash
// point every call from then on fails and changes nothing, as the process is gone.
// `after_crash` then lists every state the device may come back in:
//   - folders: the entries as last synced, plus any prefix of the changes made
//     since, in their order (file systems journal folder changes in order);
//   - each file reachable there whose data was not forced: the data as last
//     synced, the new data whole, the first half of the new data, or nothing.
// A write or a copy that the power cuts off has written half of its bytes, not
// forced. Locks always succeed: there is one process.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "save_store/fs.h"

namespace vtl::store::testing {

class PowerLossFs final : public Fs {
 public:
  using State = std::map<std::string, std::string>;  // path -> bytes

  // Files present before the run, already on the device.
  void put(const std::filesystem::path& path, const std::string& bytes) {
    const int inode = new_inode(bytes);
    inodes_[inode].durable = bytes;
    names_[path.string()] = inode;
    durable_names_[path.string()] = inode;
  }
  // Where the file system has no hard links (FAT32, exFAT).
  void without_links() { links_ = false; }
  // The n-th call from now on (1-based) and every later one fail: the crash.
  void crash_at(int n) { crash_at_ = n; }
  bool crashed() const { return crashed_; }

  // The files as the running program sees them.
  State now() const {
    State s;
    for (const auto& [path, inode] : names_) s[path] = inodes_.at(inode).current;
    return s;
  }

  // Every state the device may hold after the crash (or after the run, when it
  // did not crash); `visit` may stop the walk by returning false.
  void after_crash(const std::function<bool(const State&)>& visit) const {
    for (std::size_t k = 0; k <= log_.size(); ++k) {
      std::map<std::string, int> names = durable_names_;
      for (std::size_t i = 0; i < k; ++i) apply(log_[i], names);
      std::vector<int> torn;  // files whose data may come back in several forms
      for (const auto& [path, inode] : names) {
        const Inode& n = inodes_.at(inode);
        if (n.current != n.durable && std::find(torn.begin(), torn.end(), inode) == torn.end())
          torn.push_back(inode);
      }
      const std::size_t combos = std::size_t{1} << (2 * torn.size());  // four forms each
      for (std::size_t c = 0; c < combos; ++c) {
        std::map<int, std::string> data;
        for (const auto& [path, inode] : names) data[inode] = inodes_.at(inode).durable;
        for (std::size_t t = 0; t < torn.size(); ++t) {
          const std::string& fresh = inodes_.at(torn[t]).current;
          switch ((c >> (2 * t)) & 3) {
            case 0:
              break;  // as last synced
            case 1:
              data[torn[t]] = fresh;
              break;
            case 2:
              data[torn[t]] = fresh.substr(0, fresh.size() / 2);
              break;
            case 3:
              data[torn[t]].clear();
              break;
          }
        }
        State s;
        for (const auto& [path, inode] : names) s[path] = data[inode];
        if (!visit(s)) return;
      }
    }
  }

  std::error_code open_for_write(const std::filesystem::path& path, FileHandle& out) override {
    const std::lock_guard lock(mutex_);
    if (down()) return gone();
    out.id = open_inode(path.string());
    return {};
  }
  std::error_code write(FileHandle file, std::string_view bytes) override {
    const std::lock_guard lock(mutex_);
    const bool was_up = !crashed_;
    if (down()) {
      // Cut off in the middle: the first half went out, not forced.
      if (was_up) inodes_[static_cast<int>(file.id)].current.append(bytes.substr(0, bytes.size() / 2));
      return gone();
    }
    inodes_[static_cast<int>(file.id)].current.append(bytes);
    return {};
  }
  std::error_code flush(FileHandle) override {
    const std::lock_guard lock(mutex_);
    return down() ? gone() : std::error_code{};
  }
  std::error_code sync(FileHandle file) override {
    const std::lock_guard lock(mutex_);
    if (down()) return gone();
    Inode& n = inodes_[static_cast<int>(file.id)];
    n.durable = n.current;
    return {};
  }
  std::error_code close(FileHandle file) override {
    const std::lock_guard lock(mutex_);
    readers_.erase(file.id);  // released either way
    return down() ? gone() : std::error_code{};
  }
  std::error_code open_for_read(const std::filesystem::path& path, FileHandle& out,
                                std::uint64_t& size) override {
    const std::lock_guard lock(mutex_);
    if (down()) return gone();
    auto it = names_.find(path.string());
    if (it == names_.end()) return missing();
    const std::string& bytes = inodes_[it->second].current;
    size = bytes.size();
    out.id = next_reader_++;
    readers_[out.id] = Reader{bytes, 0};
    return {};
  }
  std::error_code read(FileHandle file, char* into, std::size_t max, std::size_t& got) override {
    const std::lock_guard lock(mutex_);
    if (down()) return gone();
    Reader& r = readers_.at(file.id);
    got = r.bytes.copy(into, max, r.at);
    r.at += got;
    return {};
  }
  std::error_code replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    const std::lock_guard lock(mutex_);
    if (down()) return gone();
    auto it = names_.find(from.string());
    if (it == names_.end()) return missing();
    record({Change::rename, from.string(), to.string(), it->second});
    return {};
  }
  std::error_code copy_with_times(const std::filesystem::path& from,
                                  const std::filesystem::path& to) override {
    const std::lock_guard lock(mutex_);
    const bool was_up = !crashed_;
    const bool crash = down();
    if (crash && !was_up) return gone();
    auto it = names_.find(from.string());
    if (it == names_.end()) return missing();
    const std::string bytes = inodes_[it->second].current;
    Inode& n = inodes_[open_inode(to.string())];
    if (crash) {  // cut off in the middle of the copy: half of it, not forced
      n.current = bytes.substr(0, bytes.size() / 2);
      return gone();
    }
    n.current = bytes;
    n.durable = bytes;
    return {};
  }
  std::error_code link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    const std::lock_guard lock(mutex_);
    if (down()) return gone();
    if (!links_) return std::make_error_code(std::errc::operation_not_permitted);
    auto it = names_.find(from.string());
    if (it == names_.end()) return missing();
    if (names_.count(to.string())) return std::make_error_code(std::errc::file_exists);
    record({Change::link, from.string(), to.string(), it->second});
    return {};
  }
  std::error_code exists(const std::filesystem::path& path, bool& out) override {
    const std::lock_guard lock(mutex_);
    if (down()) return gone();
    out = names_.count(path.string()) > 0;
    return {};
  }
  std::error_code kind(const std::filesystem::path& path, FileKind& out) override {
    const std::lock_guard lock(mutex_);
    if (down()) return gone();
    out = names_.count(path.string()) > 0 ? FileKind::regular : FileKind::missing;
    return {};
  }
  std::error_code list(const std::filesystem::path& path, std::vector<std::string>& out) override {
    const std::lock_guard lock(mutex_);
    if (down()) return gone();
    out.clear();
    for (const auto& [name, inode] : names_) {
      const std::filesystem::path p(name);
      if (p.parent_path() == path) out.push_back(p.filename().string());
    }
    return {};
  }
  std::error_code remove(const std::filesystem::path& path) override {
    const std::lock_guard lock(mutex_);
    if (down()) return gone();
    if (!names_.count(path.string())) return missing();
    record({Change::unlink, "", path.string(), -1});
    return {};
  }
  std::error_code create_dirs(const std::filesystem::path&) override {
    const std::lock_guard lock(mutex_);
    return down() ? gone() : std::error_code{};
  }
  std::error_code sync_dir(const std::filesystem::path&) override {
    const std::lock_guard lock(mutex_);
    if (down()) return gone();
    durable_names_ = names_;
    log_.clear();
    return {};
  }
  std::error_code try_lock(const std::filesystem::path&, FileHandle& out) override {
    const std::lock_guard lock(mutex_);
    if (down()) return gone();
    out.id = 0;
    return {};
  }
  void unlock(FileHandle) override {}

 private:
  // The save store writes a temporary file on a thread of its own meanwhile.
  mutable std::mutex mutex_;
  struct Inode {
    std::string current;
    std::string durable;
  };
  struct Change {
    enum Kind { create, link, rename, unlink } kind;
    std::string from;
    std::string to;
    int inode;
  };

  // POSIX: renaming a name over another name of the same file does nothing.
  static void apply(const Change& c, std::map<std::string, int>& names) {
    switch (c.kind) {
      case Change::create:
      case Change::link:
        names[c.to] = c.inode;
        break;
      case Change::rename:
        if (auto it = names.find(c.to); it != names.end() && it->second == c.inode) break;
        names[c.to] = c.inode;
        names.erase(c.from);
        break;
      case Change::unlink:
        names.erase(c.to);
        break;
    }
  }
  void record(Change c) {
    apply(c, names_);
    log_.push_back(std::move(c));
  }
  // Makes the file at `path` anew, as the platforms' layers do: a file there
  // loses that name first. Its inode.
  int open_inode(const std::string& path) {
    if (names_.count(path)) record({Change::unlink, "", path, -1});
    const int inode = new_inode("");
    record({Change::create, "", path, inode});
    return inode;
  }
  int new_inode(std::string bytes) {
    inodes_[next_inode_] = Inode{std::move(bytes), ""};
    return next_inode_++;
  }
  bool down() {
    if (!crashed_ && crash_at_ > 0 && ++calls_ >= crash_at_) crashed_ = true;
    return crashed_;
  }
  static std::error_code gone() { return std::make_error_code(std::errc::io_error); }
  static std::error_code missing() { return std::make_error_code(std::errc::no_such_file_or_directory); }

  std::map<int, Inode> inodes_;
  // Files open for reading: what each held when it was opened, and how far it was read.
  struct Reader {
    std::string bytes;
    std::size_t at;
  };
  std::map<std::intptr_t, Reader> readers_;
  std::intptr_t next_reader_ = std::intptr_t{1} << 30;  // apart from the inodes, which are write handles
  std::map<std::string, int> names_;                    // as the program sees them
  std::map<std::string, int> durable_names_;            // as last synced
  std::vector<Change> log_;                             // folder changes since then, in order
  int next_inode_ = 1;
  int crash_at_ = 0;
  int calls_ = 0;
  bool crashed_ = false;
  bool links_ = true;
};

}  // namespace vtl::store::testing
