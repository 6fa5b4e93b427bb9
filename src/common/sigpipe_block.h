// Writes to a pipe or socket whose reader is gone raise SIGPIPE, which by
// default ends the process. Inside a host process we may not change its
// disposition, so the signal is blocked on the writing thread instead, and
// one that our write raised is taken back before the old mask returns.
#pragma once

#include <signal.h>

namespace vorlix {

class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  // Call when a write under the block failed with EPIPE.
  void Raised() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool raised_ = false;
};

}  // namespace vorlix
