#include "platform/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace kovra {

namespace {

std::vector<char> entry_buffer(int name) {
  const long size = sysconf(name);
  return std::vector<char>(size > 0 ? size_t(size) : 16384);
}

std::string group_name(gid_t gid) {
  std::vector<char> buffer = entry_buffer(_SC_GETGR_R_SIZE_MAX);
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->gr_name;
  return std::to_string(gid);
}

}  // namespace

std::string platform_user_name(uint32_t uid) {
  std::vector<char> buffer = entry_buffer(_SC_GETPW_R_SIZE_MAX);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid_t(uid), &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

std::string platform_own_user_name() { return platform_user_name(geteuid()); }

bool platform_path_owner(const std::string& path, std::string& user, std::string& group) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  user = platform_user_name(st.st_uid);
  group = group_name(st.st_gid);
  return true;
}

}  // namespace kovra
