#include "service/svc_telnet.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/base/db_util_ini.h"
#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/tcp_socket.h"
#include "platform/unix_socket.h"
#include "service/svc_log.h"
#include "service/svc_state.h"

namespace kovra {

namespace {

constexpr char kDefaultAddress[] = "127.0.0.1";
constexpr int kSessionFd = 3;                  // the connection's descriptor in the engine
constexpr int64_t kAcceptSliceMs = 200;        // how soon the listener sees a stop
constexpr int64_t kFailedAcceptPauseMs = 100;  // a failing accept (no descriptors) must not spin

struct Telnet {
  std::thread thread;
  std::atomic<bool> stop{false};
  std::vector<pid_t> sessions;  // engines started and not yet reaped; the thread's, then the stop's
};

Telnet& telnet() {
  static Telnet t;
  return t;
}

bool stopping() { return telnet().stop.load() || svc_stop_signal().raised(); }

std::string kovra_ini() { return platform_install_folder() + "kovra.ini"; }

std::string listen_address() {
  std::string address;
  if (!util_ini_value(kovra_ini(), "Telnet", "Address", address) || address.empty()) address = kDefaultAddress;
  return address;
}

// A telnet session runs M code as the instance's owner: the TNT line of section Login
// (spaces alone count as none) is what checks who connects.
bool has_login_line() {
  std::string line;
  return util_ini_value(kovra_ini(), "Login", "TNT", line) && line.find_first_not_of(' ') != std::string::npos;
}

void reap_ended(std::vector<pid_t>& sessions) {
  std::erase_if(sessions, [](pid_t pid) { return platform_reap_child(pid).exited; });
}

// The engine gets the connection as its descriptor 3; our copy closes either way.
void start_session(int connection, uint16_t port, std::vector<pid_t>& sessions) {
  const pid_t pid = svc_spawn("kovra", {"-tnt", std::to_string(kSessionFd)}, {{connection, kSessionFd}});
  platform_socket_close(connection);
  if (pid < 0) {
    svc_log("Failed to create telnet process in internal TCP/IP server on port %d", int(port));
    return;
  }
  sessions.push_back(pid);
}

struct Listener {
  int fd = -1;
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { platform_socket_close(fd); }
};

// Listens until the stop; false when it could not listen (logged).
bool serve(const std::string& address, uint16_t port) {
  Listener listener;
  const TcpListenResult result = platform_tcp_listen(address, port, SOMAXCONN, listener.fd);
  const std::string reason =
      result == TcpListenResult::bad_address ? std::string("not a numeric IP address") : platform_error_text(errno);
  if (result == TcpListenResult::bad_address) {
    svc_log("Address %s of section Telnet is not a numeric IP address.", address.c_str());
  }
  if (result == TcpListenResult::bad_address || result == TcpListenResult::bind_failed) {
    svc_log("Failed to bind socket in internal TCP/IP server on port %d, address %s: %s", int(port),
            address.c_str(), reason.c_str());
    return false;
  }
  if (result == TcpListenResult::listen_failed) {
    svc_log("Failed to listen socket in internal TCP/IP server on port %d, address %s: %s", int(port),
            address.c_str(), reason.c_str());
    return false;
  }
  svc_log("Start telnet service: success.");
  std::vector<pid_t>& sessions = telnet().sessions;
  while (!stopping()) {
    int connection = -1;
    const TcpAccept accepted = platform_tcp_accept(listener.fd, kAcceptSliceMs, connection);
    if (accepted == TcpAccept::accepted) {
      start_session(connection, port, sessions);
    } else if (accepted == TcpAccept::failed) {
      svc_log("Failed to accept socket in internal TCP/IP server on port %d", int(port));
      svc_stop_signal().wait_for(kFailedAcceptPauseMs);
    }
    reap_ended(sessions);
  }
  return true;
}

void listener_thread(uint16_t port) {
  if (!serve(listen_address(), port)) svc_log("Failed to start telnet server.");
}

}  // namespace

void svc_telnet_start(uint16_t port) {
  Telnet& t = telnet();
  if (t.thread.joinable()) return;
  if (!has_login_line()) {
    svc_log(
        "Telnet listener not started: section Login of kovra.ini has no TNT line, and without a login every "
        "telnet client would get an M session as the instance's owner.");
    return;
  }
  t.stop.store(false);
  t.thread = std::thread(listener_thread, port);
}

void svc_telnet_stop() {
  Telnet& t = telnet();
  if (!t.thread.joinable()) return;
  t.stop.store(true);
  t.thread.join();
  reap_ended(t.sessions);
}

}  // namespace kovra
