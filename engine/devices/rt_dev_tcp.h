// The TCP device "|TCP|address:port", "|TCP|:port" or "|TCP|x" with SOCKET=h: connects
// to a server, listens on a local port and takes connections one at a time with USE's
// ACCEPT, adopts a TCP socket the process holds, and is the principal of a JOB child
// started on an accepted connection. Reads and writes use the accepted connection when
// there is one, else the socket OPEN made.
#pragma once

#include <cstdint>

#include "engine/devices/rt_dev.h"

namespace kovra {

// OPEN of a "|TCP|" name with the parameter list the interpreter filled: the new record,
// or null when the OPEN fails. The timeout is not used: a connect waits as long as the
// system takes, serving the safe point and Ctrl-C.
DeviceRecord* rt_dev_tcp_open(const Value* name, int count, int64_t timeout_ms);

// The principal "|TCP|" of a JOB child on the connection `fd`; null when `fd` is not a
// TCP stream socket (the child then takes its exit path).
DeviceRecord* rt_dev_tcp_open_principal(int fd);

// What JOB asks: the accepted connection of the open TCP device of that name (0: none);
// a name that is not an open TCP device raises FUNCTION. After the child has started,
// `rt_dev_tcp_rearm_listen` closes this process's copy and the device listens again; a
// name that is not a TCP name raises COMMAND, one not open is passed over.
int rt_dev_tcp_take_data_socket(const Value* name);
void rt_dev_tcp_rearm_listen(const Value* name);

// True while a READ waits for the principal connection's input, and once the principal
// device itself met the client's end (a READ, a USE or a WRITE found it closed): a
// client that hangs up then ends the job as the end of its input would, not in the
// middle of its work.
bool rt_dev_tcp_principal_end_expected();

// For $VIEW("DEV",...), each a new value: the socket and the accepted connection (0:
// none) of the current device or of a named one; the peer's address and host name ("":
// none, not a TCP or telnet device, or no reverse name).
const Value* rt_dev_tcp_socket();
const Value* rt_dev_tcp_socket_of(const Value* name);
const Value* rt_dev_tcp_data_socket();
const Value* rt_dev_tcp_data_socket_of(const Value* name);
const Value* rt_dev_tcp_peer_host(const Value* name);
const Value* rt_dev_tcp_peer_address(const Value* name);

}  // namespace kovra
