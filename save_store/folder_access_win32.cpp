// Security descriptors of folders: the owner and the DACL, through the
// advanced API (aclapi.h).

#include <windows.h>
// After windows.h.
#include <aclapi.h>

#include <vector>

#include "save_store/folder_access.h"

namespace vtl::store {
namespace {

// The user who runs the program: its token's user, held in `buffer`.
PSID current_user(std::vector<BYTE>& buffer) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer.assign(size, 0);
  const BOOL got = size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  ::CloseHandle(token);
  return got ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid : nullptr;
}

// Those who may write in the player's folder: the player, and those who may
// anyway (SYSTEM, the Administrators).
bool trusted(PSID sid, PSID user) {
  return ::EqualSid(sid, user) || ::IsWellKnownSid(sid, WinLocalSystemSid) ||
         ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// Rights that let someone change what the folder holds, or the folder itself.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                     FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                     WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

// A folder's security descriptor as far as asked (its owner, and its DACL
// when `with_dacl`), read once beside the player's SID. Read only for a
// folder: a path that is none, or a descriptor that cannot be read, leaves
// `read()` false.
class FolderSecurity {
 public:
  FolderSecurity(const std::filesystem::path& folder, bool with_dacl) {
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return;
    user_ = current_user(buffer_);
    if (user_ == nullptr) return;
    const SECURITY_INFORMATION what =
        OWNER_SECURITY_INFORMATION | (with_dacl ? DACL_SECURITY_INFORMATION : 0);
    if (::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, what, &owner_, nullptr,
                                with_dacl ? &dacl_ : nullptr, nullptr, &descriptor_) != ERROR_SUCCESS)
      descriptor_ = nullptr;
  }
  ~FolderSecurity() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  FolderSecurity(const FolderSecurity&) = delete;
  FolderSecurity& operator=(const FolderSecurity&) = delete;

  bool read() const { return descriptor_ != nullptr; }
  // Owned by the player, or by those who may write anyway.
  bool trusted_owner() const { return read() && owner_ != nullptr && trusted(owner_, user_); }
  PSID user() const { return user_; }
  PACL dacl() const { return dacl_; }

 private:
  std::vector<BYTE> buffer_;
  PSID user_ = nullptr;
  PSID owner_ = nullptr;
  PACL dacl_ = nullptr;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

}  // namespace

bool is_players_folder(const std::filesystem::path& folder) {
  const FolderSecurity security(folder, true);
  // No DACL at all grants everyone everything.
  const PACL dacl = security.dacl();
  if (!security.trusted_owner() || dacl == nullptr) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return false;
    // Denials only take rights away. An inherit-only grant counts too: what
    // the store makes in the folder would carry it.
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE)
      continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kWriteRights) == 0) continue;
    const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    // CREATOR OWNER stands for whoever makes a file inside: the player.
    if (trusted(sid, security.user()) || ::IsWellKnownSid(sid, WinCreatorOwnerSid)) continue;
    return false;
  }
  return true;
}

bool is_players_own(const std::filesystem::path& folder) {
  return FolderSecurity(folder, false).trusted_owner();
}

bool make_players_folder(const std::filesystem::path& folder) {
  std::vector<BYTE> buffer;
  const PSID user = current_user(buffer);
  if (user == nullptr) return false;
  EXPLICIT_ACCESS_W access{};
  access.grfAccessPermissions = FILE_ALL_ACCESS;
  access.grfAccessMode = SET_ACCESS;
  access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  access.Trustee.ptstrName = static_cast<LPWSTR>(user);
  PACL acl = nullptr;
  if (::SetEntriesInAclW(1, &access, nullptr, &acl) != ERROR_SUCCESS) return false;
  std::wstring name = folder.wstring();
  // Protected: nothing of the parent's (the root of drive D lets every
  // signed-in user change what is made in it).
  DWORD result = ::SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, user,
      nullptr, acl, nullptr);
  // The owner is already the user unless an elevated run made the folder
  // (the Administrators then); the DACL is what matters.
  if (result != ERROR_SUCCESS)
    result = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, acl, nullptr);
  ::LocalFree(acl);
  return result == ERROR_SUCCESS;
}

}  // namespace vtl::store
