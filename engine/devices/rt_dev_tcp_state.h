// The TCP device's record state and the operations its modules share.
#pragma once

#include <cstdint>
#include <string>

#include "engine/devices/rt_dev.h"

namespace kovra {

inline constexpr const char* kTcpModule = "rt_dev_tcp";

struct TcpState : DeviceKindState {
  std::string term;          // binary mode's terminator pattern; empty: none
  bool read = true;
  bool write = true;
  bool text = false;
  bool drop_nul = false;     // USE's DROPNUL: writes leave out the byte 0x00
  bool listening = false;    // `socket` listens: only ACCEPT's connection reads and writes
  bool end_of_input = false; // a receive failed; cleared by ACCEPT; $ZEOF
  int socket = -1;           // connected, listening or adopted; -1: none
  int data = -1;             // the connection of the last ACCEPT; -1: none
  // The socket reads and writes use; -1 when there is none.
  int in_use() const { return data >= 0 ? data : listening ? -1 : socket; }
};

TcpState& rt_dev_tcp_state(DeviceRecord* dev);

// Section TCP's ListenAddress, read at each call: where "|TCP|:port" listens; the
// loopback address 127.0.0.1 by default.
std::string rt_dev_tcp_listen_address();

// Waits for `fd` in slices that serve the safe point and Ctrl-C, up to the monotonic
// `deadline_ms` (negative: none).
enum class TcpWaited { ready, closed, timeout };
TcpWaited rt_dev_tcp_wait(int fd, bool for_write, int64_t deadline_ms);

// The peer of the socket in use has closed it: an accepted connection is closed and
// dropped, and DEVICE recorded without being raised (true); a connected or adopted
// socket raises DEVICE.
bool rt_dev_tcp_peer_closed(DeviceRecord* dev);
// The close check of USE: the peer gone and no byte waiting, as above.
void rt_dev_tcp_check_closed(DeviceRecord* dev);
// Closes and forgets the accepted connection, if any.
void rt_dev_tcp_drop_data(TcpState& s);

// The read and write slots.
void rt_dev_tcp_fill_io(DeviceOps& ops);

}  // namespace kovra
