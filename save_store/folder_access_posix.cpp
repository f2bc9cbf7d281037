#include <sys/stat.h>
#include <unistd.h>

#include "save_store/folder_access.h"

namespace vtl::store {

bool is_players_folder(const std::filesystem::path& folder) {
  struct stat st {};
  // Group-writable counts too: an ACL that lets another user write shows in
  // the group bits (its mask).
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool is_players_own(const std::filesystem::path& folder) {
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool make_players_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  const mode_t mode = st.st_mode & 07777;
  return (mode & (S_IWGRP | S_IWOTH)) == 0 || ::chmod(folder.c_str(), mode & ~(S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace vtl::store
