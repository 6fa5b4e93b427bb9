// Secrets at rest: values sealed with AES-256-GCM under a key kept in a file
// of its own beside the database, so that a copy of the database alone
// reveals no token or password.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vorlix::dashboard::alerts {

class SecretBox {
 public:
  static constexpr size_t kKeySize = 32;
  using Key = std::array<unsigned char, kKeySize>;

  explicit SecretBox(const Key& key) : key_(key) {}

  // The key in `path` (the data directory's "secret.key"), made with fresh
  // random bytes and mode 0600 when missing. A key file that group or others
  // may read, or that is not exactly kKeySize bytes, is refused.
  static Result<SecretBox> FromKeyFile(const std::string& path);

  // Version byte, random 96-bit nonce, ciphertext, 128-bit tag.
  Result<std::string> Seal(std::string_view plain) const;
  // Fails on a value sealed under another key, or altered in any byte.
  Result<std::string> Open(std::string_view sealed) const;

 private:
  Key key_;
};

}  // namespace vorlix::dashboard::alerts
