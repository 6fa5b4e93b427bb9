#include "common/log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "common/sigpipe_block.h"

namespace vorlix::log {
namespace {

constexpr std::string_view kMask = "[REDACTED]";
constexpr size_t kMinSecretSize = 4;

struct State {
  std::mutex mu;  // guards sink and secrets, and keeps lines whole
  Sink sink;
  std::vector<std::string> secrets;
};

// Never destroyed: other threads may still log while the process exits.
State& GetState() {
  static State* const state = new State();
  return *state;
}

// True while this thread runs the sink (and so holds the mutex): a sink that
// logs must not deadlock.
thread_local bool in_sink = false;

// Merges the spans of all matches before replacing, so overlapping or nested
// secrets leak no fragment.
std::string Redact(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::pair<size_t, size_t>> spans;  // [begin, end)
  for (const std::string& secret : secrets) {
    for (size_t pos = text.find(secret); pos != std::string_view::npos;
         pos = text.find(secret, pos + 1)) {
      spans.emplace_back(pos, pos + secret.size());
    }
  }
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (size_t i = 0; i < spans.size();) {
    const size_t begin = spans[i].first;
    size_t end = spans[i].second;
    for (++i; i < spans.size() && spans[i].first <= end; ++i) end = std::max(end, spans[i].second);
    out.append(text.substr(done, begin - done)).append(kMask);
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

// A line that cannot be written is dropped: a reader of our output that
// went away (a closed pipe or terminal) must not end the process.
void WriteStderr(std::string_view data) {
  const int saved_errno = errno;  // logging must not disturb the caller's errno
  SigpipeBlock sigpipe;
  while (!data.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) sigpipe.Raised();
    if (n <= 0) break;
    data.remove_prefix(static_cast<size_t>(n));
  }
  errno = saved_errno;
}

std::string TimePrefix() {
  const time_t now = ::time(nullptr);
  struct tm local = {};
  localtime_r(&now, &local);
  char buf[64];
  const int n =
      std::snprintf(buf, sizeof(buf), "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return std::string(buf, n > 0 ? std::min<size_t>(n, sizeof(buf) - 1) : 0);
}

}  // namespace

void Write(std::string_view message) {
  std::string line = TimePrefix();
  State& state = GetState();
  std::unique_lock<std::mutex> lock(state.mu, std::defer_lock);
  if (!in_sink) lock.lock();
  // Only the message is redacted: the date cannot hold a secret.
  line += Redact(message, state.secrets);
  if (message.empty() || message.back() != '\n') line += '\n';
  if (!state.sink || in_sink) {
    WriteStderr(line);
    return;
  }
  in_sink = true;
  try {
    state.sink(line);
  } catch (...) {
    // A failing sink loses the line; it must not take the caller down.
  }
  in_sink = false;
}

std::string JoinOperandsV(std::span<const FormatArg> operands) {
  std::string out;
  for (size_t i = 0; i < operands.size(); ++i) {
    if (i > 0) out += ' ';
    out += ValueText(operands[i]);
  }
  return out;
}

void AddSecret(std::string secret) {
  if (secret.size() < kMinSecretSize) return;
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mu);
  for (const std::string& known : state.secrets) {
    if (known == secret) return;
  }
  state.secrets.push_back(std::move(secret));
}

void SetSink(Sink sink) {
  State& state = GetState();
  Sink old;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    old = std::exchange(state.sink, std::move(sink));
  }
  // `old` is destroyed here, outside the lock, in case its captures log.
}

}  // namespace vorlix::log
