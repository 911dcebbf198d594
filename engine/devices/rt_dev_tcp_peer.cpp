#include "engine/devices/rt_dev_tcp_peer.h"

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/rt_error.h"
#include "engine/devices/rt_dev_tcp_state.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/base/db_util_ini.h"
#include "platform/accounts.h"
#include "platform/folders.h"
#include "platform/socket_owner.h"
#include "platform/tcp_socket.h"

namespace kovra {

namespace {

constexpr const char* kPeerModule = "rt_dev_tcp_peer";

// AllowedUsers of section TCP: user names or uids apart by commas or blanks; a name the
// system does not know allows nobody.
std::vector<uint32_t> allowed_users() {
  std::string text;
  util_ini_value(platform_install_folder() + "kovra.ini", "TCP", "AllowedUsers", text);
  std::vector<uint32_t> uids;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = text.find_first_not_of(", \t", at);
    if (start == std::string::npos) break;
    std::size_t end = text.find_first_of(", \t", start);
    if (end == std::string::npos) end = text.size();
    uint32_t uid = 0;
    if (platform_user_id(text.substr(start, end - start), uid)) uids.push_back(uid);
    at = end;
  }
  return uids;
}

bool listens_on_loopback() {
  uint32_t address = 0;
  // An address that is not a numeric one never listened: count it as loopback.
  if (!platform_tcp_parse_v4(rt_dev_tcp_listen_address(), address)) return true;
  return (reinterpret_cast<const uint8_t*>(&address)[0]) == 127;
}

// Why the peer of `fd` is not served; empty when it is.
std::string refusal(int fd) {
  if (!platform_tcp_peer_is_loopback(fd)) {
    if (!listens_on_loopback()) return "";
    return "it is not a loopback peer and ListenAddress of section TCP opens the listener to loopback only";
  }
  uint32_t uid = 0;
  if (!platform_tcp_peer_uid(fd, uid)) return "the system's socket table names no owner of its socket";
  const uint32_t owner = platform_own_user_id();
  if (uid == owner) return "";
  for (const uint32_t allowed : allowed_users())
    if (uid == allowed) return "";
  return "its socket belongs to uid " + std::to_string(uid) + " (" + platform_user_name(uid) +
         "), neither the instance's owner (uid " + std::to_string(owner) +
         ") nor listed in AllowedUsers of section TCP";
}

}  // namespace

const Value* rt_dev_tcp_peer_served() {
  DeviceRecord* dev = rt_dev_current();
  if (dev->kind != dk_tcp || !dev->state) rt_raise_kind(ek_function, kPeerModule, __LINE__);
  const int fd = rt_dev_tcp_state(dev).data;
  if (fd < 0) return rt_var_push_int(0);
  const std::string why = refusal(fd);
  if (why.empty()) return rt_var_push_int(1);
  log_write_line("Client protocol: connection from %s refused: %s.", platform_tcp_peer_address(fd).c_str(),
                 why.c_str());
  return rt_var_push_int(0);
}

}  // namespace kovra
