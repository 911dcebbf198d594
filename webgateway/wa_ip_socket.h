// The IPv4 socket classes: TIpSocket (addresses, look-ups, bind, datagrams), the client
// TCustomIpClient with TTcpClient and TUdpSocket, and TRawSocket.
#pragma once

#include <cstdint>
#include <string>

#include "platform/tcp_stream.h"
#include "webgateway/wa_socket_base.h"

namespace kovra {

// An IPv4 address record: the address and the port.
struct SocketAddress {
  Ipv4Address address;
  uint16_t port = 0;
};

class TIpSocket : public TBaseSocket {
 public:
  TIpSocket();

  const TSocketHost& LocalHost() const { return local_host_; }
  const TSocketPort& LocalPort() const { return local_port_; }
  const TSocketHost& RemoteHost() const { return remote_host_; }
  const TSocketPort& RemotePort() const { return remote_port_; }
  void SetLocalHost(const TSocketHost& value);
  void SetLocalPort(const TSocketPort& value);
  void SetRemoteHost(const TSocketHost& value);
  void SetRemotePort(const TSocketPort& value);

  SocketAddress GetSocketAddr(const TSocketHost& host, const TSocketPort& port);
  static std::string LookupHostName(const std::string& dotted);
  // Empty host: "0.0.0.0"; a dotted IPv4 address: the text itself; any other text is
  // looked up (the first address); empty when the look-up fails.
  static std::string LookupHostAddr(const std::string& host);
  // Empty text: 0; a service name: its port; otherwise the decimal number (a text that
  // is none raises std::invalid_argument).
  static uint16_t LookupPort(const TSocketPort& port, const std::string& protocol = "tcp");
  static int LookupProtocol(const std::string& name);
  static std::string LocalHostName();
  static std::string LocalHostAddr();
  static std::string LocalDomainName();

  bool Bind();
  int ReceiveFrom(void* buffer, int size, int flags, SocketAddress& from);
  int SendTo(const void* buffer, int length, int flags, const SocketAddress& to);

 private:
  void SetAddressText(std::string& field, const std::string& value);

  TSocketHost local_host_;
  TSocketPort local_port_;
  TSocketHost remote_host_;
  TSocketPort remote_port_;
};

class TClientSocketThread;

class TCustomIpClient : public TIpSocket {
 public:
  ~TCustomIpClient() override;

  bool Connected() const { return connected_; }
  void Open() override;
  void Close() override;
  bool Connect();
  void Disconnect() { Close(); }
  // The server's client thread that runs the calling thread, or null.
  TClientSocketThread* GetThreadObject() const;

  TSocketNotifyEvent OnConnect;
  TSocketNotifyEvent OnDisconnect;

 protected:
  virtual void DoConnect();
  virtual void DoDisconnect();
  // An accepted connection: open and connected on `handle`.
  void AdoptConnection(int handle);

 private:
  friend class TCustomTcpServer;
  bool connected_ = false;
};

class TTcpClient : public TCustomIpClient {};

class TUdpSocket : public TCustomIpClient {
 public:
  TUdpSocket();
};

class TRawSocket : public TIpSocket {
 public:
  TRawSocket();
};

}  // namespace kovra
