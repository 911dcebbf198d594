// Inside the platform layer: SIGPIPE held back while one write to a pipe runs, so that a
// pipe whose reader is gone gives EPIPE and never ends the process.
#pragma once

#include <signal.h>

namespace kovra {

// Blocks SIGPIPE for its life; one that a write raised (broke()) is taken away again
// before the old mask comes back.
class HeldBrokenPipe {
 public:
  HeldBrokenPipe();
  ~HeldBrokenPipe();
  HeldBrokenPipe(const HeldBrokenPipe&) = delete;
  HeldBrokenPipe& operator=(const HeldBrokenPipe&) = delete;
  void broke() { broke_ = true; }

 private:
  sigset_t pipe_;
  sigset_t saved_;
  bool was_pending_ = false;
  bool broke_ = false;
};

}  // namespace kovra
