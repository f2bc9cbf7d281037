// Reparse points planted at the save names, on Windows: symbolic links to a
// file of the player's elsewhere and to where nothing is, and junctions to a
// folder elsewhere. No save name is followed: nothing is read or written
// through one, nothing is made where one points, and the saves go on. Where
// the system makes no reparse points (Wine), the cases skip.

#include <windows.h>
// After windows.h.
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "json/json_writer.h"
#include "save_store/migration.h"
#include "save_store/paths.h"
#include "store_fixture.h"

namespace vtl::store::testing {
namespace {

constexpr char kElsewhere[] = R"({"max": 99, "gameData": {"from": "elsewhere"}})";

bool make_symbolic_link(const fs::path& link, const fs::path& target) {
  ::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A junction (a mount point) at `link`, an empty folder made for it, to the
// folder `target`.
bool make_junction(const fs::path& link, const fs::path& target) {
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
  const HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + target.wstring();
  const WORD name_bytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  // The mount point's reparse data: its tag and length, then the substitute
  // and print names' offsets and lengths, then both names, each ended by a 0.
  std::vector<BYTE> data(8 + 8 + name_bytes + 2 * sizeof(wchar_t), 0);
  const auto put16 = [&](std::size_t at, WORD value) { std::memcpy(data.data() + at, &value, 2); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(data.data(), &tag, 4);
  put16(4, static_cast<WORD>(data.size() - 8));
  put16(8, 0);
  put16(10, name_bytes);
  put16(12, static_cast<WORD>(name_bytes + sizeof(wchar_t)));
  put16(14, 0);
  std::memcpy(data.data() + 16, substitute.data(), name_bytes);
  DWORD returned = 0;
  const BOOL made = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, data.data(),
                                      static_cast<DWORD>(data.size()), nullptr, 0, &returned, nullptr);
  ::CloseHandle(h);
  if (!made) ::RemoveDirectoryW(link.c_str());
  return made != FALSE;
}

int entries(const fs::path& folder) {
  int n = 0;
  for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

using PlantedReparsePoints = StoreTest;

TEST_F(PlantedReparsePoints, AreNeitherFollowedNorWrittenThroughAndTheSavesGoOn) {
  enum class Kind { link_to_file, dangling_link, junction };
  struct Case {
    const char* name;
    Kind kind;
  };
  const Case cases[] = {
      {"GameData.json.tmp", Kind::link_to_file}, {"GameData.json.tmp", Kind::dangling_link},
      {"GameData.lock", Kind::link_to_file},     {"GameData.lock", Kind::dangling_link},
      {"GameData.lock", Kind::junction},         {"GameData.bak1.json", Kind::link_to_file},
      {"GameData.json", Kind::link_to_file},     {"GameData.json", Kind::dangling_link},
      {"GameData.json", Kind::junction},
  };
  const fs::path outside = root_ / "outside";
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(static_cast<int>(c.kind)));
    for (const char* folder : {"saves", "appdata", "outside"}) fs::remove_all(root_ / folder);
    write_bytes(outside / "precious.json", kElsewhere);
    fs::create_directories(outside / "folder");
    settle_paths();
    ASSERT_TRUE(store().save_game_data(J(R"({"max": 1})")));
    ASSERT_TRUE(store().save_game_data(J(R"({"max": 2})")));
    const fs::path planted = save_folder() / c.name;
    fs::remove(planted);
    const bool planted_one =
        c.kind == Kind::junction
            ? make_junction(planted, outside / "folder")
            : make_symbolic_link(planted, outside / (c.kind == Kind::dangling_link ? "made-through-the-link"
                                                                                   : "precious.json"));
    if (!planted_one) continue;
    ++made;

    settle_paths();
    (void)run_startup_save_steps();
    ASSERT_TRUE(store().save_game_data(J(R"({"max": 3})")));
    ASSERT_TRUE(store().save(J(R"({"max": 4})")));
    const std::optional<json::Document> loaded = store().load();

    EXPECT_EQ(read_bytes(outside / "precious.json"), kElsewhere) << "written through it";
    EXPECT_EQ(entries(outside), 2) << "made through it";
    EXPECT_EQ(entries(outside / "folder"), 0) << "made through it";
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*json::member(loaded->root(), "max"), json::Value(4)) << json::to_text(*loaded);
    EXPECT_EQ(save_text().value_or("").find("elsewhere"), std::string::npos) << "read through it";
  }
  if (made == 0) GTEST_SKIP() << "this system makes no symbolic links or junctions";
}

}  // namespace
}  // namespace vtl::store::testing
