/*
 * Stores a growing byte sequence in two stretches: 64 KiB memory blocks paid for from a shared
 * MemoryBudget, then a nameless temporary file. Append fills the blocks with what the budget
 * grants and sends the remainder through appendToFile, which opens the file on first use; from
 * then on the blocks stay as they are until Clear. ReadAt maps an offset to one stretch or the
 * other, with file byte 0 sitting at logical offset memory_size_.
 */
#include "common/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vorlix {
namespace {

constexpr size_t kBlock = 64 * 1024;

std::string tempDir(std::string dir) {
  if (!dir.empty()) return dir;
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

}  // namespace

// A failed exchange reloads `left`, so the grant is worked out afresh on every turn and the
// counter can't drop below zero. With 100 left, a request for 150 gets 100.
size_t MemoryBudget::Take(size_t want) {
  size_t left = left_.load(std::memory_order_relaxed);
  for (;;) {
    const size_t grant = std::min(want, left);
    if (grant == 0) return 0;
    if (left_.compare_exchange_weak(left, left - grant, std::memory_order_relaxed)) return grant;
  }
}

Spool::Spool(MemoryBudget& budget, std::string dir) : budget_(budget), dir_(std::move(dir)) {}

Spool::~Spool() { Clear(); }

void Spool::Clear() {
  budget_.Give(memory_size_);
  memory_size_ = 0;
  std::vector<std::vector<char>>().swap(blocks_);
  file_.reset();
  file_size_ = 0;
}

Error Spool::Append(std::string_view data) {
  if (!file_.valid()) {
    const size_t granted = budget_.Take(data.size());
    std::string_view kept = data.substr(0, granted);
    while (!kept.empty()) {
      if (blocks_.empty() || blocks_.back().size() == kBlock) blocks_.emplace_back();
      std::vector<char>& block = blocks_.back();
      const size_t n = std::min(kept.size(), kBlock - block.size());
      // Grown by hand: the library's own growth would overshoot the block.
      if (block.capacity() < block.size() + n) {
        // Capacity doubles from 256 bytes up to the block size: 300 bytes reserve 300, 10 more
        // reserve 600, and from 40000 it goes to 65536 rather than 80000.
        block.reserve(
            std::min(kBlock, std::max({block.size() + n, 2 * block.capacity(), size_t{256}})));
      }
      block.insert(block.end(), kept.begin(), kept.begin() + static_cast<ptrdiff_t>(n));
      kept.remove_prefix(n);
    }
    memory_size_ += granted;
    data.remove_prefix(granted);
  }
  if (data.empty()) return Error();
  return appendToFile(data);
}

Error Spool::openFile() {
  const std::string dir = tempDir(dir_);
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, gone at once.
    std::string path = dir + "/.vorlix-spool-XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
  }
  if (fd < 0) return Error::FromErrno(errno, "open temporary file in " + dir);
  file_.reset(fd);
  return Error();
}

Error Spool::appendToFile(std::string_view data) {
  if (!file_.valid()) VORLIX_RETURN_IF_ERROR(openFile());
  while (!data.empty()) {
    ssize_t n = ::write(file_.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::FromErrno(n < 0 ? errno : ENOSPC, "write temporary file");
    file_size_ += static_cast<uint64_t>(n);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Result<size_t> Spool::ReadAt(uint64_t at, char* buffer, size_t capacity) const {
  if (at >= size() || capacity == 0) return size_t{0};
  if (at < memory_size_) {
    // Offset 70000 is byte 4464 of block 1. A read stops at the end of its block, so a short count
    // is no sign of the end; callers go on until they get 0.
    const std::vector<char>& block = blocks_[at / kBlock];
    const size_t from = at % kBlock;
    const size_t n = std::min(capacity, block.size() - from);
    std::memcpy(buffer, block.data() + from, n);
    return n;
  }
  const uint64_t in_file = at - memory_size_;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(capacity, file_size_ - in_file));
  for (;;) {
    // pread leaves the descriptor's position alone, which write relies on to append at the end.
    ssize_t n = ::pread(file_.get(), buffer, want, static_cast<off_t>(in_file));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "read temporary file");
    if (n == 0) return Error::New("read temporary file: unexpected end");
    return static_cast<size_t>(n);
  }
}

}  // namespace vorlix
