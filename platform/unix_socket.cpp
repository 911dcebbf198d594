/*
 * Provides local messaging over Unix sockets: datagrams sent to a path, byte streams with listen,
 * accept and connect, and the passing of open descriptors between processes. Both kinds of
 * listening socket are made by the same helper, which replaces whatever name is at the path. Timed
 * accepts and receives turn their time-out into one deadline and share a poll loop. Closing a
 * descriptor leaves its path in the file system, so an owner that is done both closes the socket
 * and removes the path.
 */
#include "platform/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"

namespace kovra {

namespace {

// False when the path does not fit sun_path with its terminating zero.
bool socket_address(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // One byte is kept for the terminating zero, which the clearing above supplies. With Linux's
  // 108-byte sun_path, 107 characters fit and 108 do not.
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return true;
}

const sockaddr* as_sockaddr(const sockaddr_un& address) { return reinterpret_cast<const sockaddr*>(&address); }

// A socket bound at `path` and made private to the owner; -1 on failure.
int bound_socket(const std::string& path, int type) {
  sockaddr_un address;
  if (!socket_address(path, address)) return -1;
  const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // bind refuses a path that exists, even one left by a process that has ended. The name is
  // removed without asking who uses it, so a live server there would lose its new clients to this
  // socket. A missing file is fine.
  unlink(path.c_str());
  // The run folder is private already; the mode keeps the socket so if it moves.
  if (bind(fd, as_sockaddr(address), sizeof address) != 0 || chmod(path.c_str(), 0600) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits until fd is readable; false at the deadline (-1: none) or on failure. A
// deadline that has passed still looks once: a time-out of 0 asks "ready now?".
bool wait_readable(int fd, int64_t deadline) {
  for (;;) {
    int slice = -1;
    if (deadline >= 0) {
      const int64_t left = deadline - platform_monotonic_ms();
      // A passed deadline gives a slice of 0, which makes poll look once without waiting. Longer
      // waits are cut to 60000 ms to fit poll's int.
      slice = int(left <= 0 ? 0 : left > 60000 ? 60000 : left);
    }
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, slice);
    // Hang-ups and errors count as readable too; the accept or receive that follows reports them.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
    // Only an empty look with slice 0 ends the wait. An expired longer slice goes round to measure
    // the time left.
    if (n == 0 && slice == 0) return false;
  }
}

}  // namespace

int platform_dgram_bind(const std::string& path) { return bound_socket(path, SOCK_DGRAM); }

ssize_t platform_dgram_recv(int fd, void* buffer, size_t size) {
  for (;;) {
    // One call takes one datagram; what does not fit in size is lost.
    const ssize_t n = recv(fd, buffer, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t platform_dgram_recv_waiting(int fd, void* buffer, size_t size) {
  for (;;) {
    // With nothing queued this gives -1 and EAGAIN at once.
    const ssize_t n = recv(fd, buffer, size, MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool platform_dgram_send_to(const std::string& path, const void* bytes, size_t size) {
  sockaddr_un address;
  if (!socket_address(path, address)) return false;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t n;
  do {
    // A full receive queue makes the send fail rather than hold up the caller. The sending socket
    // has no path of its own, so the receiver cannot answer through it.
    n = sendto(fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL, as_sockaddr(address), sizeof address);
  } while (n < 0 && errno == EINTR);
  close(fd);
  // The result is taken before this point, so close cannot disturb it; success means the whole
  // datagram was queued.
  return n == ssize_t(size);
}

int platform_stream_listen(const std::string& path) {
  const int fd = bound_socket(path, SOCK_STREAM);
  if (fd >= 0 && listen(fd, SOMAXCONN) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int platform_stream_accept(int listen_fd, int64_t timeout_ms) {
  const int64_t deadline = timeout_ms < 0 ? -1 : platform_monotonic_ms() + timeout_ms;
  for (;;) {
    if (!wait_readable(listen_fd, deadline)) return -1;
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    // These errors leave the listener usable, so the wait resumes against the same deadline.
    if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) return -1;
  }
}

int platform_stream_connect(const std::string& path) {
  sockaddr_un address;
  if (!socket_address(path, address)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A connect interrupted by a signal goes on in the background: wait for its result.
  if (connect(fd, as_sockaddr(address), sizeof address) == 0) return fd;
  if (errno == EINTR) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // Only a signal repeats this poll; there is no time limit.
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    // The socket also turns writable when the connect fails, so SO_ERROR decides.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return fd;
  }
  close(fd);
  return -1;
}

bool platform_stream_send_all(int fd, const void* bytes, size_t size) {
  const char* at = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t n = send(fd, at, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // On a non-blocking socket a full buffer ends here as well. Part of the data may have been
    // sent by then.
    if (n <= 0) return false;
    at += n;
    size -= size_t(n);
  }
  return true;
}

// Returns the bytes gathered, so a result below size is how the caller learns of a time-out, a
// close or an error. The deadline covers the whole transfer: pieces of 4 and 6 bytes fill a size
// of 10 within one time-out.
size_t platform_stream_recv_all(int fd, void* buffer, size_t size, int64_t timeout_ms) {
  const int64_t deadline = timeout_ms < 0 ? -1 : platform_monotonic_ms() + timeout_ms;
  char* at = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    if (!wait_readable(fd, deadline)) break;
    const ssize_t n = recv(fd, at + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  return done;
}

ssize_t platform_stream_recv_some(int fd, void* buffer, size_t size) {
  for (;;) {
    const ssize_t n = recv(fd, buffer, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // The meaning is the reverse of recv's: -1 says nothing is there yet, 0 says the connection
    // has ended or failed.
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
  }
}

pid_t platform_socket_peer_pid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) return -1;
  // The kernel gives pid 0 for a peer that is not visible in this process's pid namespace, which
  // counts as unknown.
  return credentials.pid > 0 ? credentials.pid : -1;
}

bool platform_socket_pair(int& one, int& other) {
  int ends[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  // The caller's variables change only on success, and both ends are then the caller's to close.
  one = ends[0];
  other = ends[1];
  return true;
}

namespace {

// One byte with room for one descriptor beside it: what a descriptor crosses a Unix
// socket in. Made in place (the message points into itself).
struct DescriptorMessage {
  // A stream socket carries a descriptor only alongside real data, so one byte goes with it.
  char byte = 'd';
  iovec part{&byte, 1};
  // CMSG_SPACE includes the padding that the buffer needs, while CMSG_LEN, used in the header,
  // leaves it out.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};

  DescriptorMessage() {
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  // A copy's pointers would still lead to the byte and control buffer of the original.
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

}  // namespace

bool platform_descriptor_send(int channel, int fd) {
  DescriptorMessage m;
  cmsghdr* header = CMSG_FIRSTHDR(&m.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  // The receiver gets a descriptor of its own; fd stays open here and remains the caller's to
  // close.
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  for (;;) {
    if (sendmsg(channel, &m.message, MSG_NOSIGNAL) == 1) return true;
    if (errno != EINTR) return false;
  }
}

int platform_descriptor_recv(int channel) {
  DescriptorMessage m;
  ssize_t got = -1;
  do {
    // The flag makes the new descriptor close-on-exec as it arrives, leaving no gap in which
    // another thread's fork and exec could pass it on.
    got = recvmsg(channel, &m.message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got != 1) return -1;
  // A byte that came without a descriptor has no header, and the checks below turn that into -1.
  const cmsghdr* header = CMSG_FIRSTHDR(&m.message);
  if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int)))
    return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

bool platform_descriptor_move(int from, int to) {
  // dup2 onto the same number changes nothing and would leave close-on-exec set, so the flag is
  // cleared directly. Either way the result survives an exec.
  if (from == to) return fcntl(to, F_SETFD, 0) == 0;
  // Whatever was open at the target number is closed by dup2. On failure the source stays open.
  if (dup2(from, to) != to) return false;
  close(from);
  return true;
}

void platform_socket_shutdown(int fd) {
  // Acts on the connection itself, so other descriptors for the same socket are affected too,
  // unlike with close.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void platform_socket_close(int fd) {
  // Negative values are skipped, so the -1 of a failed open can be passed in.
  if (fd >= 0) close(fd);
}

void platform_socket_remove(const std::string& path) { unlink(path.c_str()); }

}  // namespace kovra
