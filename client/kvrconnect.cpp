/*
 * Drives a client session over a TCP socket. Opening connects and checks the greeting; after that
 * an operation puts its frame in request_, sends it, and pulls server messages through framer_
 * into reply_. PostGet loops over those messages until an OK or one it does not recognise, serving
 * output and callbacks on the way, while ExecuteTerminal reads a raw stream before its closing
 * message. A lost connection closes the session before the error is thrown, so the object can be
 * opened again.
 */
#include "client/kvrconnect.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "client/mpiece.h"
#include "platform/tcp_stream.h"
#include "platform/unix_socket.h"

namespace kovra::client {

namespace {

inline constexpr uint32_t kTerminalPieceBytes = 2048;

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The text and the marker agree, case ignored, over the shorter of their lengths.
bool starts_alike(const binstring& text, const char* marker) {
  const uint32_t length = std::min(text.length(), uint32_t(std::strlen(marker)));
  for (uint32_t i = 0; i < length; ++i)
    if (lower(text.data()[i]) != lower(marker[i])) return false;
  return true;
}

}  // namespace

kvrconnect::kvrconnect() = default;

kvrconnect::~kvrconnect() {
  if (socket_ >= 0) platform_socket_close(socket_);
}

void kvrconnect::SetActive(int on) {
  if ((on != 0) == active_) return;
  if (on != 0) {
    try {
      OpenSession();
    } catch (const kvrconnecterror&) {
      close_session();
      throw;
    }
    // OpenSession can return without an error and still leave active_ false: no connection was
    // made, or the greeting did not have the expected shape. The second case still has an open
    // socket, which close_session below releases.
    if (active_) return;
  }
  close_session();
}

int kvrconnect::GetActive() {
  if (!active_) return 0;
  switch (platform_socket_wait_readable(socket_, 0)) {
    case SocketWait::timed_out:
      return 1;
    case SocketWait::ready:
      // Bytes already taken into framer_ count too, since the socket no longer reports them.
      return framer_.buffered() > 0 || platform_socket_pending_bytes(socket_) > 0 ? 1 : 0;
    case SocketWait::failed:
      return 0;
  }
  return 0;
}

void kvrconnect::CheckConnect() {
  if (GetActive() != 1) HandleError(ceNotConnected);
}

void kvrconnect::OpenSession() {
  InitSocket();
  if (active_) HandleOpenSession();
}

void kvrconnect::InitSocket() {
  active_ = false;
  connect_failure_ = binstring();
  // Checked before the cast to uint16_t below, which would turn 65536 into port 0.
  if (port < 0 || port > 65535) {
    connect_failure_ = Format("Port %d is outside 0 to 65535", port);
    return;
  }
  Ipv4Address address;
  if (!platform_ipv4_resolve(std::string(host.data()), address)) {
    connect_failure_ = Format("Host \"%s\" is not known", host.data());
    return;
  }
  socket_ = platform_tcp_connect_ipv4(address, uint16_t(port));
  active_ = socket_ >= 0;
  if (!active_) connect_failure_ = platform_tcp_connect_failure(address, uint16_t(port), errno).c_str();
}

void kvrconnect::HandleOpenSession() {
  SysPost();  // the request buffer is empty: nothing goes out
  SysGet();
  binstring text = reply_;
  const uint32_t open = Pos('<', text);
  if (open > 1) text = Copy(text, open, text.length());
  const binstring cut(text.data(), text.length() >= 2 ? text.length() - 2 : 0);
  // A colon gives two or more pieces and an empty cut gives none; both end the session without an
  // error. That also keeps the empty text away from starts_alike, which would compare zero bytes
  // and match the first refusal.
  if (mpiece(cut, ':').count() != 1) {
    active_ = false;
    return;
  }
  const struct {
    const char* marker;
    TConnectError code;
  } refusals[] = {{kMarkerInvalidType, ceInvalidType},
                  {kMarkerNoJob, ceNoJob},
                  {kMarkerNoSession, ceNoSession},
                  {kMarkerConnect, ceUnknown}};
  for (const auto& refusal : refusals)
    if (starts_alike(cut, refusal.marker)) HandleError(refusal.code);
  if (!starts_alike(cut, kMarkerOk)) HandleError(ceBadFormat);
}

void kvrconnect::Send(const binstring& bytes) {
  if (!active_) HandleError(ceSocketNotConnected);
  if (!platform_socket_send_all(socket_, bytes.data(), bytes.length())) connection_lost();
}

void kvrconnect::SysPost() { Send(request_); }

void kvrconnect::SysGet() {
  if (!active_) HandleError(ceNotConnected);
  ClearReceive();
  framer_.start();
  while (!TryBuffer()) receive_more();
}

bool kvrconnect::TryBuffer() {
  switch (framer_.step()) {
    case MessageFramer::Step::whole:
      reply_ = bytes_of(framer_.message());
      return true;
    case MessageFramer::Step::incomplete:
      return false;
    case MessageFramer::Step::oversized:
      break;
  }
  connection_lost();
}

void kvrconnect::WaitSocketData() {
  if (platform_socket_wait_readable(socket_, -1) != SocketWait::ready || platform_socket_pending_bytes(socket_) < 0)
    connection_lost();
}

void kvrconnect::receive_more() {
  WaitSocketData();
  const ssize_t got = platform_socket_recv(socket_, framer_.space(), framer_.room());
  if (got <= 0) connection_lost();
  framer_.received(size_t(got));
}

void kvrconnect::PostGet() {
  SysPost();
  binstring chunk;
  int chunks = 0;
  for (;;) {
    SysGet();
    // A message of a single zero byte carries no reply and is passed over.
    if (reply_.length() == 1 && reply_.at(0) == 0) continue;
    const binstring marker = message_marker(reply_);
    if (marker == binstring(kMarkerTerminal)) {
      // The framing gives this marker no payload: the text after the header is empty.
      if (output != nullptr) output(*this, binstring());
    } else if (marker == binstring(kMarkerOk)) {
      reply_ = chunk;
      return;
    } else if (marker == binstring(kMarkerGoOn)) {
      // Each chunk is held until the next one arrives, so the last becomes the reply rather than a
      // group read. With chunks A, B and then OK, A goes to group_read when B arrives, and reply_
      // ends as B.
      if (chunks != 0 && group_read != nullptr && chunk.length() != 0) group_read(*this, chunk);
      chunk = message_payload(reply_);
      ++chunks;
    } else if (marker == binstring(kMarkerCallback)) {
      binstring answer;
      if (callback != nullptr) callback(*this, message_payload(reply_), answer);
      // Sent even when no forwarder is set, with an empty answer, so a callback request does not
      // go unanswered; the loop then waits for the next message.
      request_ = bytes_of(request_frame(ClientCommand::callback, view(answer)));
      SysPost();
    } else {
      // Throws for a server error; any other message stays whole in reply_ and is returned as the
      // reply.
      raise_server_error();
      return;
    }
  }
}

void kvrconnect::raise_server_error() const {
  binstring text;
  if (server_error(reply_, text)) throw kvrconnecterror{ceServerError, text};
}

binstring kvrconnect::run(const std::string& frame) {
  CheckConnect();
  ClearReceive();
  request_ = bytes_of(frame);
  PostGet();
  return reply_;
}

binstring kvrconnect::Read(const binstring& expression) { return run(request_frame(ClientCommand::read, view(expression))); }

binstring kvrconnect::Write(const binstring& name, const binstring& value) { return run(write_frame(view(name), view(value))); }

binstring kvrconnect::Execute(const binstring& commands) {
  binstring reply = run(request_frame(ClientCommand::exec, view(commands)));
  // PostGet holds back the last chunk, so it is passed on here to complete what group_read
  // receives.
  if (reply.length() != 0 && group_read != nullptr) group_read(*this, reply);
  return reply;
}

binstring kvrconnect::Kill(const binstring& reference) { return run(request_frame(ClientCommand::kill, view(reference))); }

binstring kvrconnect::ExecuteTerminal(const binstring& commands) {
  CheckConnect();
  request_ = bytes_of(request_frame(ClientCommand::terminal, view(commands)));
  SysPost();
  // The stream is taken from the receive buffer; what follows its 0x00 stays there for
  // the closing message.
  std::string piece;
  const auto full_piece = [this](const std::string& bytes) {
    if (output != nullptr) output(*this, bytes_of(bytes));
  };
  while (!framer_.take_stream(piece, kTerminalPieceBytes, full_piece)) receive_more();
  // What is left in piece when the stream ends has not been passed on yet.
  if (!piece.empty()) full_piece(piece);
  SysGet();
  raise_server_error();
  return reply_;
}

void kvrconnect::close_session() {
  request_ = binstring();
  reply_ = binstring();
  if (socket_ >= 0) platform_socket_close(socket_);
  // With -1 here neither a second close nor the destructor closes the descriptor again, and
  // clearing framer_ keeps leftover bytes out of the next session. connect_failure_ stays for the
  // caller to read.
  socket_ = -1;
  active_ = false;
  framer_.clear();
}

void kvrconnect::connection_lost() {
  close_session();
  HandleError(ceSocketNotConnected);
}

}  // namespace kovra::client
