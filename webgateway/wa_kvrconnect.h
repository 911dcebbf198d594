// TKvrConnect: the gateway's own client of the server over one TCP session of the client
// protocol (protocol/protocol_codes.h): connect and greeting, framing of server messages
// with a wait of TimeOut per slice, the reply loop with group reads and callbacks, and
// errors as exceptions or events. Sessions, group reads, server events between requests
// and BLOBs are in wa_kvrconnect_sessions.cpp, the in-process mode in
// wa_kvrconnect_mono.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol_codes.h"
#include "protocol/protocol_framing.h"
#include "webgateway/wa_ip_socket.h"
#include "webgateway/wa_kovramono.h"

namespace kovra {

enum class TConnectType { cntKovra, cntKovraMono };
enum class TErrorHandler { htException, htEvent };

// A protocol error: the code and its text.
class EMConnectError : public std::runtime_error {
 public:
  EMConnectError(TConnectError code, const std::string& text) : std::runtime_error(text), code_(code) {}
  TConnectError code() const { return code_; }

 private:
  TConnectError code_;
};

// A socket error: the socket error code (see wa_socket_errors.h) and its text.
class ESocketError : public std::runtime_error {
 public:
  ESocketError(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// A failure of the in-process mode: the library or its exports missing, or the machine
// not created.
class EKovraMonoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the in-process mode puts over the library's default settings: the folder always,
// each size when it is not -1, the namespace when it is not empty.
struct KovraMonoOverrides {
  std::string folder;
  int32_t partition_kb = -1;
  int32_t stack_kb = -1;
  int32_t routine_buffers = -1;
  std::string name_space;
};

inline constexpr char kKovraMonoLibrary[] = "libkovramono.so";

// Used by session creation only.
struct TMAuthorization {
  bool Active = false;
  std::string UserName;
  std::string Password;
  std::string Application;
};

class TKvrConnect;
using TServerEvent = std::function<void(TKvrConnect& sender, const std::string& name, const std::string& params)>;
using TConnectNotify = std::function<void(TKvrConnect& sender)>;
using TEndConnect = std::function<void(TKvrConnect& sender, bool connected)>;
using TGroupRead = std::function<void(TKvrConnect& sender, const std::string& value, bool& go_on)>;
// A BLOB's bytes; the handler may replace them.
using TBlobEvent = std::function<void(TKvrConnect& sender, std::string& stream)>;
using TTerminalOutput = std::function<void(TKvrConnect& sender, const std::string& value)>;
using TConnectErrorEvent = std::function<void(TKvrConnect& sender, TConnectError error)>;
using TSocketErrorNotify = std::function<void(TKvrConnect& sender, int socket_error)>;
using TCallback = std::function<void(TKvrConnect& sender, const std::string& command, std::string& result)>;

class TKvrConnect {
 public:
  static constexpr uint32_t kBufferBytes = MessageFramer::kBufferBytes;
  static constexpr size_t kTerminalPieceBytes = 2048;
  static constexpr size_t kBlobBlockBytes = 2048;

  TKvrConnect();
  ~TKvrConnect();
  TKvrConnect(const TKvrConnect&) = delete;
  TKvrConnect& operator=(const TKvrConnect&) = delete;

  // Properties.
  TConnectType ConnectType() const { return connect_type_; }
  void SetConnectType(TConnectType value) { connect_type_ = value; }
  bool RaiseBreakFlowError() const { return raise_break_flow_error_; }
  void SetRaiseBreakFlowError(bool value) { raise_break_flow_error_ = value; }
  bool StoreSession() const { return store_session_; }
  void SetStoreSession(bool value) { store_session_ = value; }
  bool ActiveSession() const { return !session_id_.empty(); }
  TErrorHandler ErrorHandler() const { return error_handler_; }
  void SetErrorHandler(TErrorHandler value) { error_handler_ = value; }
  const std::string& ServerAddress() const { return server_address_; }
  void SetServerAddress(const std::string& value);
  const std::string& NameSpace() const { return name_space_; }
  void SetNameSpace(const std::string& value) { name_space_ = value; }
  const std::string& Host() const { return host_; }
  void SetHost(const std::string& value);
  int ServerPort() const { return server_port_; }
  void SetServerPort(int value);
  bool Active() const { return active_; }
  void SetActive(bool value);
  const std::string& MError() const { return m_error_; }
  std::vector<std::string>& Query() { return query_; }
  const std::vector<std::string>& QueryResult() const { return query_result_; }
  // Milliseconds; a written value counts minutes (at most 100), 0 or less is ignored.
  int TimeOut() const { return time_out_ms_; }
  void SetTimeOut(int minutes);
  TMAuthorization& Authorization() { return authorization_; }
  KovraMonoOverrides& MonoOverrides() { return mono_overrides_; }
  // The id of the last good greeting.
  const std::string& GreetingId() const { return greeting_id_; }
  // The id of the stored session, with the 0x00 that ends it in the logon reply.
  const std::string& SessionId() const { return session_id_; }

  // Requests.
  std::string Read(std::string_view expression);
  std::string Write(std::string_view name, std::string_view value);
  std::string Execute(std::string_view commands);
  std::string Kill(std::string_view reference);
  std::string ExecuteTerminal(std::string_view commands);
  // Read, Execute or Kill of the lines of Query joined; the result's lines become
  // QueryResult.
  void ReadParam();
  void ExecuteParam();
  void KillParam();

  void Quit();
  void CheckConnect();
  void ClearReceive() { reply_.clear(); }
  std::string GetClientIP();
  bool GetBlocked() const { return blocked_ > 0; }
  void SetBlocked(bool value);
  // With htException raises EMConnectError (nothing for a code without text); with
  // htEvent calls OnConnectError and returns.
  void HandleError(TConnectError code);
  // The same with a text of the caller's (the server's error text).
  void ReportError(TConnectError code, const std::string& text);

  // Sessions, group reads, server events and BLOBs.
  void Logon();
  bool SessionOpen();
  bool SessionStore();
  void SetIPAddress();
  std::string GroupRead(std::string_view reference);
  void CancelGroupRead();
  void SubscribeEvent(std::string_view name, bool flag);
  void UnsubscribeEvent(std::string_view name);
  int CreateBLOB(std::string_view name);
  int DeleteBLOB(int id);
  int ReadBLOB(int id, std::string& stream) { return ReadUncompressedBLOB(id, stream); }
  int ReadUncompressedBLOB(int id, std::string& stream);
  int WriteBLOB(int id, std::string& stream) { return WriteUncompressedBLOB(id, stream); }
  int WriteUncompressedBLOB(int id, std::string& stream);
  // Data between requests: while the blocking counter is 0, waits at most `timeout_ms`
  // for data and hands what arrived to SocketReadHandler. A notification that finds
  // nothing to read means the peer closed: the component goes inactive. The number of
  // notifications.
  int ProcessServerEvents(int timeout_ms);
  void SocketReadHandler();
  void ServerEventHandler(std::string text);

  // Events.
  TServerEvent OnServerEvent;
  TConnectNotify OnBeginConnect;
  TEndConnect OnEndConnect;
  TGroupRead OnGroupRead;
  TBlobEvent OnBlobRead;
  TBlobEvent OnBlobWrite;
  TTerminalOutput OnTerminalOutput;
  TConnectErrorEvent OnConnectError;
  TSocketErrorNotify OnSocketError;  // declared; the component never raises it
  TCallback OnCallback;

 private:
  // The counter raised for a scope.
  class Blocked {
   public:
    explicit Blocked(TKvrConnect& owner) : owner_(owner) { owner_.SetBlocked(true); }
    ~Blocked() { owner_.SetBlocked(false); }
    Blocked(const Blocked&) = delete;
    Blocked& operator=(const Blocked&) = delete;

   private:
    TKvrConnect& owner_;
  };

  friend struct KovraMonoCallbacks;

  void Connect();
  void ConnectMono();
  void DisconnectMono();
  bool Mono() const { return connect_type_ == TConnectType::cntKovraMono; }
  // The machine's operations: run commands, evaluate and fetch, set a parameter.
  void MonoExecute(std::string_view commands);
  std::string MonoEvaluate(std::string_view expression);
  void MonoSetParameter(std::string_view name, std::string_view value);
  std::string MonoResult();
  void OpenSession();
  void InitSocket();
  bool OpenSocket();
  void HandleOpenSession();
  void RefuseProperty();
  // The socket's errors (errno values) and the component's own (a failed look-up): the
  // socket closes, the component goes inactive and ESocketError is raised. A connect that
  // fails adds the address, the port and the system's reason after the code's text.
  void SocketErrorHandler(int error);
  [[noreturn]] void RaiseSocketError(int code, const std::string& detail = {});
  void CloseSocket();
  bool Send(std::string_view bytes);
  bool SysPost();
  bool SysGet();
  // One framing step: true when a whole message is in the reply. `bad_format` when the
  // buffer can never hold its header or payload.
  bool TryBuffer(bool& bad_format);
  bool ReceiveMore();
  void PostGet();
  std::string Request(std::string request);
  std::string RunParam(std::string (TKvrConnect::*operation)(std::string_view));
  void LostConnection();
  // BLOB locks: sets the result variable, locks, reads the outcome; false when the lock
  // failed.
  bool LockBlob(int id, const std::string& result_variable, bool set_by_execute);
  void SendServerAnswer(const std::string& id, const std::string& answer);

  TConnectType connect_type_ = TConnectType::cntKovra;
  bool raise_break_flow_error_ = true;
  bool store_session_ = false;
  TErrorHandler error_handler_ = TErrorHandler::htException;
  std::string server_address_;
  std::string name_space_ = "%SYS";
  std::string host_;
  int server_port_ = 0;
  bool active_ = false;
  std::string m_error_;
  std::vector<std::string> query_;
  std::vector<std::string> query_result_;
  int time_out_ms_ = 10000;
  TMAuthorization authorization_;

  int blocked_ = 0;
  TTcpClient socket_;
  std::string greeting_id_;
  MessageFramer framer_;  // the receive buffer and the framing state
  std::string session_id_;
  std::string request_;
  std::string reply_;
  void* mono_library_ = nullptr;
  KovraMonoSettings mono_settings_{};
  KovraMonoOverrides mono_overrides_;
};

// The in-process library's five output callbacks: they reach the last component made in
// the process (one component per process in that mode) and return 0.
struct KovraMonoCallbacks {
  static TKvrConnect* target;
  static int WriteValue();
  static int WriteChar(int character);
  static int NewLine();
  static int FormFeed();
  static int WriteTabs(int count);
};

// A wildcard match: `any_run` matches any run, `any_one` one character; without case
// sensitivity both are upper-cased first.
bool MatchString(std::string_view text, std::string_view mask, bool case_sensitive, char any_run = '*',
                 char any_one = '?');
// "$C(" and the byte codes separated by "," and ")"; the empty text gives "".
std::string StrToCharStr(std::string_view text);
// Milliseconds of the system's monotonic clock, in 32 bits.
uint32_t GetTickCount();

}  // namespace kovra
