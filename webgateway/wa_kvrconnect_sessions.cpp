// TKvrConnect's sessions, group reads, server events between requests and BLOBs.
#include <charconv>

#include "webgateway/wa_kvrconnect.h"
#include "webgateway/wa_mlist.h"
#include "webgateway/wa_mpiece.h"
#include "webgateway/wa_quoting.h"
#include "webgateway/wa_socket_errors.h"

namespace kovra {

namespace {

// The whole text as a decimal integer; `otherwise` when it is none.
int integer_or(std::string_view text, int otherwise) {
  // The end pointer must reach the end of the text, so "12" gives 12 while "12x", " 12", "+12", an
  // empty text and a number too large for int give the fallback.
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty() ? value : otherwise;
}

// A session request: the fields, its 0x00 and a counted one-element list.
std::string counted_list_request(const std::string& command, std::string_view element) {
  // The size counts the bytes of the encoded list, header included, not those of the element. The
  // zero is appended as a character, because a "\0" literal would append nothing.
  const std::string list = TMList::MakeStringList(element);
  return command + ":" + std::to_string(list.size()) + '\0' + list;
}

std::string blob_lock_name(int id) { return "^BLOB(" + std::to_string(id) + ")"; }

std::string lock_result_variable(std::string_view session_id) {
  return "LockResult(\"" + std::string(session_id) + "\")";
}

}  // namespace

// Answers the greeting with its id and takes the session id from the reply. The component is
// marked inactive for the exchange, so a failed send, a failed receive or a refused logon leaves
// it inactive.
void TKvrConnect::Logon() {
  if (!active_) return;
  active_ = false;
  request_ = "lg:" + greeting_id_ + '\0';
  if (!SysPost() || !SysGet()) return;
  const std::string marker = message_marker_whole(reply_);
  if (marker == kMarkerOk) {
    const size_t colon = reply_.find(':');
    session_id_ = colon == std::string::npos ? std::string() : reply_.substr(colon + 1);
    // Must come before SetIPAddress, which gives up on an inactive component.
    active_ = true;
    return SetIPAddress();
  }
  HandleError(marker == kMarkerInvalidType ? ceInvalidType : ceBadFormat);
}

// Sends the client's address as a one-element list; Logon calls this as its last step.
void TKvrConnect::SetIPAddress() {
  CheckConnect();
  if (!active_) return;
  // The counter stays raised until the method returns, so ProcessServerEvents does not take bytes
  // that belong to the reply of this request.
  const Blocked blocked(*this);
  request_ = counted_list_request("si", GetClientIP());
  PostGet();
}

bool TKvrConnect::SessionOpen() {
  const Blocked blocked(*this);
  request_ = "MR:op:" + session_id_ + '\0';
  // This exchange reads a greeting: a closed socket is opened again for it.
  if (socket_.Connected() || OpenSocket()) HandleOpenSession();
  return true;
}

// Asks the server to keep the session, then drops the connection without waiting for a reply.
// session_id_ is kept, because SessionOpen names the session by it. Returns false without sending
// when storing is off, the component is inactive or there is no session.
bool TKvrConnect::SessionStore() {
  const Blocked blocked(*this);
  if (!store_session_ || !active_ || !ActiveSession()) return false;
  request_ = "st";
  SysPost();
  CloseSocket();
  active_ = false;
  return true;
}

// Sends the reference as a one-element list and returns what PostGet left in reply_.
std::string TKvrConnect::GroupRead(std::string_view reference) {
  const Blocked blocked(*this);
  CheckConnect();
  if (!active_) return {};
  request_ = counted_list_request("fl", reference);
  PostGet();
  return reply_;
}

// Opens a second, short-lived connection for the cancel request, which names the session to be
// stopped. The component's own socket, request_ and reply_ are not touched, so a group read in
// progress on them is not disturbed.
void TKvrConnect::CancelGroupRead() {
  TTcpClient second;
  // An error of the second connection ends it, not the component's own.
  second.OnError = [](TBaseSocket& failed, int error) {
    failed.Close();
    const int code = socket_error_code(error);
    throw ESocketError(code, socket_error_text(code));
  };
  // Blocking mode is set before Connect, as the request is sent straight after it.
  second.SetBlockMode(TSocketBlockMode::bmBlocking);
  second.SetRemotePort(std::to_string(server_port_));
  second.SetRemoteHost(host_.empty() ? server_address_ : host_);
  if (!second.Connect()) return;
  const std::string request = "MR:bfl:" + session_id_ + '\0';
  second.SendBuf(request.data(), int(request.size()));
}

// The name is placed inside a quoted literal of the command, so its quotes are doubled: a"b is
// sent as a""b. The second argument, 1 here and 0 in UnsubscribeEvent, tells the two requests
// apart.
void TKvrConnect::SubscribeEvent(std::string_view name, bool flag) {
  Execute("d SubsMsgs(\"" + DoubleQuotas(name) + "\",1," + (flag ? "1" : "0") + ",\"OnMsgCallBack\")");
}

void TKvrConnect::UnsubscribeEvent(std::string_view name) {
  Execute("d SubsMsgs(\"" + DoubleQuotas(name) + "\",0,0,\"OnMsgCallBack\")");
}

int TKvrConnect::ProcessServerEvents(int timeout_ms) {
  // While a request is under way the incoming bytes are its reply, so nothing is read here.
  // Blocked scopes may nest, hence a counter and not a flag.
  if (blocked_ > 0 || !socket_.Active()) return 0;
  // Bytes that came with the last reply are the first of them.
  if (framer_.buffered() > 0) {
    SocketReadHandler();
    return 1;
  }
  const int calls = socket_.DispatchNotifications(timeout_ms);
  // Covers a peer that closed without a notification being delivered; SocketReadHandler handles
  // the close that does arrive as one.
  if (calls == 0 && socket_.Active() && socket_.PeerClosed()) {
    CloseSocket();
    active_ = false;
  }
  return calls;
}

void TKvrConnect::SocketReadHandler() {
  // Bytes already held by the framer arrived earlier than those still in the socket, so they must
  // come first or the message would be scrambled.
  std::string text = framer_.take_buffered();
  text += socket_.ReceiveText();
  if (text.empty()) {
    // Readable with nothing to read: the peer has closed.
    CloseSocket();
    active_ = false;
    return;
  }
  ServerEventHandler(std::move(text));
}

// Takes messages off the front of the text one after another: marker, id, colon, payload length, a
// zero byte, payload. After the marker, "12:5", the zero and "hello" give id 12 and payload
// "hello". An incomplete header ends the loop.
void TKvrConnect::ServerEventHandler(std::string text) {
  for (;;) {
    const size_t close = text.find('>');
    if (close == std::string::npos) return;
    const size_t colon = text.find(':', close);
    if (colon == std::string::npos) return;
    const size_t count = message_count_after_marker(text);
    if (count == 0) return;
    const size_t zero = text.find('\0');
    const size_t length = zero == std::string::npos ? text.size() : std::min(text.size(), zero + 1 + count);
    const std::string message = text.substr(0, length);
    // The message is removed before it is looked at, so the continue for an unknown marker moves
    // on to the next message and cannot loop on the same one.
    text.erase(0, length);
    const std::string marker = message_marker_whole(message);
    const std::string id = message.substr(close + 1, colon - close - 1);
    const std::string payload = zero == std::string::npos ? std::string() : message.substr(zero + 1);
    std::string answer;
    if (marker == kMarkerCallback) {
      if (OnCallback) OnCallback(*this, payload, answer);
    } else if (marker == kMarkerOnMsgCallback) {
      // The payload of an event is itself a list: element 1 is the event's name, element 2 its
      // parameters.
      TMList list;
      list.SetAllList(payload);
      if (OnServerEvent) OnServerEvent(*this, list.GetList(1), list.GetList(2));
    } else {
      continue;
    }
    // An id that is no decimal integer counts as one below 1: nothing is answered.
    if (integer_or(id, 0) >= 1) SendServerAnswer(id, answer);
  }
}

// Answers in the form in which the callback came, with the same id, so the server can match the
// two. No reply is read. An answer is sent even when it is empty, with a length of 0.
void TKvrConnect::SendServerAnswer(const std::string& id, const std::string& answer) {
  const Blocked blocked(*this);
  request_ = kMarkerCallback + id + ":" + std::to_string(answer.size()) + '\0' + answer;
  SysPost();
}

// The new id comes back as text; a result that is no integer gives 0.
int TKvrConnect::CreateBLOB(std::string_view name) {
  return integer_or(Read("$$CreateBLOB(\"" + DoubleQuotas(name) + "\")"), 0);
}

bool TKvrConnect::LockBlob(int id, const std::string& result_variable, bool set_by_execute) {
  if (set_by_execute) {
    Execute("s " + result_variable + "=0");
  } else {
    Write(result_variable, "0");
  }
  // The lock is tried with a timeout of 10, and the else branch records a failure as -1 in the
  // result variable. That variable was set to 0 beforehand, so an old -1 cannot be mistaken for
  // the new outcome.
  Execute("l +" + blob_lock_name(id) + ":10 e  s " + result_variable + "=-1");
  return Read(result_variable) != "-1";
}

// Every BLOB method but CreateBLOB: the lock, the body when it was taken, the kill of the
// result variable, and the unlock whatever happened.
template <typename Body>
int blob_under_lock(TKvrConnect& connection, int id, const std::string& result_variable, bool set_by_execute,
                    bool (TKvrConnect::*lock)(int, const std::string&, bool), Body body) {
  // Stays -1 when the lock is not taken, which is how callers learn that the body did not run.
  int result = -1;
  const auto unlock = [&] { connection.Execute("l -" + blob_lock_name(id)); };
  try {
    // LockBlob is private and this is a free function, so the member functions pass in a pointer
    // to it.
    if ((connection.*lock)(id, result_variable, set_by_execute)) result = body();
    connection.Kill(result_variable);
  } catch (...) {
    unlock();
    throw;
  }
  unlock();
  return result;
}

int TKvrConnect::DeleteBLOB(int id) {
  const Blocked blocked(*this);
  return blob_under_lock(*this, id, lock_result_variable(session_id_), true, &TKvrConnect::LockBlob, [&] {
    Execute("d DeleteBLOB(" + std::to_string(id) + ")");
    return id;
  });
}

// The Read and Write of BLOBs subscript the result variable with the session id without
// its last byte.
int TKvrConnect::ReadUncompressedBLOB(int id, std::string& stream) {
  const Blocked blocked(*this);
  const std::string_view session(session_id_.data(), session_id_.empty() ? 0 : session_id_.size() - 1);
  return blob_under_lock(*this, id, lock_result_variable(session), false, &TKvrConnect::LockBlob, [&] {
    const std::string header = Read("^BLOB(" + std::to_string(id) + ")");
    // The first "~" piece of the BLOB's root node is the number of blocks, which are numbered from
    // 1. A header without a valid number reads as an empty BLOB.
    const int blocks = integer_or(TMPiece(header, '~').GetPiece(1), 0);
    stream.clear();
    for (int k = 1; k <= blocks; ++k) stream += Read("^BLOB(" + std::to_string(id) + "," + std::to_string(k) + ")");
    // The handler runs after the last block is joined and may change the stream that the caller
    // receives, while the lock is still held.
    if (OnBlobRead) OnBlobRead(*this, stream);
    return id;
  });
}

int TKvrConnect::WriteUncompressedBLOB(int id, std::string& stream) {
  const Blocked blocked(*this);
  const std::string_view session(session_id_.data(), session_id_.empty() ? 0 : session_id_.size() - 1);
  return blob_under_lock(*this, id, lock_result_variable(session), false, &TKvrConnect::LockBlob, [&] {
    // Runs before the old content is cleared and the stream is split, so a replacement made by the
    // handler is what gets stored.
    if (OnBlobWrite) OnBlobWrite(*this, stream);
    Execute("d ClearBLOB(" + std::to_string(id) + ",0)");
    for (size_t at = 0; at < stream.size(); at += kBlobBlockBytes) {
      // The split comes before the quotes are doubled, so a doubled pair is never cut in two. A
      // stream of 5000 bytes goes out as blocks of 2048, 2048 and 904.
      const std::string block = DoubleQuotas(std::string_view(stream).substr(at, kBlobBlockBytes));
      Execute("d AddBLOBBlock(" + std::to_string(id) + ",\"" + block + "\")");
    }
    return id;
  });
}

}  // namespace kovra
