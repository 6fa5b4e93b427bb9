#include "common/sigpipe_block.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace vorlix {

SigpipeBlock::SigpipeBlock() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
}

SigpipeBlock::~SigpipeBlock() {
  // A SIGPIPE that was blocked and pending before us is the caller's.
  if (raised_ && sigismember(&old_, SIGPIPE) != 1) {
    const int saved_errno = errno;
    timespec now{0, 0};
    (void)::sigtimedwait(&pipe_, nullptr, &now);
    errno = saved_errno;
  }
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace vorlix
