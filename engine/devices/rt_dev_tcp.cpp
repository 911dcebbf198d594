// OPEN, USE, CLOSE of the TCP device, its principal in a JOB child, the hand-over of an
// accepted connection to JOB, and what $VIEW asks about sockets and peers.
#include "engine/devices/rt_dev_tcp.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/rt_error.h"
#include "engine/devices/rt_dev_tcp_state.h"
#include "engine/devices/rt_dev_timed.h"
#include "engine/devices/rt_dev_tnt_state.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/base/db_util_ini.h"
#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/fd_poll.h"
#include "platform/folders.h"
#include "platform/tcp_socket.h"
#include "platform/unix_socket.h"

namespace kovra {

namespace {

// Each value tags one raise site of this module and goes to rt_raise_kind with kTcpModule, so the
// same error kind raised in several places stays distinguishable.
enum TcpLine : int {
  tl_not_tcp_current = 226,
  tl_not_tcp_named = 243,
  tl_not_tcp_data = 257,
  tl_not_open_data = 288,
  tl_take_not_open = 304,
  tl_rearm_not_tcp = 348,
  tl_accept_not_listening = 640,
  tl_accept_failed = 660,
};

constexpr std::string_view kPrefix = "|TCP|";
// The longest block in ACCEPT when there is no wake-up descriptor: db_wait_checks then runs only
// between slices, so this bounds how late it comes.
constexpr int64_t kAcceptSliceMs = 50;
// The slice when the process's wake-up cuts the wait short for the checks: only a
// missed wake-up waits this long.
constexpr int64_t kWokenAcceptSliceMs = 1000;

// The address of a name after "|TCP|": a numeric address or a host name with a port,
// or a port alone (listen).
struct TcpTarget {
  // When set, `address` stays 0: the local address comes from rt_dev_tcp_listen_address, not from
  // the device name.
  bool listen = false;
  uint32_t address = 0;  // network order
  uint16_t port = 0;
};

// Empty text fails. parse_target relies on this: "host:" is turned down before std::stol, which
// throws on an empty string.
bool all_of(std::string_view text, bool (*allowed)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), allowed);
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_host_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '|' ||
         c == '[';
}

// Four groups of one to three digits between dots.
bool dotted_form(std::string_view text) {
  for (int group = 0; group < 4; ++group) {
    const std::size_t end = group < 3 ? text.find('.') : text.size();
    if (end == std::string_view::npos || end == 0 || end > 3 || !all_of(text.substr(0, end), is_digit)) return false;
    text.remove_prefix(group < 3 ? end + 1 : end);
  }
  return true;
}

std::optional<TcpTarget> parse_target(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  // At most five digits keep std::stol in range (99999 at worst); the check below then makes the
  // cast to uint16_t lossless.
  if (port_text.size() > 5 || !all_of(port_text, is_digit)) return std::nullopt;
  const long port = std::stol(std::string(port_text));
  // Port 0 would listen on a port M code cannot learn; above 65535 is no port.
  if (port < 1 || port > 65535) return std::nullopt;
  TcpTarget target;
  target.port = uint16_t(port);
  if (host.empty()) {
    target.listen = true;
    return target;
  }
  if (dotted_form(host)) {
    if (!platform_tcp_parse_v4(std::string(host), target.address)) return std::nullopt;
    return target;
  }
  if (!all_of(host, is_host_char) || !platform_tcp_resolve_v4(std::string(host), target.address)) return std::nullopt;
  return target;
}

// Connects, waiting in slices; -1 when the connect fails.
int connect_to(const TcpTarget& target) {
  bool pending = false;
  const int fd = platform_tcp_connect_start(target.address, target.port, pending);
  if (fd < 0 || !pending) return fd;
  // Closes the half-connected socket on every way out but success, including an error raised by
  // the checks that rt_dev_tcp_wait runs between slices.
  struct Guard {
    int fd;
    ~Guard() {
      if (fd >= 0) platform_socket_close(fd);
    }
  } guard{fd};
  // Deadline -1 means no time limit. Being writable only says that the connect has finished, so
  // the socket's own error must still be read to know whether it succeeded.
  if (rt_dev_tcp_wait(fd, true, -1) != TcpWaited::ready || platform_tcp_connect_error(fd) != 0) return -1;
  guard.fd = -1;
  return fd;
}

// A TCP device's record of that name, or null.
DeviceRecord* tcp_device(const Value* name) {
  DeviceRecord* dev = rt_dev_find(name);
  return dev != nullptr && dev->kind == dk_tcp ? dev : nullptr;
}

// Keeps a descriptor from getting two owners through SOCKET=: closing one device would close the
// socket under the other. Both sockets of a TCP record count, as does a telnet connection.
bool held_by_a_device(int fd) {
  for (int32_t i = 0; i < rt_dev_table_size(); ++i) {
    DeviceRecord* dev = rt_dev_record(i);
    if (dev->in_use == 0 || !dev->state) continue;
    if (const auto* tcp = dynamic_cast<const TcpState*>(dev->state.get()); tcp != nullptr)
      if (tcp->socket == fd || tcp->data == fd) return true;
    if (const auto* tnt = dynamic_cast<const TelnetState*>(dev->state.get()); tnt != nullptr && tnt->fd == fd)
      return true;
  }
  return false;
}

// MODE, and TERM (binary mode only: the pattern that ends a READ; empty removes it).
void take_mode_and_term(TcpState& s, const DeviceParam* params, int count) {
  // MODE goes first because TERM is taken against `s.text`, which MODE may just have changed.
  if (const Value* mode = rt_dev_param_setting(params, 1, "MODE", count); mode != nullptr)
    rt_dev_apply_mode(rt_dev_mode(mode), s.text, s.read, s.write);
  rt_dev_take_term(rt_dev_param_setting(params, 2, "TERM", count), s.text, s.term);
}

// Tries to accept before it looks at the deadline, so a connection already waiting is taken even
// when ATO leaves no time. On a timeout no error is raised: the test flag becomes false and the
// device is left without an accepted connection.
void use_accept(DeviceRecord* dev, const DeviceParam* params, int count) {
  TcpState& s = rt_dev_tcp_state(dev);
  // There is one slot for an accepted connection; overwriting it without closing would leak the
  // earlier descriptor.
  rt_dev_tcp_drop_data(s);
  if (!s.listening || s.socket < 0) rt_raise_kind(ek_device, kTcpModule, tl_accept_not_listening);
  // The end met on an earlier connection must not carry over: while this is set, read_string cuts
  // each READ to one character.
  s.end_of_input = false;
  const int64_t deadline = rt_dev_timed_deadline(rt_dev_param_value(params, "ATO", count));
  std::vector<uint8_t> ready;
  for (;;) {
    int fd = -1;
    const TcpAccept taken = platform_tcp_accept_ready(s.socket, fd);
    if (taken == TcpAccept::accepted) {
      s.data = fd;
      return;
    }
    if (taken == TcpAccept::failed) rt_raise_kind(ek_device, kTcpModule, tl_accept_failed);
    db_wait_checks();
    // Blocks on the socket; the wake-up brings the checks back at once.
    const int wake = db_wait_wake_fd();
    const int64_t slice = wake >= 0 ? kWokenAcceptSliceMs : kAcceptSliceMs;
    // A negative deadline means wait without limit. With 120 ms to go and slices of 50, the waits
    // are about 50, 50 and 20 ms.
    const int64_t left = deadline < 0 ? slice : deadline - platform_monotonic_ms();
    if (left <= 0) {
      rt_dev_set_test(false);
      return;
    }
    // The wake-up is drained only when its descriptor was reported ready; left undrained it would
    // stay readable and turn the following polls into a busy loop.
    if (platform_poll_readable({s.socket, wake}, ready, std::min(left, slice)) > 0 && ready[1]) db_wait_wake_drain();
  }
}

void use(DeviceRecord* dev, const DeviceParam* params, int count, const Value*) {
  TcpState& s = rt_dev_tcp_state(dev);
  // An accepted connection that the peer closed is dropped here, before the settings are applied.
  // ACCEPT comes last, so MODE, TERM and DROPNUL hold even when it times out or raises an error.
  rt_dev_tcp_check_closed(dev);
  take_mode_and_term(s, params, count);
  if (const Value* drop = rt_dev_param_value(params, "DROPNUL", count); drop != nullptr)
    s.drop_nul = rt_dev_param_truth(drop) != 0;
  if (rt_dev_param_present(params, "ACCEPT", count) != 0) use_accept(dev, params, count);
}

// Closes the accepted connection as well as the socket of OPEN. Both fields end at -1, the mark
// for none, so a later close finds nothing to close again.
void close_device(DeviceRecord* dev, const DeviceParam*, int) {
  TcpState& s = rt_dev_tcp_state(dev);
  rt_dev_tcp_drop_data(s);
  if (s.socket >= 0) platform_socket_close(s.socket);
  s.socket = -1;
}

int get_zeof(DeviceRecord* dev) { return rt_dev_tcp_state(dev).end_of_input ? 1 : 0; }

// The one slot table for devices made by OPEN and for the principal of a JOB child; the read and
// write slots come from rt_dev_tcp_fill_io.
DeviceOps tcp_slots() {
  DeviceOps ops{};
  rt_dev_tcp_fill_io(ops);
  ops.close = close_device;
  ops.get_zeof = get_zeof;
  ops.use = use;
  rt_dev_fill_terminator_slots(ops, true);
  return ops;
}

// The socket the OPEN asks for: the adopted one (SOCKET=), a connection or a listener;
// -1 when it cannot be had.
int open_socket(std::string_view address, const DeviceParam* params, int count, bool& listening) {
  listening = false;
  if (const Value* handle = rt_dev_param_value(params, "SOCKET", count); handle != nullptr) {
    const StringStackMark mark;
    const int64_t fd = rt_var_int64(rt_var_int64_of(handle));
    // The range is checked before the number is narrowed to int, and ownership before the socket
    // is adopted. From then on the device owns the socket, and close_device closes it.
    if (fd < 0 || fd > INT32_MAX || held_by_a_device(int(fd)) || !platform_tcp_adopt(int(fd))) return -1;
    return int(fd);
  }
  const std::optional<TcpTarget> target = parse_target(address);
  if (!target) return -1;
  if (!target->listen) return connect_to(*target);
  listening = true;
  const std::string local = rt_dev_tcp_listen_address();
  const int fd = platform_tcp_listen_nonblocking(local, target->port, SOMAXCONN);
  // Another program (another instance's listener) may hold the port: the operator learns
  // which port of which address, and why.
  if (fd < 0)
    log_write_line("TCP listener on port %u of address %s could not be opened: %s.", unsigned(target->port),
                   local.c_str(), platform_error_text(errno).c_str());
  return fd;
}

DeviceRecord* open_device(const Value* name, int count) {
  const DeviceParam* params = rt_dev_param_list();
  auto state = std::make_unique<TcpState>();
  // Parameters are taken before any socket exists, so an error in them leaves no descriptor open.
  take_mode_and_term(*state, params, count);
  const std::string_view address = rt_var_string_view(name).substr(kPrefix.size());
  // Moving `state` hands over the pointer, not the object, so this reference still reaches the
  // state when the callback stores the socket in it.
  TcpState& tcp = *state;
  return rt_dev_open_record(name, std::move(state), tcp_slots(), [&] {
    tcp.socket = open_socket(address, params, count, tcp.listening);
    return tcp.socket >= 0;
  });
}

// M code sees 0 for no socket, where the state holds -1.
int64_t socket_number(int fd) { return fd < 0 ? 0 : fd; }

// The socket a peer item asks about: the TCP device's socket in use, a telnet
// device's connection; -1 for any other.
int peer_socket(const Value* name) {
  DeviceRecord* dev = rt_dev_find(name);
  if (dev == nullptr || !dev->state) return -1;
  if (auto* tcp = dynamic_cast<TcpState*>(dev->state.get()); tcp != nullptr) return tcp->in_use();
  if (const auto* tnt = dynamic_cast<const TelnetState*>(dev->state.get()); tnt != nullptr) return tnt->fd;
  return -1;
}

const Value* push_text(const std::string& text) { return rt_var_push_bytes(text.size(), text.data()); }

}  // namespace

// The cast is unchecked: the record must have a state, and it must be a TcpState. Callers starting
// from the current device test kind and state first.
TcpState& rt_dev_tcp_state(DeviceRecord* dev) { return static_cast<TcpState&>(*dev->state); }

std::string rt_dev_tcp_listen_address() {
  std::string address = "127.0.0.1";
  util_ini_value(platform_install_folder() + "kovra.ini", "TCP", "ListenAddress", address);
  return address;
}

DeviceRecord* rt_dev_tcp_open(const Value* name, int count, int64_t) {
  // The mark must outlive open_device, which keeps a view into the converted name while it opens
  // the socket.
  const StringStackMark mark;
  return open_device(rt_var_string_of(name), count);
}

DeviceRecord* rt_dev_tcp_open_principal(int fd) {
  // Adopting comes before the record is allocated, so a refused descriptor leaves no principal
  // behind.
  if (fd < 0 || !platform_tcp_adopt(fd)) return nullptr;
  DeviceRecord* dev = rt_dev_alloc_principal(kPrefix.data());
  auto state = std::make_unique<TcpState>();
  // The connection is kept as `socket`, not `data`: when the peer goes, rt_dev_tcp_peer_closed
  // raises its error without dropping the socket as it would an accepted one.
  state->socket = fd;
  dev->state = std::move(state);
  dev->ops = tcp_slots();
  rt_dev_set_principal(dev);
  return dev;
}

int rt_dev_tcp_take_data_socket(const Value* name) {
  const StringStackMark mark;
  DeviceRecord* dev = tcp_device(rt_var_string_of(name));
  if (dev == nullptr) rt_raise_kind(ek_function, kTcpModule, tl_take_not_open, name);
  // The device still owns the descriptor; it is closed in this process by rt_dev_tcp_rearm_listen,
  // which therefore belongs after the child's start.
  return std::max(rt_dev_tcp_state(dev).data, 0);
}

void rt_dev_tcp_rearm_listen(const Value* name) {
  const StringStackMark mark;
  const Value* text = rt_var_string_of(name);
  if (rt_dev_kind(text) != dk_tcp) rt_raise_kind(ek_command, kTcpModule, tl_rearm_not_tcp, name);
  // Only the accepted connection is closed; the listening socket stays open for the next ACCEPT.
  if (DeviceRecord* dev = tcp_device(text); dev != nullptr) rt_dev_tcp_drop_data(rt_dev_tcp_state(dev));
}

const Value* rt_dev_tcp_socket() {
  DeviceRecord* dev = rt_dev_current();
  if (dev->kind != dk_tcp || !dev->state) rt_raise_kind(ek_function, kTcpModule, tl_not_tcp_current);
  return rt_var_push_int64(socket_number(rt_dev_tcp_state(dev).socket));
}

const Value* rt_dev_tcp_socket_of(const Value* name) {
  DeviceRecord* dev = nullptr;
  {
    // The mark ends with this block, so the converted name is released before the result is
    // pushed; a mark over the whole function would release the result too.
    const StringStackMark mark;
    dev = tcp_device(rt_var_string_of(name));
  }
  if (dev == nullptr) rt_raise_kind(ek_function, kTcpModule, tl_not_tcp_named, name);
  return rt_var_push_int64(socket_number(rt_dev_tcp_state(dev).socket));
}

const Value* rt_dev_tcp_data_socket() {
  DeviceRecord* dev = rt_dev_current();
  if (dev->kind != dk_tcp || !dev->state) rt_raise_kind(ek_function, kTcpModule, tl_not_tcp_data);
  return rt_var_push_int64(socket_number(rt_dev_tcp_state(dev).data));
}

const Value* rt_dev_tcp_data_socket_of(const Value* name) {
  DeviceRecord* dev = nullptr;
  {
    const StringStackMark mark;
    dev = tcp_device(rt_var_string_of(name));
  }
  // Raises DEVICE for a name that is not an open TCP device, where rt_dev_tcp_socket_of raises
  // FUNCTION.
  if (dev == nullptr) rt_raise_kind(ek_device, kTcpModule, tl_not_open_data, name);
  return rt_var_push_int64(socket_number(rt_dev_tcp_state(dev).data));
}

const Value* rt_dev_tcp_peer_host(const Value* name) {
  int fd = -1;
  {
    const StringStackMark mark;
    fd = peer_socket(rt_var_string_of(name));
  }
  // A name without a socket gives an empty string, not an error, unlike the socket queries above.
  return push_text(fd < 0 ? "" : platform_tcp_peer_host(fd));
}

const Value* rt_dev_tcp_peer_address(const Value* name) {
  int fd = -1;
  {
    const StringStackMark mark;
    fd = peer_socket(rt_var_string_of(name));
  }
  return push_text(fd < 0 ? "" : platform_tcp_peer_address(fd));
}

}  // namespace kovra
