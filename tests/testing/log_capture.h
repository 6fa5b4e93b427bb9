// Captures the logger's lines for the life of the object.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace vorlix::testing {

// The destructor sets an empty sink and does not put back an earlier one, so captures should not
// overlap.
class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSink({}); }

  // Messages without the date prefix and the final newline.
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      std::string_view text = line;
      // sizeof counts the literal's terminating null, hence the - 1: the prefix is 20 characters.
      // Shorter lines are kept whole.
      constexpr size_t kPrefix = sizeof("2006/01/02 15:04:05 ") - 1;
      if (text.size() >= kPrefix) text.remove_prefix(kPrefix);
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      out.emplace_back(text);
    }
    return out;
  }

  // Matches a whole message, not a part of one. The lock is taken inside messages(); taking it
  // here too would deadlock, as std::mutex is not recursive.
  bool contains(std::string_view message) const {
    for (const std::string& m : messages()) {
      if (m == message) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vorlix::testing
