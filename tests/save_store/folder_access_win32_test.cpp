// A save folder must be the player's, on Windows: the probe passes over a
// folder whose DACL lets others write in it, and makes its own folder the
// player's alone, whatever its parent lets others do (the root of a second
// drive lets every signed-in user change what is made in it).

#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>

#include "save_store/folder_access.h"
#include "save_store/migration.h"
#include "save_store/paths.h"
#include "store_fixture.h"

namespace vtl::store::testing {
namespace {

// The DACL of `path` in the security descriptor language, its protection
// ("P") included; empty when it cannot be read.
std::wstring dacl_text(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return {};
  LPWSTR text = nullptr;
  std::wstring out;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                             DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = text;
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return out;
}

std::wstring user_sid_text() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  char buffer[256];
  DWORD size = sizeof buffer;
  std::wstring out;
  LPWSTR text = nullptr;
  if (::GetTokenInformation(token, TokenUser, buffer, size, &size) &&
      ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
    out = text;
    ::LocalFree(text);
  }
  ::CloseHandle(token);
  return out;
}

// Wine keeps a file's DACL as its Unix mode bits: the owner's, and everyone
// else's (WD).
bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Lets everyone change what `folder` holds, and with `inherited` what is made
// in it too, as the root of a second drive lets every signed-in user.
void let_everyone_write(const fs::path& folder, bool inherited) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid;
  ASSERT_TRUE(::CreateWellKnownSid(WinWorldSid, nullptr, sid, &sid_size));
  EXPLICIT_ACCESS_W access{};
  access.grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE;
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = inherited ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
  PACL wider = nullptr;
  ASSERT_EQ(::SetEntriesInAclW(1, &access, dacl, &wider), static_cast<DWORD>(ERROR_SUCCESS));
  std::wstring name = folder.wstring();
  EXPECT_EQ(::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    wider, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(wider);
  ::LocalFree(descriptor);
}

using PlayersFolder = StoreTest;

// A folder of the player's own that everyone may write in (made in the root
// of drive D by an earlier launcher, which every signed-in user may change)
// holds the player's progress: it is closed to everyone else and used.
TEST_F(PlayersFolder, AFolderOfThePlayersThatOthersMayWriteInIsClosedAndUsed) {
  const fs::path own = root_ / "shared" / "Vantorel";
  write_bytes(own / "GameData.json", R"({"max": 7, "gameData": {"kept": "1"}})");
  let_everyone_write(own, false);
  ASSERT_FALSE(is_players_folder(own)) << "everyone may write: " << dacl_text(own);

  set_env("VTL_SAVE_DIR", root_ / "shared");
  settle_paths();
  (void)run_startup_save_steps();
  ASSERT_TRUE(store().save_game_data(J(R"({"max": 1})")));

  EXPECT_EQ(SAVE_PATH(), own / "GameData.json");
  EXPECT_TRUE(is_players_folder(own)) << dacl_text(own);
  const std::string saved = save_text().value_or("");
  EXPECT_NE(saved.find("\"kept\""), std::string::npos) << "the player's progress was left behind: " << saved;
}

TEST_F(PlayersFolder, AFolderTheProbeMakesIsThePlayersAloneWhateverItsParentLetsOthersDo) {
  // SetNamedSecurityInfoW answers success there and changes nothing.
  if (under_wine()) GTEST_SKIP() << "Wine keeps no folder's DACL as given";
  const fs::path drive = root_ / "drive";
  fs::create_directories(drive);
  let_everyone_write(drive, true);
  ASSERT_FALSE(is_players_folder(drive));

  set_env("VTL_SAVE_DIR", drive);
  settle_paths();
  ASSERT_EQ(SAVE_PATH(), drive / "Vantorel" / "GameData.json") << dacl_text(drive / "Vantorel");
  EXPECT_TRUE(is_players_folder(drive / "Vantorel"));
  // Wine keeps no DACL as given (the mode bits stand in for it).
  if (!under_wine()) {
    EXPECT_EQ(dacl_text(drive / "Vantorel"), L"D:P(A;OICI;FA;;;" + user_sid_text() + L")");
  }
}

}  // namespace
}  // namespace vtl::store::testing
