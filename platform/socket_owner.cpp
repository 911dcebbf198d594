/*
 * Finds the user at the far end of a local TCP connection by rebuilding the text the kernel prints
 * for that socket and searching its tables for it. The two ends come from the descriptor, are
 * formatted exactly as a table row shows them, and are compared as strings. Since the wanted row
 * belongs to the peer's socket, the ends are swapped: the peer's address is the row's local one
 * and ours is its remote one.
 */
#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace kovra {

namespace {

// An address and port as a socket table writes them: each 32-bit word of the address
// as the machine holds it, in hexadecimal, then the port in host order.
std::string table_v4(const in_addr& address, uint16_t port) {
  uint32_t word = 0;
  std::memcpy(&word, &address, sizeof word);
  char text[16];
  std::snprintf(text, sizeof text, "%08" PRIX32 ":%04X", word, unsigned(port));
  return text;
}

std::string table_v6(const in6_addr& address, uint16_t port) {
  std::string text;
  // Each group of four bytes is turned into a word on its own, so on a little-endian machine ::1
  // ends in "01000000" after 24 zeros.
  for (int i = 0; i < 4; ++i) {
    uint32_t word = 0;
    std::memcpy(&word, address.s6_addr + 4 * i, sizeof word);
    char part[9];
    std::snprintf(part, sizeof part, "%08" PRIX32, word);
    text += part;
  }
  char tail[8];
  std::snprintf(tail, sizeof tail, ":%04X", unsigned(port));
  return text + tail;
}

// Builds ::ffff:a.b.c.d: ten zero bytes, two of 0xff, then the four address bytes in their network
// order.
in6_addr mapped(const in_addr& address) {
  in6_addr out{};
  out.s6_addr[10] = 0xff;
  out.s6_addr[11] = 0xff;
  std::memcpy(out.s6_addr + 12, &address, 4);
  return out;
}

// The owner of the row with these local and remote texts, held by a process.
bool owner_in(const char* table, const std::string& local, const std::string& remote, uint32_t& uid) {
  std::FILE* file = std::fopen(table, "re");
  if (file == nullptr) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, file) != nullptr) {
    char row_local[64], row_remote[64];
    unsigned row_uid = 0;
    unsigned long inode = 0;
    // The skipped fields are the row number, then state, queues, timer and retransmits before the
    // uid, and the time-out before the inode. The widths of 63 leave room for the terminator in
    // the 64-byte arrays.
    if (std::sscanf(line, " %*s %63s %63s %*s %*s %*s %*s %u %*s %lu", row_local, row_remote, &row_uid, &inode) != 4)
      continue;  // the heading
    if (local == row_local && remote == row_remote && inode != 0) {
      // `uid` is written only for a match, so a failed first search leaves it untouched for the
      // second.
      uid = row_uid;
      found = true;
    }
  }
  std::fclose(file);
  return found;
}

// Fails for a socket that is not connected, as getpeername does then, and for families other than
// IPv4 and IPv6, which the casts in the caller depend on.
bool ends_of(int fd, sockaddr_storage& own, sockaddr_storage& peer) {
  socklen_t length = sizeof own;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) return false;
  length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  return own.ss_family == peer.ss_family && (own.ss_family == AF_INET || own.ss_family == AF_INET6);
}

}  // namespace

bool platform_tcp_peer_is_loopback(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  if (peer.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr.s_addr) >> 24) == 127;
  if (peer.ss_family != AF_INET6) return false;
  const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&address) || (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127);
}

bool platform_tcp_peer_uid(int fd, uint32_t& uid) {
  sockaddr_storage own{}, peer{};
  if (!ends_of(fd, own, peer)) return false;
  if (own.ss_family == AF_INET6) {
    const auto& o = reinterpret_cast<const sockaddr_in6&>(own);
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    return owner_in("/proc/net/tcp6", table_v6(p.sin6_addr, ntohs(p.sin6_port)),
                    table_v6(o.sin6_addr, ntohs(o.sin6_port)), uid);
  }
  const auto& o = reinterpret_cast<const sockaddr_in&>(own);
  const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
  const uint16_t own_port = ntohs(o.sin_port), peer_port = ntohs(p.sin_port);
  // A client's IPv6 socket may reach an IPv4 listener through a mapped address.
  return owner_in("/proc/net/tcp", table_v4(p.sin_addr, peer_port), table_v4(o.sin_addr, own_port), uid) ||
         owner_in("/proc/net/tcp6", table_v6(mapped(p.sin_addr), peer_port), table_v6(mapped(o.sin_addr), own_port),
                  uid);
}

}  // namespace kovra
