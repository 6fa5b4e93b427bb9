#include "common/log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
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
  std::atomic<size_t> longest_secret{0};  // written under mu
};

// Never destroyed: other threads may still log while the process exits.
State& GetState() {
  static State* const state = new State();
  return *state;
}

// True while this thread runs the sink (and so holds the mutex): a sink that
// logs must not deadlock.
thread_local bool in_sink = false;

using Span = std::pair<size_t, size_t>;  // [begin, end)

// Where secrets occur in `text`, for those that begin before `before`.
void findSecrets(std::string_view text, size_t before, const std::vector<std::string>& secrets,
                 std::vector<Span>& spans) {
  for (const std::string& secret : secrets) {
    for (size_t pos = text.find(secret); pos != std::string_view::npos && pos < before;
         pos = text.find(secret, pos + 1)) {
      spans.emplace_back(pos, pos + secret.size());
    }
  }
}

// Appends the first `keep` bytes of `text` with every span masked; the
// spans are merged first, so overlapping or nested secrets leak no
// fragment, and one that runs past `keep` is masked whole. Returns how much
// of `text` the appended part stands for.
size_t appendMasked(std::string& out, std::string_view text, size_t keep,
                    std::vector<Span>& spans) {
  std::sort(spans.begin(), spans.end());
  size_t done = 0;
  for (size_t i = 0; i < spans.size() && spans[i].first < keep;) {
    const size_t begin = std::max(spans[i].first, done);
    size_t end = spans[i].second;
    for (++i; i < spans.size() && spans[i].first <= end; ++i) end = std::max(end, spans[i].second);
    out.append(text.substr(done, begin - done)).append(kMask);
    done = end;
  }
  if (done < keep) {
    out.append(text.substr(done, keep - done));
    done = keep;
  }
  return done;
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The largest cut at or before `pos` that splits no UTF-8 sequence.
size_t runeBoundary(std::string_view text, size_t pos) {
  if (pos >= text.size()) {
    // The text may itself end inside a sequence when its writer cut it.
    pos = text.size();
    size_t lead = pos;
    while (lead > 0 && pos - lead < 3 && isContinuation(text[lead - 1])) --lead;
    if (lead == 0) return pos;
    const auto b = static_cast<unsigned char>(text[lead - 1]);
    const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return pos - (lead - 1) < need ? lead - 1 : pos;
  }
  for (int i = 0; i < 3 && pos > 0 && isContinuation(text[pos]); ++i) --pos;
  return pos;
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

// `dropped` bytes of the message were cut before it came here; `at_end`
// when they were cut from its end, where a secret may now stand cut short.
void writeLine(std::string_view message, size_t dropped, bool at_end) {
  std::string line = TimePrefix();
  State& state = GetState();
  std::unique_lock<std::mutex> lock(state.mu, std::defer_lock);
  if (!in_sink) lock.lock();
  const bool cut = message.size() > kMaxMessageBytes || dropped > 0;
  const size_t keep = cut ? runeBoundary(message, kMaxMessageBytes) : message.size();
  // Only the message is redacted: the date cannot hold a secret. A secret
  // that begins in the kept part is found whole, even past the cut.
  std::vector<Span> spans;
  const size_t longest = state.longest_secret.load();
  findSecrets(message.substr(0, keep + longest), keep, state.secrets, spans);
  if (at_end && dropped > 0) {
    for (const std::string& secret : state.secrets) {
      for (size_t p = message.size() - std::min(message.size(), secret.size() - 1);
           p < std::min(keep, message.size()); ++p) {
        if (secret.starts_with(message.substr(p))) {
          spans.emplace_back(p, message.size());
          break;
        }
      }
    }
  }
  const size_t shown = appendMasked(line, message, keep, spans);
  if (cut) {
    dropped += message.size() - shown;
    if (dropped > 0) line += " ... [" + std::to_string(dropped) + " bytes not logged]";
    line += '\n';
  } else if (message.empty() || message.back() != '\n') {
    line += '\n';
  }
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

// Arguments with long texts and error messages cut down to what a line can
// show, plus enough past it that the line's own cut still finds whole
// secrets; the cut is not visible in the line, only in its count.
class CappedArgs {
 public:
  explicit CappedArgs(std::span<const FormatArg> args) : args_(args) {
    // Generous, so that a secret added meanwhile is still found whole.
    const size_t cap =
        std::max(2 * kMaxMessageBytes, kMaxMessageBytes + GetState().longest_secret.load() + 4);
    auto tooLong = [cap](const FormatArg& arg) {
      if (arg.kind() == FormatArg::Kind::kText) return arg.text().size() > cap;
      return arg.kind() == FormatArg::Kind::kError && arg.error().message().size() > cap;
    };
    if (std::none_of(args.begin(), args.end(), tooLong)) return;
    errors_.reserve(args.size());  // FormatArg keeps a pointer to its error
    for (const FormatArg& arg : args) {
      if (!tooLong(arg)) {
        capped_.push_back(arg);
      } else if (arg.kind() == FormatArg::Kind::kText) {
        capped_.emplace_back(arg.text().substr(0, cap));
        cut_ += arg.text().size() - cap;
      } else {
        const std::string& text = arg.error().message();
        errors_.push_back(Error::New(text.substr(0, cap)));
        capped_.emplace_back(errors_.back());
        cut_ += text.size() - cap;
      }
    }
    args_ = capped_;
  }
  CappedArgs(const CappedArgs&) = delete;  // args_ may point into capped_
  CappedArgs& operator=(const CappedArgs&) = delete;

  std::span<const FormatArg> args() const { return args_; }
  size_t cut() const { return cut_; }

 private:
  std::span<const FormatArg> args_;
  std::vector<FormatArg> capped_;
  std::vector<Error> errors_;
  size_t cut_ = 0;
};

}  // namespace

void Write(std::string_view message, size_t cut_before) { writeLine(message, cut_before, true); }

void PrintfV(std::string_view format, std::span<const FormatArg> args) {
  CappedArgs capped(args);
  writeLine(FormatV(format, capped.args()), capped.cut(), false);
}

void PrintlnV(std::span<const FormatArg> operands) {
  CappedArgs capped(operands);
  writeLine(JoinOperandsV(capped.args()), capped.cut(), false);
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
  state.longest_secret.store(std::max(state.longest_secret.load(), secret.size()));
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
