/*
 * Runs M requests over a TCP session or, when Mono() holds, on the in-process machine. Connect
 * opens the socket and reads a greeting, which accepts the session, refuses it or names another
 * port. A call such as Read then builds a frame, SysPost sends it from request_, and PostGet reads
 * messages through framer_ into reply_ until one ends the exchange. These steps share their
 * buffers, so one exchange must finish before the next begins.
 */
#include "webgateway/wa_kvrconnect.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/clock.h"
#include "platform/tcp_stream.h"
#include "webgateway/wa_mlist.h"
#include "webgateway/wa_mpiece.h"
#include "webgateway/wa_socket_errors.h"

namespace kovra {

namespace {

constexpr int kMaxTimeOutMinutes = 100;
constexpr int kMillisecondsPerMinute = 60000;

}  // namespace

TKvrConnect::TKvrConnect() {
  socket_.OnError = [this](TBaseSocket&, int error) { SocketErrorHandler(error); };
  socket_.OnReadNotify = [this](TBaseSocket&) { SocketReadHandler(); };
  KovraMonoCallbacks::target = this;
}

// The callback target is shared, and a connection built later takes it over, so it is cleared just
// when it still points here.
TKvrConnect::~TKvrConnect() {
  if (active_ && Mono()) DisconnectMono();
  if (active_) Quit();
  if (KovraMonoCallbacks::target == this) KovraMonoCallbacks::target = nullptr;
}

void TKvrConnect::RefuseProperty() { HandleError(ceCannotChangeProperty); }

void TKvrConnect::SetServerAddress(const std::string& value) {
  if (active_) return RefuseProperty();
  server_address_ = value;
}

void TKvrConnect::SetHost(const std::string& value) {
  if (active_) return RefuseProperty();
  host_ = value;
}

void TKvrConnect::SetServerPort(int value) {
  if (active_) return RefuseProperty();
  server_port_ = value;
}

// Minutes become milliseconds, capped at 100 minutes: 5 gives 300000 and 250 gives 6000000. Zero
// or less keeps the former time.
void TKvrConnect::SetTimeOut(int minutes) {
  if (minutes <= 0) return;
  time_out_ms_ = std::min(minutes, kMaxTimeOutMinutes) * kMillisecondsPerMinute;
}

void TKvrConnect::SetActive(bool value) {
  if (value == active_) return;
  if (value) return Mono() ? ConnectMono() : Connect();
  if (Mono()) return DisconnectMono();
  Quit();
  request_.clear();
  reply_.clear();
  active_ = false;
}

// OnEndConnect runs on failure too, before the exception goes on to the caller. active_ is settled
// first, because the handler receives it.
void TKvrConnect::Connect() {
  if (OnBeginConnect) OnBeginConnect(*this);
  try {
    OpenSession();
  } catch (...) {
    active_ = active_ && socket_.Connected();
    if (OnEndConnect) OnEndConnect(*this, active_);
    throw;
  }
  active_ = active_ && socket_.Connected();
  if (OnEndConnect) OnEndConnect(*this, active_);
}

void TKvrConnect::OpenSession() {
  const Blocked blocked(*this);
  InitSocket();
  if (authorization_.Active) {
    const std::string list = TMList::MakeStringList(authorization_.UserName) +
                             TMList::MakeStringList(authorization_.Password) +
                             TMList::MakeStringList(authorization_.Application);
    // The number counts the list alone, and the NUL ends the header. Name space USER with a
    // 12-byte list gives "MR:cr:USER:12", a NUL and the 12 bytes.
    request_ = "MR:cr:" + name_space_ + ":" + std::to_string(list.size()) + '\0' + list;
  }
  HandleOpenSession();
}

void TKvrConnect::InitSocket() {
  CloseSocket();
  socket_.SetRemotePort(std::to_string(server_port_));
  socket_.SetRemoteHost(!host_.empty() || server_address_.empty() ? host_ : server_address_);
  socket_.SetBlockMode(TSocketBlockMode::bmBlocking);
  OpenSocket();
}

// The look-up comes before Open so that an unknown name raises a host-not-found error. Clearing
// framer_ keeps bytes of an earlier connection out of the new greeting.
bool TKvrConnect::OpenSocket() {
  if (TIpSocket::LookupHostAddr(socket_.RemoteHost()).empty()) {
    RaiseSocketError(kSocketErrorHostNotFound);
  }
  framer_.clear();
  socket_.Open();
  return socket_.Connected();
}

void TKvrConnect::CloseSocket() {
  socket_.Close();
  framer_.clear();
}

void TKvrConnect::SocketErrorHandler(int error) {
  const int code = socket_error_code(error);
  if (socket_.Connected()) RaiseSocketError(code);
  // Before the connection stands the error is the connect's: where it went and why.
  const SocketAddress where = socket_.GetSocketAddr(socket_.RemoteHost(), socket_.RemotePort());
  RaiseSocketError(code, platform_tcp_connect_failure(where.address, where.port, error) + ".");
}

// Throws even under htEvent, unlike ReportError. The state is reset first, so whoever catches the
// error finds the connection inactive.
void TKvrConnect::RaiseSocketError(int code, const std::string& detail) {
  CloseSocket();
  active_ = false;
  std::string text = socket_error_text(code);
  if (!detail.empty()) text += " " + detail;
  throw ESocketError(code, text);
}

// Sorts the greeting by its colon-separated fields: one is a refusal, two accept the session on
// this socket, three lead to another port. A greeting of another shape closes the connection
// without an error.
void TKvrConnect::HandleOpenSession() {
  if (!SysPost() || !SysGet()) return;
  std::string text = reply_;
  const size_t open = text.find('<');
  // Text before the first "<" goes, then the last character: "xx<A>:17;" becomes "<A>:17", with
  // the fields "<A>" and "17".
  if (open != std::string::npos && open > 0) text.erase(0, open);
  if (!text.empty()) text.pop_back();
  const TMPiece fields(text, ':');
  if (fields.PieceCount() == 1) {
    const struct {
      const char* marker;
      TConnectError code;
    } refusals[] = {{kMarkerInvalidType, ceInvalidType},
                    {kMarkerNoJob, ceNoJob},
                    {kMarkerNoSession, ceNoSession},
                    {kMarkerConnect, ceUnknown}};
    CloseSocket();
    active_ = false;
    for (const auto& refusal : refusals) {
      if (text.starts_with(refusal.marker)) {
        m_error_ = refusal.marker;
        return HandleError(refusal.code);
      }
    }
    m_error_ = "Unknown format of received data.";
    return HandleError(ceBadFormat);
  }
  if (fields.PieceCount() == 2 && fields.GetPiece(0) == kMarkerOk) {
    greeting_id_ = fields.GetPiece(1);
    active_ = true;
    return;
  }
  // The second field is the port to continue on at the same host, the third the greeting id. Logon
  // runs after the new socket has been opened.
  if (fields.PieceCount() == 3 && fields.GetPiece(0) == kMarkerConnect) {
    CloseSocket();
    socket_.SetRemotePort(fields.GetPiece(1));
    greeting_id_ = fields.GetPiece(2);
    active_ = OpenSocket();
    return Logon();
  }
  CloseSocket();
  active_ = false;
}

void TKvrConnect::Quit() {
  const Blocked blocked(*this);
  CloseSocket();
  active_ = false;
}

void TKvrConnect::CheckConnect() {
  if (!active_) HandleError(ceNotConnected);
}

std::string TKvrConnect::GetClientIP() {
  Ipv4Address local;
  if (!socket_.Active() || !platform_socket_local_ipv4(socket_.Handle(), local)) return {};
  return platform_ipv4_text(local);
}

// Calls nest through a counter: two with true and one with false leave 1, so the socket stays
// blocking until the outermost caller lets go. A surplus false leaves 0.
void TKvrConnect::SetBlocked(bool value) {
  if (value) {
    ++blocked_;
  } else if (blocked_ > 0) {
    --blocked_;
  }
  if (!socket_.Active()) return;
  // Errors of the mode switch are not reported.
  const TSocketErrorEvent on_error = std::move(socket_.OnError);
  // A moved-from std::function has an unspecified state, so it is emptied explicitly. Otherwise a
  // failed switch could reach SocketErrorHandler, which throws.
  socket_.OnError = nullptr;
  socket_.SetBlockMode(blocked_ > 0 ? TSocketBlockMode::bmBlocking : TSocketBlockMode::bmNonBlocking);
  socket_.OnError = on_error;
}

void TKvrConnect::HandleError(TConnectError code) { ReportError(code, connect_error_text(code)); }

// Under htEvent this returns, so code after a reported error must be able to go on; that is why
// Request tests active_ again after CheckConnect. Otherwise it throws, unless the text is empty.
void TKvrConnect::ReportError(TConnectError code, const std::string& text) {
  if (error_handler_ == TErrorHandler::htEvent) {
    if (OnConnectError) OnConnectError(*this, code);
    return;
  }
  if (!text.empty()) throw EMConnectError(code, text);
}

void TKvrConnect::LostConnection() {
  CloseSocket();
  active_ = false;
  reply_.clear();
  HandleError(ceSocketNotConnected);
}

// Only the exchanges that read a greeting open a socket; a plain request on a closed one
// sends nothing.
bool TKvrConnect::Send(std::string_view bytes) {
  if (!socket_.Connected()) {
    LostConnection();
    return false;
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    const int count = socket_.SendBuf(bytes.data() + sent, int(bytes.size() - sent));
    if (count <= 0) {
      LostConnection();
      return false;
    }
    sent += size_t(count);
  }
  return true;
}

// request_ is emptied before sending, so a request that fails or throws is not posted again later.
bool TKvrConnect::SysPost() {
  const std::string request = std::move(request_);
  request_.clear();
  return Send(request);
}

bool TKvrConnect::TryBuffer(bool& bad_format) {
  const MessageFramer::Step step = framer_.step();
  bad_format = step == MessageFramer::Step::oversized;
  if (step != MessageFramer::Step::whole) return false;
  reply_ = framer_.message();
  return true;
}

// Waits in slices of TimeOut for more bytes; false when the peer has closed.
bool TKvrConnect::ReceiveMore() {
  for (;;) {
    if (!socket_.Connected()) return false;
    // A slice that runs out does not fail the request: if the peer is still there, the wait starts
    // again. A slow server can thus hold the call longer than TimeOut.
    if (socket_.WaitForData(time_out_ms_)) {
      const int count = socket_.ReceiveBuf(framer_.space(), int(framer_.room()));
      if (count <= 0) return false;
      framer_.received(size_t(count));
      return true;
    }
    if (socket_.PeerClosed()) return false;
  }
}

bool TKvrConnect::SysGet() {
  reply_.clear();
  framer_.start();
  for (;;) {
    bool bad_format = false;
    if (TryBuffer(bad_format)) return true;
    if (bad_format) {
      CloseSocket();
      active_ = false;
      HandleError(ceBadFormat);
      return false;
    }
    if (!ReceiveMore()) {
      LostConnection();
      return false;
    }
  }
}

// One chunk is held back until the next message arrives. With chunks a and b and then the ok
// marker, OnGroupRead gets a, and b stays in reply_ as the result. Handlers run in the middle of
// the exchange, so a request made by one on this connection would overwrite these buffers and take
// messages meant for this loop.
void TKvrConnect::PostGet() {
  if (!SysPost()) return;
  bool go_on = true;
  int chunks = 0;
  std::string chunk;
  for (;;) {
    if (!SysGet()) return;
    if (reply_.size() == 1 && reply_[0] == '\0') continue;
    const std::string marker = message_marker_whole(reply_);
    const size_t zero = reply_.find('\0');
    // Without a NUL, zero is npos and zero + 1 wraps to 0, so the payload is the whole message.
    const std::string payload = reply_.substr(zero + 1);
    if (marker == kMarkerTerminal) {
      if (OnTerminalOutput) OnTerminalOutput(*this, payload);
    } else if (marker == kMarkerOk) {
      reply_ = chunk;
      return;
    } else if (marker == kMarkerGoOn) {
      if (chunks > 0 && OnGroupRead && !chunk.empty()) {
        OnGroupRead(*this, chunk, go_on);
        if (!go_on) return;
      }
      chunk = payload;
      ++chunks;
    } else if (marker == kMarkerCallback) {
      std::string answer;
      if (OnCallback) OnCallback(*this, payload, answer);
      request_ = request_frame(ClientCommand::callback, answer);
      if (!SysPost()) return;
    } else {
      // The server's error: "<ERROR>:" and its text.
      if (marker == kMarkerError) {
        const std::string header = reply_.substr(0, zero);
        // The search starts at ">", so a colon inside the brackets does not count.
        const size_t colon = header.find(':', header.find('>'));
        // Under htEvent the request goes on with its empty result, never the message.
        reply_.clear();
        if (colon != std::string::npos) ReportError(ceServerError, header.substr(colon + 1));
      }
      return;
    }
  }
}

std::string TKvrConnect::Request(std::string request) {
  CheckConnect();
  if (!active_) return {};
  const Blocked blocked(*this);
  ClearReceive();
  request_ = std::move(request);
  PostGet();
  return reply_;
}

std::string TKvrConnect::Read(std::string_view expression) {
  if (Mono()) return MonoEvaluate(expression);
  return Request(request_frame(ClientCommand::read, expression));
}

std::string TKvrConnect::Write(std::string_view name, std::string_view value) {
  if (Mono()) {
    // Name and value travel as parameters, not as command text, so quotes in the value need no
    // doubling. "@%1" is M indirection: it sets the variable that %1 names.
    MonoSetParameter("%1", name);
    MonoSetParameter("%2", value);
    MonoExecute("s @%1=%2");
    return {};
  }
  return Request(write_frame(name, value));
}

std::string TKvrConnect::Execute(std::string_view commands) {
  if (Mono()) {
    MonoExecute(commands);
    return {};
  }
  std::string result = Request(request_frame(ClientCommand::exec, commands));
  // PostGet leaves the last chunk as the result instead of passing it on, so the handler gets it
  // here.
  if (!result.empty() && OnGroupRead) {
    bool go_on = true;
    OnGroupRead(*this, result, go_on);
  }
  ClearReceive();
  return result;
}

std::string TKvrConnect::Kill(std::string_view reference) {
  if (Mono()) {
    MonoSetParameter("%1", reference);
    MonoExecute("k @%1");
    return {};
  }
  return Request(request_frame(ClientCommand::kill, reference));
}

std::string TKvrConnect::ExecuteTerminal(std::string_view commands) {
  if (Mono()) return Execute(commands);
  CheckConnect();
  if (!active_) return {};
  const Blocked blocked(*this);
  request_ = request_frame(ClientCommand::terminal, commands);
  if (!SysPost()) return {};
  std::string piece;
  const auto full_piece = [this](const std::string& bytes) {
    if (OnTerminalOutput) OnTerminalOutput(*this, bytes);
  };
  // The output comes first as a raw stream: full pieces go out from inside take_stream, the
  // remainder after the loop. SysGet then reads the framed message that follows, which becomes the
  // return value.
  while (!framer_.take_stream(piece, kTerminalPieceBytes, full_piece)) {
    if (!ReceiveMore()) {
      // The output so far goes out before the loss is reported.
      if (!piece.empty()) full_piece(piece);
      LostConnection();
      return {};
    }
  }
  if (!piece.empty() && OnTerminalOutput) OnTerminalOutput(*this, piece);
  SysGet();
  return reply_;
}

// Joins the query_ lines, each ended by CR LF, into one argument. The result is split at LF
// without the trailing CRs: "a\r\nb\r\n" gives a and b, as an empty last line is dropped, while
// empty lines in between stay.
std::string TKvrConnect::RunParam(std::string (TKvrConnect::*operation)(std::string_view)) {
  std::string argument;
  for (const std::string& line : query_) argument += line + "\r\n";
  const std::string result = (this->*operation)(argument);
  query_result_.clear();
  const TMPiece lines(result, '\n');
  for (int i = 0; i < lines.PieceCount(); ++i) {
    std::string line = lines.GetPiece(i);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (i + 1 < lines.PieceCount() || !line.empty()) query_result_.push_back(line);
  }
  return result;
}

void TKvrConnect::ReadParam() { RunParam(&TKvrConnect::Read); }
void TKvrConnect::ExecuteParam() { RunParam(&TKvrConnect::Execute); }
void TKvrConnect::KillParam() { RunParam(&TKvrConnect::Kill); }

// Case is folded once on copies. After a run the rest of the mask is tried at each remaining
// position: with "*" as any_run, "*b" on "abcb" fails at the first b, where "cb" is left over, and
// matches at the last.
bool MatchString(std::string_view text, std::string_view mask, bool case_sensitive, char any_run, char any_one) {
  if (!case_sensitive) {
    std::string upper_text(text), upper_mask(mask);
    for (char& c : upper_text) c = char(std::toupper(uint8_t(c)));
    for (char& c : upper_mask) c = char(std::toupper(uint8_t(c)));
    return MatchString(upper_text, upper_mask, true, any_run, any_one);
  }
  while (!mask.empty()) {
    if (mask[0] == any_run) {
      mask.remove_prefix(1);
      if (mask.empty()) return true;
      for (; !text.empty(); text.remove_prefix(1)) {
        if (MatchString(text, mask, true, any_run, any_one)) return true;
      }
      return false;
    }
    if (text.empty() || (mask[0] != any_one && mask[0] != text[0])) return false;
    mask.remove_prefix(1);
    text.remove_prefix(1);
  }
  return text.empty();
}

std::string StrToCharStr(std::string_view text) {
  if (text.empty()) return "\"\"";
  std::string out = "$C(";
  for (size_t i = 0; i < text.size(); ++i) {
    if (i > 0) out += ',';
    // The cast keeps bytes above 127 positive: "AB" gives "$C(65,66)", and byte 200 gives 200, not
    // -56.
    out += std::to_string(uint8_t(text[i]));
  }
  return out + ")";
}

// The count wraps to 0 after 2^32 milliseconds, about 49.7 days. Differences taken in uint32_t
// stay right across one wrap.
uint32_t GetTickCount() { return uint32_t(platform_monotonic_ms()); }

}  // namespace kovra
