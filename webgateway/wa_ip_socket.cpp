/*
 * Adds IPv4 addressing to the base socket: host and port are kept as text and resolved when a bind
 * or connect needs them. The client class puts a connected state on top, where Open opens the
 * socket and then connects, and Close shuts the connection down before it closes the socket. The
 * UDP and raw classes differ just in the socket type and protocol they set at construction.
 */
#include "webgateway/wa_ip_socket.h"

#include <charconv>
#include <stdexcept>

#include "platform/host.h"
#include "platform/socket_calls.h"

namespace kovra {

namespace {

constexpr uint16_t kUdpProtocol = 17;
constexpr uint16_t kRawProtocol = 255;

}  // namespace

TIpSocket::TIpSocket() {
  SetDomain(TSocketDomain::pfInet);
  SetProtocol(0);
}

// A new value closes the socket first, since an open one still uses the old address. Setting the
// same value again leaves an open connection alone.
void TIpSocket::SetAddressText(std::string& field, const std::string& value) {
  if (value == field) return;
  Close();
  field = value;
}

void TIpSocket::SetLocalHost(const TSocketHost& value) { SetAddressText(local_host_, value); }
void TIpSocket::SetLocalPort(const TSocketPort& value) { SetAddressText(local_port_, value); }
void TIpSocket::SetRemoteHost(const TSocketHost& value) { SetAddressText(remote_host_, value); }
void TIpSocket::SetRemotePort(const TSocketPort& value) { SetAddressText(remote_port_, value); }

SocketAddress TIpSocket::GetSocketAddr(const TSocketHost& host, const TSocketPort& port) {
  SocketAddress record;
  record.port = LookupPort(port);
  platform_ipv4_parse(LookupHostAddr(host), record.address);
  return record;
}

std::string TIpSocket::LookupHostName(const std::string& dotted) {
  Ipv4Address address;
  if (!platform_ipv4_parse(dotted, address)) return {};
  return platform_ipv4_reverse_name(address);
}

std::string TIpSocket::LookupHostAddr(const std::string& host) {
  if (host.empty()) return "0.0.0.0";
  Ipv4Address address;
  if (platform_ipv4_parse(host, address)) return host;
  if (!platform_ipv4_lookup(host, address)) return {};
  return platform_ipv4_text(address);
}

// Service names are tried before numbers. The whole text must be a number, so "80x" raises
// although it starts with digits.
uint16_t TIpSocket::LookupPort(const TSocketPort& port, const std::string& protocol) {
  if (port.empty()) return 0;
  (void)protocol;  // services are looked up by their TCP entry
  const int known = platform_tcp_service_port(port);
  if (known >= 0) return uint16_t(known);
  long number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (error != std::errc() || end != port.data() + port.size()) {
    throw std::invalid_argument("'" + port + "' is not a valid integer value");
  }
  return uint16_t(number);
}

int TIpSocket::LookupProtocol(const std::string& name) {
  const int number = platform_protocol_number(name);
  return number < 0 ? 0 : number;
}

std::string TIpSocket::LocalHostName() { return platform_host_name(); }

std::string TIpSocket::LocalHostAddr() { return LookupHostAddr(LocalHostName()); }

// Takes what follows the first dot of the host's reverse name: "a.b.c" gives "b.c", and a name
// without a dot gives an empty text.
std::string TIpSocket::LocalDomainName() {
  const std::string name = LookupHostName(LocalHostAddr());
  const size_t dot = name.find('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

bool TIpSocket::Bind() {
  if (!Active()) return false;
  const SocketAddress record = GetSocketAddr(local_host_, local_port_);
  return ErrorCheck(platform_ipv4_socket_bind(Handle(), record.address, record.port)) == 0;
}

int TIpSocket::ReceiveFrom(void* buffer, int size, int flags, SocketAddress& from) {
  int count = Checked(platform_ipv4_socket_receive_from(Handle(), buffer, size_t(size), flags, from.address, from.port));
  if (count != -1) DoReceive(static_cast<const char*>(buffer), count);
  return count;
}

int TIpSocket::SendTo(const void* buffer, int length, int flags, const SocketAddress& to) {
  // DoSend runs before the call with the full length, even if sending then fails; BytesSent grows
  // by the number of bytes really taken.
  DoSend(static_cast<const char*>(buffer), length);
  const int sent = Checked(platform_ipv4_socket_send_to(Handle(), buffer, size_t(length), flags, to.address, to.port));
  if (sent != -1) SetBytesSent(BytesSent() + uint32_t(sent));
  return sent;
}

// The handler is dropped first so that closing does not call it with an object that is being
// destroyed.
TCustomIpClient::~TCustomIpClient() {
  OnDisconnect = nullptr;
  Close();
}

void TCustomIpClient::Open() {
  TIpSocket::Open();
  if (!Active() || connected_) return;
  const SocketAddress record = GetSocketAddr(RemoteHost(), RemotePort());
  // connected_ is set before DoConnect, so the handler already sees Connected() as true.
  connected_ = ErrorCheck(platform_ipv4_socket_connect(Handle(), record.address, record.port)) == 0;
  if (connected_) DoConnect();
}

void TCustomIpClient::Close() {
  if (connected_) {
    // Cleared before the handler runs, so a Close called from within it does not shut down and
    // notify again. The handle is closed last, because the shutdown needs it.
    connected_ = false;
    platform_socket_shutdown(Handle(), SocketDirection::both);
    DoDisconnect();
  }
  TIpSocket::Close();
}

bool TCustomIpClient::Connect() {
  Open();
  return connected_;
}

// OnConnect is not called for an adopted connection.
void TCustomIpClient::AdoptConnection(int handle) {
  Adopt(handle);
  connected_ = true;
}

void TCustomIpClient::DoConnect() {
  if (OnConnect) OnConnect(*this);
}

void TCustomIpClient::DoDisconnect() {
  if (OnDisconnect) OnDisconnect(*this);
}

// Runs after the TIpSocket constructor and so replaces the protocol 0 set there.
TUdpSocket::TUdpSocket() {
  SetSockType(TSocketType::stDgram);
  SetProtocol(kUdpProtocol);
}

TRawSocket::TRawSocket() {
  SetSockType(TSocketType::stRaw);
  SetProtocol(kRawProtocol);
}

}  // namespace kovra
