/*
 * Wraps one IPv4 socket descriptor in an object with event handlers. Open or Adopt sets the handle
 * and the active flag, Close clears both, and the transfer calls in between share that state and
 * the byte counters. Received bytes pass through DoReceive after the system call, outgoing bytes
 * through DoSend before it. Calls wrapped in Checked or ErrorCheck hand errno to OnError and still
 * return -1, so a caller tests results instead of catching exceptions.
 */
#include "webgateway/wa_socket_base.h"

#include <cerrno>
#include <vector>

#include "platform/socket_calls.h"
#include "platform/tcp_stream.h"
#include "platform/unix_socket.h"

namespace kovra {

namespace {

// Indexed by TSocketDomain, so the order must follow the enum. Index and number part where two
// domains share a value: pfIpx and pfNs both give 6, and pfAppleTalk at index 18 gives 16.
constexpr int kFamilies[] = {0, 1, 2, 3, 4, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20, 21, 22};
constexpr int kIpv4Family = 2;
constexpr int kReceivelnPeek = 511;
constexpr int kStreamBlock = 512;

}  // namespace

int MapDomain(TSocketDomain domain) { return kFamilies[int(domain)]; }

// The enum counts from 0 and the type numbers from 1: stStream gives 1, stSeqPacket 5.
int MapSockType(TSocketType type) { return int(type) + 1; }

TBaseSocket::~TBaseSocket() {
  // The object is going: its handlers are not called any more.
  OnDestroyHandle = nullptr;
  if (active_) {
    platform_socket_close(handle_);
    handle_ = -1;
    active_ = false;
  }
}

void TBaseSocket::SetActive(bool value) {
  if (value == active_) return;
  if (value) {
    Open();
  } else {
    Close();
  }
}

void TBaseSocket::SetDomain(TSocketDomain value) {
  if (value == domain_) return;
  // An open descriptor belongs to the old domain, so it is closed here, and the owner has to open
  // the socket again.
  Close();
  domain_ = value;
}

void TBaseSocket::SetSockType(TSocketType value) {
  if (value == sock_type_) return;
  Close();
  sock_type_ = value;
}

void TBaseSocket::SetProtocol(uint16_t value) {
  if (value == protocol_) return;
  Close();
  protocol_ = value;
}

void TBaseSocket::SetBlockMode(TServerSocketBlockMode mode) {
  if (mode == block_mode_) return;
  block_mode_ = mode;
  if (!active_) return;
  const bool non_blocking = mode == TServerSocketBlockMode::bmNonBlocking;
  notifying_ = non_blocking;
  ErrorCheck(platform_socket_set_nonblocking(handle_, non_blocking) ? 0 : -1);
}

void TBaseSocket::Open() {
  if (active_) return;
  int handle = -1;
  if (MapDomain(domain_) == kIpv4Family) {
    handle = platform_ipv4_socket_open(MapSockType(sock_type_), protocol_);
  } else {
    // Only IPv4 sockets are made: every address record here is IPv4.
    errno = EAFNOSUPPORT;
  }
  // The handle is still -1 for a domain other than pfInet, so the default pfUnspec is reported
  // here as EAFNOSUPPORT.
  ErrorCheck(handle);
  if (handle < 0) return;
  Adopt(handle);
}

void TBaseSocket::Adopt(int handle) {
  handle_ = handle;
  active_ = true;
  notifying_ = false;
  if (block_mode_ == TServerSocketBlockMode::bmNonBlocking) {
    ErrorCheck(platform_socket_set_nonblocking(handle_, true) ? 0 : -1);
  }
  bytes_received_ = 0;
  bytes_sent_ = 0;
  // Comes last so that an OnCreateHandle handler finds an active socket with its counters at zero.
  DoCreateHandle();
}

void TBaseSocket::Close() {
  if (!active_) return;
  platform_socket_close(handle_);
  handle_ = -1;
  active_ = false;
  notifying_ = false;
  // Runs after the state is cleared, so a handler that calls Close again returns at the first
  // test.
  DoDestroyHandle();
}

int TBaseSocket::PeekBuf(void* buffer, int size) {
  return Checked(platform_socket_receive_flags(handle_, buffer, size_t(size), kSocketPeek));
}

int TBaseSocket::ReceiveBuf(void* buffer, int size, int flags) {
  int count = Checked(platform_socket_receive_flags(handle_, buffer, size_t(size), flags));
  // A count of 0 reaches OnReceive too. The handler gets the count by reference, so a length it
  // changes is the one added to the total and returned.
  if (count != -1) DoReceive(static_cast<const char*>(buffer), count);
  return count;
}

// Peeks before taking, so that bytes after the line stay in the socket for the next call. With
// "OK\r\nrest" pending, found is 2 and through is 4: four bytes are taken, "OK" is returned and
// "rest" remains. Without a match the whole block is taken and the loop peeks again; a close or a
// failure returns what has been gathered so far.
std::string TBaseSocket::Receiveln(std::string_view end_of_line) {
  std::string result;
  char peeked[kReceivelnPeek];
  while (true) {
    const int count = PeekBuf(peeked, kReceivelnPeek);
    if (count <= 0) break;
    // The peeked bytes are searched as a text: up to the first NUL.
    const std::string_view peek_view(peeked, size_t(count));
    const std::string_view seen = peek_view.substr(0, peek_view.find('\0'));
    const size_t found = end_of_line.empty() ? std::string_view::npos : seen.find(end_of_line);
    if (found != std::string_view::npos) {
      const int through = int(found + end_of_line.size());
      const int got = ReceiveBuf(peeked, through);
      if (got > 0) result.append(peeked, size_t(std::min(got, int(found))));
      break;
    }
    const int got = ReceiveBuf(peeked, count);
    if (got <= 0) break;
    result.append(peeked, size_t(got));
  }
  return result;
}

// Asks for no more than the bytes already pending; the text is empty when there are none or the
// query fails.
std::string TBaseSocket::ReceiveText() {
  const int pending = Checked(platform_socket_pending_bytes(handle_));
  if (pending <= 0) return {};
  std::string text(size_t(pending), '\0');
  const int got = ReceiveBuf(text.data(), pending);
  text.resize(got > 0 ? size_t(got) : 0);
  return text;
}

bool TBaseSocket::Select(bool* read_ready, bool* write_ready, bool* error, int timeout_ms) {
  if (!active_) return false;
  return Checked(platform_socket_select(handle_, read_ready, write_ready, error, timeout_ms)) > 0;
}

int TBaseSocket::SendBuf(const void* buffer, int length, int flags) {
  // OnSend runs before the bytes leave and can change length, which then sets how many are sent.
  DoSend(static_cast<const char*>(buffer), length);
  const int sent = Checked(platform_socket_send_flags(handle_, buffer, size_t(length), flags));
  if (sent != -1) bytes_sent_ += uint32_t(sent);
  return sent;
}

int TBaseSocket::Sendln(std::string_view text, std::string_view end_of_line) {
  const std::string line = std::string(text) + std::string(end_of_line);
  return SendBuf(line.data(), int(line.size()));
}

// A stream of 1200 bytes goes out in blocks of 512, 512 and 176, and the next read gives 0 and
// ends the loop. The result is 0 after a failed send as well, which shows only through OnError.
int TBaseSocket::SendStream(std::istream* stream) {
  if (!stream) return 0;
  char block[kStreamBlock];
  while (true) {
    stream->read(block, kStreamBlock);
    const int count = int(stream->gcount());
    if (count == 0 || SendBuf(block, count) == -1) break;
  }
  return 0;
}

bool TBaseSocket::WaitForData(int timeout_ms) {
  bool readable = false;
  bool error = false;
  if (!Select(&readable, nullptr, &error, timeout_ms) || !readable || error) return false;
  char byte;
  return PeekBuf(&byte, 1) == 1;
}

bool TBaseSocket::PeerClosed() {
  bool readable = false;
  if (!Select(&readable, nullptr, nullptr, 0) || !readable) return false;
  char byte;
  // Goes past Checked, so a failing peek gives false without a call to OnError.
  return platform_socket_receive_flags(handle_, &byte, 1, kSocketPeek) == 0;
}

int TBaseSocket::DispatchNotifications(int timeout_ms) {
  int calls = 0;
  if (!notifying_ || !active_) return calls;
  bool readable = false;
  if (platform_socket_select(handle_, &readable, nullptr, nullptr, timeout_ms) <= 0 || !readable) return calls;
  // Both flags are tested again because the handler may close the socket or change its mode. With
  // 10 bytes pending and a handler that takes 4, 6 remain and it is called again; if it then takes
  // none, the loop ends with calls at 2.
  while (notifying_ && active_) {
    const int pending = platform_socket_pending_bytes(handle_);
    if (pending <= 0) break;
    ++calls;
    if (OnReadNotify) OnReadNotify(*this);
    // The next read event comes only after the handler has taken bytes.
    if (active_ && platform_socket_pending_bytes(handle_) >= pending) break;
  }
  return calls;
}

int TBaseSocket::ErrorCheck(int status) {
  if (status == -1) DoHandleError();
  return status;
}

void TBaseSocket::DoReceive(const char* buffer, int& length) {
  if (OnReceive) OnReceive(*this, buffer, length);
  bytes_received_ += uint32_t(length);
}

void TBaseSocket::DoSend(const char* buffer, int& length) {
  if (OnSend) OnSend(*this, buffer, length);
}

void TBaseSocket::DoCreateHandle() {
  if (active_ && OnCreateHandle) OnCreateHandle(*this);
}

void TBaseSocket::DoDestroyHandle() {
  if (OnDestroyHandle) OnDestroyHandle(*this);
}

void TBaseSocket::DoHandleError() {
  // Read before the handler runs, since calls made there can overwrite errno. For the same reason
  // ErrorCheck has to follow the failing call directly.
  const int error = errno;
  if (OnError) OnError(*this, error);
}

}  // namespace kovra
