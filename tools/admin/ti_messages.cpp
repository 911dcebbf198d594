/*
 * Passes short words between processes through datagram sockets in a run folder. A listener binds
 * a socket named after its process id and serves until "quit", an empty or failed receive, or a
 * shutdown from another thread. A sender finds the sockets by their name prefix.
 */
#include "tools/admin/ti_messages.h"

#include <vector>

#include "platform/folders.h"
#include "platform/process.h"
#include "platform/unix_socket.h"

namespace kovra {

namespace {
constexpr char kSocketPrefix[] = "kovrati.";
}  // namespace

TiListener::~TiListener() {
  if (fd_ >= 0) platform_socket_close(fd_);
  if (!path_.empty()) platform_socket_remove(path_);
}

bool TiListener::bind(const std::string& run_folder) {
  path_ = run_folder + "/" + kSocketPrefix + std::to_string(platform_process_id());
  fd_ = platform_dgram_bind(path_);
  // The destructor removes whatever path_ names, so a failed bind must not leave a name behind.
  if (fd_ < 0) path_.clear();
  return fd_ >= 0;
}

void TiListener::serve(const std::function<void(const std::string& word)>& deliver) {
  char buffer[64];
  for (;;) {
    const ssize_t n = platform_dgram_recv(fd_, buffer, sizeof buffer);
    if (n <= 0) return;
    const std::string word(buffer, size_t(n));
    deliver(word);
    if (word == kTiQuitWord) return;
  }
}

void TiListener::shut_down() {
  if (fd_ >= 0) platform_socket_shutdown(fd_);
}

int ti_send_word(const std::string& run_folder, const std::string& word) {
  std::vector<std::string> names;
  int error = 0;
  if (!platform_folder_sockets(run_folder, names, error)) return 0;
  int reached = 0;
  for (const std::string& name : names) {
    // Other sockets in the run folder are neither sent to nor removed.
    if (!name.starts_with(kSocketPrefix)) continue;
    const std::string path = run_folder + "/" + name;
    if (platform_dgram_send_to(path, word.data(), word.size()))
      ++reached;
    else
      platform_socket_remove(path);
  }
  return reached;
}

}  // namespace kovra
