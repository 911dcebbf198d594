// Unix domain sockets of the run folder: the datagram sockets that carry an engine's
// control events and the stream socket of the event pipe. Every socket is close-on-exec
// and sends never raise SIGPIPE.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kovra {

// Binds a datagram socket at `path` (mode 0600), replacing a file a dead process left
// there. Returns the descriptor, or -1 (path too long, folder missing, ...).
int platform_dgram_bind(const std::string& path);
// Waits for one datagram and copies up to `size` bytes of it. Returns the bytes
// received, 0 once the socket was shut down, -1 on failure.
ssize_t platform_dgram_recv(int fd, void* buffer, size_t size);
// The same for a datagram that is waiting already; -1 at once when none is.
ssize_t platform_dgram_recv_waiting(int fd, void* buffer, size_t size);
// Sends one datagram to the socket at `path` without waiting. False when no socket
// listens there or its queue is full: a missing receiver is not an error for callers.
bool platform_dgram_send_to(const std::string& path, const void* bytes, size_t size);

// Listens on a stream socket at `path` (mode 0600), replacing a stale file. -1 on failure.
int platform_stream_listen(const std::string& path);
// Accepts one connection, waiting at most `timeout_ms` (negative: no limit); -1 when none.
int platform_stream_accept(int listen_fd, int64_t timeout_ms);
// Connects to the stream socket at `path`; -1 when nobody listens there.
int platform_stream_connect(const std::string& path);
// Writes all bytes (short writes repeated); false when the connection failed.
bool platform_stream_send_all(int fd, const void* bytes, size_t size);
// Reads exactly `size` bytes, waiting at most `timeout_ms` in all (negative: no limit).
// Returns the bytes read: fewer than `size` at the end of the connection, on failure
// or at the time-out.
size_t platform_stream_recv_all(int fd, void* buffer, size_t size, int64_t timeout_ms);

// Reads what has arrived, without waiting: the bytes read (at most `size`), 0 at the
// end of the connection or on failure, -1 when nothing is there yet.
ssize_t platform_stream_recv_some(int fd, void* buffer, size_t size);
// The process id of the peer at the time it connected (SO_PEERCRED); -1 when unknown.
pid_t platform_socket_peer_pid(int fd);

// A connected pair of unix stream sockets, close-on-exec: false when it cannot be made.
bool platform_socket_pair(int& one, int& other);
// Sends a copy of the descriptor `fd` over the unix socket `channel`; false when it
// cannot.
bool platform_descriptor_send(int channel, int fd);
// Receives a descriptor sent with platform_descriptor_send (close-on-exec), waiting
// until one comes; -1 at the end of the connection or on failure.
int platform_descriptor_recv(int channel);
// Moves the descriptor `from` to the number `to` (closing what `to` was) and clears its
// close-on-exec flag; false when it cannot.
bool platform_descriptor_move(int from, int to);

// Ends both directions: a thread blocked in a receive on it returns.
void platform_socket_shutdown(int fd);
void platform_socket_close(int fd);
// Removes a socket's file.
void platform_socket_remove(const std::string& path);

}  // namespace kovra
