/*
 * Fills a Spool from a MemoryBudget that covers all, none or part of the data, then reads it back
 * and checks the budget. Bytes the budget grants stay in memory and the rest go to a temporary
 * file. Both Clear and the destructor must return what was taken.
 */
#include "common/spool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace vorlix {
namespace {

// Uses the length read so far as the next offset, so short reads are harmless. It stops at a read
// of zero bytes; an error is recorded and ends the loop with what was collected.
std::string readAll(const Spool& spool, size_t step) {
  std::string out, buffer(step, '\0');
  for (;;) {
    Result<size_t> n = spool.ReadAt(out.size(), buffer.data(), buffer.size());
    EXPECT_TRUE(n.ok()) << n.error().message();
    if (!n.ok() || *n == 0) return out;
    out.append(buffer, 0, *n);
  }
}

// The values repeat every 251 bytes, a prime, so data shifted by a power-of-two block size does
// not match by accident.
std::string pattern(size_t n, size_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

TEST(SpoolTest, KeepsWhatTheBudgetGrantsInMemoryAndTheRestInAFile) {
  struct Case {
    const char* name;
    size_t budget;
    bool spilled;
  };
  const Case cases[] = {
      {"all in memory", 1 << 20, false},
      {"nothing in memory", 0, true},
      {"split inside a block", 100000, true},
  };
  const std::string data = pattern(300000, 7);
  for (const Case& c : cases) {
    MemoryBudget budget(c.budget);
    {
      // The inner scope destroys the spool before the last budget check.
      Spool spool(budget);
      // Uneven appends, so pieces straddle the blocks and the budget's end.
      for (size_t at = 0; at < data.size(); at += 70001) {
        ASSERT_TRUE(spool.Append(std::string_view(data).substr(at, 70001)).ok()) << c.name;
      }
      EXPECT_EQ(spool.size(), data.size()) << c.name;
      EXPECT_EQ(spool.spilled(), c.spilled) << c.name;
      // With 100000 bytes of budget nothing is left; with 1048576, 748576 remain.
      EXPECT_EQ(budget.left(), c.budget - std::min(c.budget, data.size())) << c.name;
      for (size_t step : {size_t{1000}, size_t{65536}, size_t{1} << 20}) {
        EXPECT_EQ(readAll(spool, step), data) << c.name << ", reads of " << step;
      }
      char byte = 0;
      // An offset beyond the end is a successful read of zero bytes, not an error.
      Result<size_t> past = spool.ReadAt(data.size() + 5, &byte, 1);
      ASSERT_TRUE(past.ok());
      EXPECT_EQ(*past, 0u);

      spool.Clear();
      EXPECT_EQ(spool.size(), 0u);
      EXPECT_EQ(budget.left(), c.budget) << c.name;
      ASSERT_TRUE(spool.Append("again").ok());
      EXPECT_EQ(readAll(spool, 10), "again");
    }
    EXPECT_EQ(budget.left(), c.budget) << c.name << ": memory given back";
  }
}

TEST(SpoolTest, WithoutRoomForTheFileItKeepsWhatFitInMemory) {
  MemoryBudget budget(10);
  Spool spool(budget, "/nonexistent-vorlix-dir");
  // Ten of the sixteen bytes fit. The append fails for the other six, yet the ten stay readable.
  Error err = spool.Append("0123456789abcdef");
  EXPECT_EQ(err.message(),
            "open temporary file in /nonexistent-vorlix-dir: no such file or directory");
  EXPECT_EQ(spool.size(), 10u);
  EXPECT_EQ(readAll(spool, 4), "0123456789");
}

TEST(SpoolTest, TheFileLeavesNoNameInItsDirectory) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vorlix-spool-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  MemoryBudget budget(0);
  {
    Spool spool(budget, dir.string());
    ASSERT_TRUE(spool.Append("spilled").ok());
    EXPECT_TRUE(spool.spilled());
    EXPECT_TRUE(std::filesystem::is_empty(dir));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorlix
