// Large transient data (command output, the bodies made from it) kept in
// memory only up to a budget shared by everyone who spools, the rest in an
// unlinked temporary file, so many large outputs at once cost disk, not
// memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

namespace vorlix {

// Bytes of memory shared among spools. Thread-safe.
class MemoryBudget {
 public:
  explicit MemoryBudget(size_t bytes) : left_(bytes) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes up to `want` bytes; returns how many were granted.
  size_t Take(size_t want);
  void Give(size_t bytes) { left_.fetch_add(bytes, std::memory_order_relaxed); }
  size_t left() const { return left_.load(std::memory_order_relaxed); }

 private:
  std::atomic<size_t> left_;
};

// Bytes appended in order and read back at any offset, any number of times.
// The first ones sit in memory while the budget grants it; once one byte has
// gone to the file, every later one follows it there. One owner; not
// thread-safe. The memory goes back to the budget on Clear and destruction.
class Spool {
 public:
  // The temporary file is made in `dir` when first needed: $TMPDIR or /tmp
  // when empty.
  explicit Spool(MemoryBudget& budget, std::string dir = "");
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Appends `data`. On a failure (no temporary file, disk full) a prefix of
  // it may have been kept: size() tells how much.
  Error Append(std::string_view data);
  uint64_t size() const { return memory_size_ + file_size_; }
  bool spilled() const { return file_.valid(); }

  // Copies up to `capacity` bytes from offset `at`; 0 at or past the end.
  Result<size_t> ReadAt(uint64_t at, char* buffer, size_t capacity) const;

  // Empty again, memory returned, file dropped.
  void Clear();

 private:
  Error openFile();
  Error appendToFile(std::string_view data);

  MemoryBudget& budget_;
  std::string dir_;
  std::vector<std::vector<char>> blocks_;  // each but the last holds exactly 64 KiB
  uint64_t memory_size_ = 0;
  UniqueFd file_;
  uint64_t file_size_ = 0;
};

}  // namespace vorlix
