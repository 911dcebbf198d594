// One TCP session to a Kovra server, speaking the client protocol: the greeting check,
// the framing of server messages out of a fixed receive buffer, the reply loop and the
// five operations. Every call blocks until its reply is complete; failures are thrown as
// kvrconnecterror. No threads, no locks: one thread uses a connection at a time.
#pragma once

#include "client/binstring.h"
#include "client/client_protocol.h"

namespace kovra::client {

struct hookrecord;

class kvrconnect {
 public:
  kvrconnect();
  ~kvrconnect();
  kvrconnect(const kvrconnect&) = delete;
  kvrconnect& operator=(const kvrconnect&) = delete;

  hookrecord* hooks = nullptr;  // of the handle; owned by the function interface
  binstring name_space, host;
  int port = 5000;
  // Forwarders to the handle's hooks; each may be null.
  void (*group_read)(kvrconnect& connection, const binstring& chunk) = nullptr;
  void (*callback)(kvrconnect& connection, const binstring& request, binstring& answer) = nullptr;
  void (*output)(kvrconnect& connection, const binstring& text) = nullptr;

  // Opens (non-zero) or closes (0) the session; nothing when it is already so. A
  // greeting error closes the socket before it is thrown.
  void SetActive(int on);
  // 1 while the session is open and the peer has not closed it (readable with no byte
  // waiting), else 0. Does not change the session.
  int GetActive();
  // Throws ceNotConnected unless GetActive is 1.
  void CheckConnect();
  // Why the last SetActive(1) left the session closed without an error: the address, the
  // port and the system's reason ("Connecting to 127.0.0.1 port 5000 failed: Connection
  // refused"); empty when the connection was made.
  const binstring& ConnectFailure() const { return connect_failure_; }

  binstring Read(const binstring& expression);
  binstring Write(const binstring& name, const binstring& value);
  // Also passes a non-empty reply to the group-read forwarder.
  binstring Execute(const binstring& commands);
  binstring Kill(const binstring& reference);
  // Runs the commands with their raw output passed to the output forwarder in pieces of
  // at most 2048 bytes; returns the reply of the closing message.
  binstring ExecuteTerminal(const binstring& commands);

 private:
  void OpenSession();
  void InitSocket();
  void HandleOpenSession();
  void Send(const binstring& bytes);
  void SysPost();
  void SysGet();
  bool TryBuffer();
  void WaitSocketData();
  void PostGet();
  void ClearReceive() { reply_ = binstring(); }
  binstring run(const std::string& frame);
  // Reads more bytes into the receive buffer, waiting for them.
  void receive_more();
  void close_session();
  // Closes the session and throws ceSocketNotConnected: the peer is gone, or a message
  // does not fit the receive buffer and every later reply would be out of step.
  [[noreturn]] void connection_lost();
  // A server error message ends the operation with its text.
  void raise_server_error() const;

  int socket_ = -1;
  MessageFramer framer_;  // the receive buffer and the framing state
  bool active_ = false;
  binstring request_, reply_;
  binstring connect_failure_;
};

}  // namespace kovra::client
