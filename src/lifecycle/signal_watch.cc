#include "lifecycle/signal_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace vorlix::lifecycle {
namespace {

// Only async-signal-safe state is touched from the handler: lock-free atomics
// and write(2).
std::atomic<int> g_pipe_write_fd{-1};
std::atomic<int> g_handlers_running{0};
std::mutex g_active_mu;
bool g_active = false;  // guarded by g_active_mu

constexpr char kSignalByte = 's';
constexpr char kQuitByte = 'q';

void onSignal(int) {
  g_handlers_running.fetch_add(1);
  int saved_errno = errno;
  int fd = g_pipe_write_fd.load();
  if (fd >= 0) {
    char byte = kSignalByte;
    // A full pipe already holds a wake-up; losing this byte loses nothing.
    [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
  }
  errno = saved_errno;
  g_handlers_running.fetch_sub(1);
}

}  // namespace

Result<std::unique_ptr<SignalWatch>> SignalWatch::Start(std::vector<int> signals) {
  static_assert(std::atomic<int>::is_always_lock_free);
  std::unique_ptr<SignalWatch> watch(new SignalWatch());
  {
    std::lock_guard<std::mutex> lock(g_active_mu);
    if (g_active) return Error::New("signal watch already active");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Error::FromErrno(errno, "pipe2");
    watch->read_fd_ = fds[0];
    watch->write_fd_ = fds[1];
    g_pipe_write_fd.store(fds[1]);

    struct sigaction action {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signo : signals) {
      struct sigaction old {};
      if (sigaction(signo, &action, &old) != 0) {
        const char* name = sigabbrev_np(signo);
        Error err = Error::FromErrno(errno, std::string("sigaction SIG") + (name ? name : "?"));
        watch->restoreActionsLocked();
        g_pipe_write_fd.store(-1);
        close(fds[0]);
        close(fds[1]);
        watch->read_fd_ = watch->write_fd_ = -1;  // nothing left for Stop to undo
        return err;
      }
      watch->signals_.push_back(signo);
      watch->old_actions_.push_back(old);
    }
    g_active = true;
  }
  watch->reader_ = std::thread([w = watch.get()] { w->readLoop(); });
  return watch;
}

void SignalWatch::restoreActionsLocked() {
  for (size_t i = signals_.size(); i-- > 0;) sigaction(signals_[i], &old_actions_[i], nullptr);
}

SignalWatch::~SignalWatch() { Stop(); }

void SignalWatch::readLoop() {
  for (;;) {
    struct pollfd pfd {read_fd_, POLLIN, 0};
    int ready = poll(&pfd, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return;
    char bytes[64];
    ssize_t n = read(read_fd_, bytes, sizeof bytes);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (bytes[i] == kQuitByte) return;
      done_.Close();
    }
  }
}

void SignalWatch::Stop() {
  stop_once_.Do([this] {
    done_.Close();
    if (read_fd_ < 0) return;
    {
      std::lock_guard<std::mutex> lock(g_active_mu);
      restoreActionsLocked();
      g_pipe_write_fd.store(-1);
      // A handler that started before the restore may still hold the old
      // descriptor; it must finish before the descriptor is closed.
      while (g_handlers_running.load() != 0) std::this_thread::yield();
      g_active = false;
    }
    char quit = kQuitByte;
    // The reader drains the pipe, so a full pipe frees up soon.
    while (write(write_fd_, &quit, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
      std::this_thread::yield();
    }
    if (reader_.joinable()) reader_.join();
    close(read_fd_);
    close(write_fd_);
  });
}

}  // namespace vorlix::lifecycle
