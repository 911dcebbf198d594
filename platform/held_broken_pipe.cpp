/*
 * Works on the calling thread's signal mask, so construction, the write and destruction must
 * happen on one thread.
 */
#include "platform/held_broken_pipe.h"

#include <cerrno>
#include <ctime>

namespace kovra {

HeldBrokenPipe::HeldBrokenPipe() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
}

HeldBrokenPipe::~HeldBrokenPipe() {
  // A SIGPIPE already pending before construction is left pending.
  if (broke_ && !was_pending_) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace kovra
