// Helpers shared by the metrics tests.
#pragma once

#include <stdlib.h>

#include <optional>
#include <ostream>
#include <string>

#include "metrics/memory.h"

namespace vorlix::monitoring {

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // A null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) saved_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(saved_ ? saved_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const char* value) {
    if (value) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

inline std::string fixture(const std::string& name) {
  return std::string(VORLIX_PROCFS_FIXTURES) + "/" + name;
}

inline void PrintTo(const Usage& u, std::ostream* os) {
  *os << "{total " << u.total << ", used " << u.used << "}";
}
inline void PrintTo(const MemoryUsage& m, std::ostream* os) {
  *os << "{total " << m.total << ", used " << m.used << ", \"" << m.method << "\"}";
}

}  // namespace vorlix::monitoring
