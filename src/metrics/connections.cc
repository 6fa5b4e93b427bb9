#include "metrics/connections.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/format.h"
#include "common/unique_fd.h"
#include "common/text.h"
#include "metrics/sock_diag.h"

namespace vorlix::monitoring {
namespace {

// Enough for a busy host's table in a few reads.
constexpr size_t kReadChunk = size_t{256} << 10;

std::string netDirectory(const std::string& root) {
  std::string dir = root;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir != "/") dir += '/';
  return dir + "net";
}

// The agent's own /proc, whose tables show the namespace a dump sees.
bool isOwnProc(const std::string& root) {
  std::string normal = std::filesystem::path(root).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal == "/proc";
}

}  // namespace

std::string procRoot(const Config& config) {
  return config.HostProc.empty() ? std::string("/proc") : config.HostProc;
}

ConnectionCounts ConnectionsCount(const Config& config) {
  const std::string root = procRoot(config);
  if (!isOwnProc(root)) return procNetConnectionsCount(root);
  return connectionsCountWithProcFallback(root, sysStatsConnectionsCount);
}

ConnectionCounts connectionsCountWithProcFallback(const std::string& root,
                                                  const ConnectionsFunc& primary) {
  ConnectionCounts fast = primary();
  if (!fast.err) return fast;
  ConnectionCounts slow = procNetConnectionsCount(root);
  if (!slow.err) return slow;
  return {0, 0,
          Errorf("%s fast path failed: %w; proc net fallback failed: %v", kSockDiagSourceName,
                 fast.err, slow.err)};
}

ConnectionCounts procNetConnectionsCount(const std::string& root) {
  Result<int64_t> tcp = countProcNetFiles(root, {"tcp", "tcp6"});
  if (!tcp.ok()) return {0, 0, tcp.error()};
  Result<int64_t> udp = countProcNetFiles(root, {"udp", "udp6"});
  if (!udp.ok()) return {0, 0, udp.error()};
  return {*tcp, *udp, Error()};
}

Result<int64_t> countProcNetFiles(const std::string& root, const std::vector<std::string>& names) {
  const std::string dir = netDirectory(root);
  int64_t total = 0;
  bool found = false;
  for (const std::string& name : names) {
    LineCount count = countProcNetFile(dir + "/" + name);
    if (count.err) {
      if (count.err.errnum() == ENOENT) continue;
      return count.err;
    }
    found = true;
    total += count.lines;
  }
  if (!found) return Errorf("no proc net files found under %s", dir);
  return total;
}

LineCount countProcNetFile(const std::string& path) {
  LineCount result;
  // Non-blocking so that a FIFO in place of a table cannot stall a report.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    result.err = Error::FromErrno(errno, "open " + path);
    return result;
  }
  // Room behind the chunk for the start of a multi-byte character carried
  // over from the previous read.
  std::unique_ptr<char[]> buffer(new char[kReadChunk + 4]);
  char* const data = buffer.get();
  // Where the scan is: inside the header, in a line with nothing but white
  // space so far (or at a line start), or in a line already counted.
  enum { kHeader, kBlank, kCounted } state = kHeader;
  size_t carried = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), data + carried, kReadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.err = Error::FromErrno(errno, "read " + path);
      return result;
    }
    if (n == 0) {
      // A cut-off multi-byte sequence is not white space.
      if (carried > 0) ++result.lines;
      return result;
    }
    const size_t end = carried + static_cast<size_t>(n);
    carried = 0;
    size_t pos = 0;
    while (pos < end) {
      if (state != kBlank) {
        const void* eol = std::memchr(data + pos, '\n', end - pos);
        if (eol == nullptr) break;
        pos = static_cast<size_t>(static_cast<const char*>(eol) - data) + 1;
        state = kBlank;
        continue;
      }
      unsigned char c = static_cast<unsigned char>(data[pos]);
      if (IsAsciiSpace(c)) {  // '\n' included: the next line starts blank too
        ++pos;
        continue;
      }
      size_t space = c < 0x80 ? 0 : LeadingUnicodeSpaceLength(std::string_view(data + pos, end - pos));
      if (space == kIncompleteSpace) {
        carried = end - pos;
        std::memmove(data, data + pos, carried);
        break;
      }
      if (space == 0) {
        ++result.lines;
        state = kCounted;
        continue;
      }
      pos += space;
    }
  }
}

}  // namespace vorlix::monitoring
