// The service program kvrsvc: its command line and the foreground run of an instance.
//   kvrsvc                     runs the instance until SIGTERM or SIGINT (systemd, a terminal, a test)
//   kvrsvc /start | /stop      starts it detached and waits until it runs; stops it and waits
//   kvrsvc /status             says whether it runs (exit 0) or not (exit 3)
//   kvrsvc /install | /uninstall [/silent]   the systemd unit of the instance
#pragma once

namespace kovra {

// The program's exit code: 0 on success, 1 on failure (an instance of this name that
// another installation folder runs included: told with that folder), 2 for an unknown
// switch (the usage is shown), 3 for /status of an instance that is not running.
int svc_main(int argc, char** argv);

}  // namespace kovra
