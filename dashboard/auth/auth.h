// Operator access to the web UI and its API: passwords kept as Argon2id
// hashes, sessions behind HttpOnly SameSite cookies, a CSRF token per session
// and a growing lock-out delay after failed logins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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

// Carried by Login's error while the account or the client's address is
// locked; Auth::RetryAfter gives the time left.
extern const ErrorTag kLockedOut;
// Carried by Login's error when too many logins are waiting already.
extern const ErrorTag kBusy;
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
  // Logins that may wait while one is checked; the next is refused at once
  // (kBusy), so a flood ties up at most 1 + login_queue callers.
  size_t login_queue = 8;
  // The same lock-out per client address (AddressKey), so that guesses at
  // unknown names, which lock no account, are slowed down too. Kept in
  // memory for at most `address_table_limit` addresses, the stalest
  // forgotten first. 0 failures: no lock-out per address (behind a proxy
  // every login comes from the proxy's address).
  int address_free_failures = 10;
  std::chrono::seconds address_first_delay{1};
  std::chrono::seconds address_max_delay{15 * 60};
  size_t address_table_limit = 10000;
  // Cost of the hashes this Auth makes (the stored hashes carry their own).
  HashCost hash_cost;
  // The wall clock; empty: the system clock. A seam for tests.
  std::function<std::chrono::system_clock::time_point()> clock;
  // The password check; empty: VerifyPassword. A seam for tests.
  std::function<bool(std::string_view password, std::string_view encoded)> verify;
};

class Auth {
 public:
  explicit Auth(store::Store& store, Options options = {});

  // When no operator exists: creates "admin" with a random password and
  // returns that password (to be printed once); otherwise nothing.
  Result<std::optional<std::string>> EnsureAdmin();

  // A wrong name and a wrong password fail alike (kBadLogin) after the same
  // work; a locked account or address fails with kLockedOut without
  // checking. Logins are checked one at a time, so parallel guesses cannot
  // outrun the lock-out (and at most one hash's memory is in use); with
  // `login_queue` others waiting, a further one fails with kBusy at once.
  // Each attempt that is checked leaves an audit entry ("login", or
  // "login.failed").
  Result<LoginResult> Login(std::string_view name, std::string_view password,
                            std::string_view peer);
  // While the account is locked, the time left (rounded up); zero otherwise.
  // What a kLockedOut failure of Login puts in "Retry-After".
  std::chrono::seconds RetryAfter(std::string_view name);
  // The longer of the account's and the address's time left.
  std::chrono::seconds RetryAfter(std::string_view name, std::string_view peer);
  // Logins being checked or waiting.
  size_t LoginsPending() const;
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
  bool verify(std::string_view password, std::string_view encoded) const;
  // Time left of the address's lock-out, in ms; 0 when it is free.
  store::Millis addressLockedFor(const std::string& address, store::Millis now);
  void noteAddressFailure(const std::string& address, store::Millis now);
  void clearAddress(const std::string& address);

  store::Store& store_;
  Options options_;
  struct AddressFailures {
    int64_t failures = 0;
    store::Millis locked_until = 0;
    store::Millis last = 0;
  };
  struct LoginState {
    std::mutex mu;           // held while a login is checked
    std::string dummy_hash;  // guarded by mu; made on the first login
    std::mutex gate_mu;
    size_t admitted = 0;  // guarded by gate_mu: logins checked or waiting
    std::mutex address_mu;
    std::map<std::string, AddressFailures> addresses;  // guarded by address_mu
  };
  std::shared_ptr<LoginState> login_ = std::make_shared<LoginState>();
};

}  // namespace vorlix::dashboard::auth
