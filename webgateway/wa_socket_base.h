// TBaseSocket: the gateway's socket component. No call raises: a failing call returns
// -1 and reports the errno value through OnError first. In bmNonBlocking an active
// socket is non-blocking and marked for notification: its owner calls
// DispatchNotifications, which calls OnReadNotify while data is pending.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>

namespace kovra {

enum class TSocketDomain {
  pfUnspec, pfUnix, pfInet, pfImpLink, pfPup, pfChaos, pfIpx, pfNs, pfIso, pfOsi, pfEcma, pfDataKit,
  pfCcitt, pfSna, pfDecNet, pfDli, pfLat, pfHylink, pfAppleTalk, pfVoiceView, pfFireFox, pfUnknown1, pfBan, pfMax
};
enum class TSocketType { stStream, stDgram, stRaw, stRdm, stSeqPacket };
enum class TServerSocketBlockMode { bmBlocking, bmNonBlocking, bmThreadBlocking };
// Clients use the first two modes.
using TSocketBlockMode = TServerSocketBlockMode;

// The address family of a domain and the socket type number of a type.
int MapDomain(TSocketDomain domain);
int MapSockType(TSocketType type);

class TBaseSocket;
using TSocketNotifyEvent = std::function<void(TBaseSocket& sender)>;
using TSocketDataEvent = std::function<void(TBaseSocket& sender, const char* buffer, int& length)>;
using TSocketErrorEvent = std::function<void(TBaseSocket& sender, int error)>;
using TSocketHost = std::string;
using TSocketPort = std::string;

class TBaseSocket {
 public:
  TBaseSocket() = default;
  TBaseSocket(const TBaseSocket&) = delete;
  TBaseSocket& operator=(const TBaseSocket&) = delete;
  virtual ~TBaseSocket();

  bool Active() const { return active_; }
  void SetActive(bool value);
  TServerSocketBlockMode BlockMode() const { return block_mode_; }
  void SetBlockMode(TServerSocketBlockMode mode);
  uint32_t BytesReceived() const { return bytes_received_; }
  uint32_t BytesSent() const { return bytes_sent_; }
  void SetBytesReceived(uint32_t value) { bytes_received_ = value; }
  void SetBytesSent(uint32_t value) { bytes_sent_ = value; }
  TSocketDomain Domain() const { return domain_; }
  void SetDomain(TSocketDomain value);
  TSocketType SockType() const { return sock_type_; }
  void SetSockType(TSocketType value);
  uint16_t Protocol() const { return protocol_; }
  void SetProtocol(uint16_t value);
  int Handle() const { return handle_; }
  // Whether the owner's DispatchNotifications calls OnReadNotify.
  bool Notifying() const { return notifying_; }

  virtual void Open();
  virtual void Close();

  int PeekBuf(void* buffer, int size);
  int ReceiveBuf(void* buffer, int size, int flags = 0);
  std::string Receiveln(std::string_view end_of_line = "\r\n");
  std::string ReceiveText();
  bool Select(bool* read_ready, bool* write_ready, bool* error, int timeout_ms);
  int SendBuf(const void* buffer, int length, int flags = 0);
  int Sendln(std::string_view text, std::string_view end_of_line = "\r\n");
  int SendStream(std::istream* stream);
  // True when at least one byte can be read within the time-out; false for a time-out
  // and for a closed peer alike.
  bool WaitForData(int timeout_ms);
  // True when the socket is readable and a one-byte peek gives 0 bytes: the peer closed.
  bool PeerClosed();
  // Waits at most `timeout_ms` for data; then, while notification is on and bytes are
  // pending, calls OnReadNotify (again only after the handler took some). The number of
  // calls.
  int DispatchNotifications(int timeout_ms);

  int ErrorCheck(int status);

  TSocketNotifyEvent OnCreateHandle;
  TSocketNotifyEvent OnDestroyHandle;
  TSocketErrorEvent OnError;
  TSocketDataEvent OnReceive;
  TSocketDataEvent OnSend;
  TSocketNotifyEvent OnReadNotify;

 protected:
  virtual void DoReceive(const char* buffer, int& length);
  virtual void DoSend(const char* buffer, int& length);
  void DoCreateHandle();
  void DoDestroyHandle();
  void DoHandleError();
  // Takes a connected descriptor as this object's open socket (an accepted client).
  void Adopt(int handle);
  // Calls through ErrorCheck that return a count; -1 reported.
  int Checked(long status) { return ErrorCheck(int(status)); }

 private:
  bool active_ = false;
  TServerSocketBlockMode block_mode_ = TServerSocketBlockMode::bmBlocking;
  uint32_t bytes_received_ = 0;
  uint32_t bytes_sent_ = 0;
  TSocketDomain domain_ = TSocketDomain::pfUnspec;
  uint16_t protocol_ = 0;
  int handle_ = -1;
  TSocketType sock_type_ = TSocketType::stStream;
  bool notifying_ = false;
};

}  // namespace kovra
