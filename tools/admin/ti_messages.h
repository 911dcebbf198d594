// "/stop" and "/quit" between copies of the tray controller of one instance: each
// running copy listens on a datagram socket <run folder>/kovrati.<pid> (mode 0600) for
// the words "stop" and "quit"; a second start sends its word to every such socket.
#pragma once

#include <functional>
#include <string>

namespace kovra {

inline constexpr char kTiStopWord[] = "stop";
inline constexpr char kTiQuitWord[] = "quit";

class TiListener {
 public:
  TiListener() = default;
  TiListener(const TiListener&) = delete;
  TiListener& operator=(const TiListener&) = delete;
  ~TiListener();  // closes and removes the socket

  // Binds this process's socket in the run folder; false when it cannot.
  bool bind(const std::string& run_folder);
  // Delivers each word received until "quit" (delivered too) or until shut down.
  void serve(const std::function<void(const std::string& word)>& deliver);
  // Ends a serve() that waits, from another thread.
  void shut_down();

 private:
  int fd_ = -1;
  std::string path_;
};

// Sends the word to every kovrati.* socket of the run folder and removes the sockets that
// refuse it (copies that are gone). The number of copies reached.
int ti_send_word(const std::string& run_folder, const std::string& word);

}  // namespace kovra
