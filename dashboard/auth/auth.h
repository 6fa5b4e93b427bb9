// Operator access to the web UI and its API: passwords kept as Argon2id
// hashes, sessions behind HttpOnly SameSite cookies, a CSRF token per session
// and a growing lock-out delay after failed logins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "dashboard/store/store.h"

namespace vorlix::dashboard::auth {

// Argon2id cost. The default is the real one; tests may pass cheaper ones.
struct HashCost {
  uint32_t time_cost = 3;          // passes
  uint32_t memory_kib = 64 * 1024;  // 64 MiB
  uint32_t parallelism = 1;
};

// Encoded Argon2id hash ("$argon2id$v=19$m=...,t=...,p=...$salt$hash") with a
// fresh random salt.
Result<std::string> HashPassword(std::string_view password);
Result<std::string> HashPassword(std::string_view password, const HashCost& cost);
// False on a mismatch or a malformed hash; compares in constant time.
bool VerifyPassword(std::string_view password, std::string_view encoded);

// A random secret of `bytes` bytes (at least 16), as lower-case hex: host
// tokens, session ids, CSRF tokens, generated passwords.
Result<std::string> NewSecret(size_t bytes = 32);

// Carried by Login's error while the account is locked; Auth::RetryAfter
// gives the time left.
extern const ErrorTag kLockedOut;
// Carried by Login's error on a wrong name or password (the same for both).
extern const ErrorTag kBadLogin;

struct LoginResult {
  std::string session_id;  // the cookie's value; only its digest is stored
  std::string csrf_token;
  // Zero: a failed Login has no result to carry it; see Auth::RetryAfter.
  std::chrono::seconds retry_after{0};
};

struct Session {
  std::string operator_name;
  std::string csrf_token;
};

struct Options {
  std::chrono::seconds session_lifetime{12 * 3600};
  int free_failures = 3;                   // failures before the first delay
  std::chrono::seconds first_delay{2};     // doubles with every further failure
  std::chrono::seconds max_delay{15 * 60};
  // Cost of the hashes this Auth makes (the stored hashes carry their own).
  HashCost hash_cost;
  // The wall clock; empty: the system clock. A seam for tests.
  std::function<std::chrono::system_clock::time_point()> clock;
};

class Auth {
 public:
  explicit Auth(store::Store& store, Options options = {});

  // When no operator exists: creates "admin" with a random password and
  // returns that password (to be printed once); otherwise nothing.
  Result<std::optional<std::string>> EnsureAdmin();

  // A wrong name and a wrong password fail alike (kBadLogin) after the same
  // work; a locked account fails with kLockedOut without checking. Logins
  // run one at a time, so parallel guesses cannot outrun the lock-out (and
  // at most one hash's memory is in use). Each attempt that is checked
  // leaves an audit entry ("login", or "login.failed").
  Result<LoginResult> Login(std::string_view name, std::string_view password,
                            std::string_view peer);
  // While the account is locked, the time left (rounded up); zero otherwise.
  // What a kLockedOut failure of Login puts in "Retry-After".
  std::chrono::seconds RetryAfter(std::string_view name);
  std::optional<Session> Check(std::string_view session_id);
  // Constant-time comparison with the session's token.
  static bool CsrfValid(const Session& session, std::string_view header_value);
  Error Logout(std::string_view session_id);
  // Also clears the lock-out and ends the operator's sessions.
  Error SetPassword(std::string_view name, std::string_view password);

  // "Set-Cookie" values.
  static constexpr std::string_view kCookieName = "vorlix_session";
  std::string SessionCookie(std::string_view session_id, bool secure) const;
  static std::string ClearedCookie(bool secure);

 private:
  store::Millis nowMillis() const;

  store::Store& store_;
  Options options_;
  struct LoginState {
    std::mutex mu;
    std::string dummy_hash;  // guarded by mu; made on the first login
  };
  std::shared_ptr<LoginState> login_ = std::make_shared<LoginState>();
};

}  // namespace vorlix::dashboard::auth
