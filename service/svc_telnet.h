// The service's telnet listener: one engine process ("kovra -tnt <fd>") per accepted
// TCP connection, the connection handed to it as descriptor 3.
#pragma once

#include <cstdint>

namespace kovra {

// Starts the listener thread on `Address` of section Telnet of kovra.ini (default
// 127.0.0.1) and `port`. Without a TNT line in section Login (sessions would start
// without a login) it logs why and starts nothing. Failures to listen are logged by the
// thread, which then ends; the instance runs on without telnet. Nothing when the
// listener runs.
void svc_telnet_start(uint16_t port);

// Closes the listening socket and ends the thread (within about 250 ms). Reaps the
// sessions that have ended; those still running are left to the engine stop.
void svc_telnet_stop();

}  // namespace kovra
