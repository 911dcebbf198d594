/*
 * Translates between numeric ids and account names through the reentrant system lookups. Each
 * lookup owns a buffer that the found entry's strings point into, so names are copied out before
 * it goes. An id without a name becomes decimal text, which platform_user_id takes back as a
 * number.
 */
#include "platform/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace kovra {

namespace {

// sysconf returns -1 when the system names no size, hence the fallback.
std::vector<char> entry_buffer(int name) {
  const long size = sysconf(name);
  return std::vector<char>(size > 0 ? size_t(size) : 16384);
}

std::string group_name(gid_t gid) {
  std::vector<char> buffer = entry_buffer(_SC_GETGR_R_SIZE_MAX);
  group entry{};
  group* found = nullptr;
  // A return of 0 with a null result means no such entry, so both are tested.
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

bool platform_user_id(const std::string& name, uint32_t& uid) {
  if (name.empty()) return false;
  if (name.find_first_not_of("0123456789") == std::string::npos) {
    // Ten digits hold 4294967295, the largest uint32_t, and keep std::stoull from overflowing;
    // 4294967296 also has ten and fails the next test.
    if (name.size() > 10) return false;
    const unsigned long long value = std::stoull(name);
    if (value > UINT32_MAX) return false;
    uid = uint32_t(value);
    return true;
  }
  std::vector<char> buffer = entry_buffer(_SC_GETPW_R_SIZE_MAX);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  uid = found->pw_uid;
  return true;
}

uint32_t platform_own_user_id() {
  static const uint32_t id = geteuid();
  return id;
}

std::string platform_own_user_name() { return platform_user_name(platform_own_user_id()); }

bool platform_path_owner(const std::string& path, std::string& user, std::string& group) {
  struct stat st {};
  // stat follows symbolic links, so the target's owner is reported.
  if (stat(path.c_str(), &st) != 0) return false;
  user = platform_user_name(st.st_uid);
  group = group_name(st.st_gid);
  return true;
}

}  // namespace kovra
