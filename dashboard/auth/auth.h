// Operator access to the web UI and its API: passwords kept as Argon2id
// hashes, sessions behind HttpOnly SameSite cookies, a CSRF token per session
// and a growing lock-out delay after failed logins.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "dashboard/store/store.h"

namespace vorlix::dashboard::auth {

// Encoded Argon2id hash ("$argon2id$v=19$m=...,t=...,p=...$salt$hash") with a
// fresh random salt.
Result<std::string> HashPassword(std::string_view password);
// False on a mismatch or a malformed hash; compares in constant time.
bool VerifyPassword(std::string_view password, std::string_view encoded);

// A random secret of `bytes` bytes (at least 16), as lower-case hex: host
// tokens, session ids, CSRF tokens, generated passwords.
Result<std::string> NewSecret(size_t bytes = 32);

// Carried by Login's error while the account is locked; see retry_after.
extern const ErrorTag kLockedOut;
// Carried by Login's error on a wrong name or password (the same for both).
extern const ErrorTag kBadLogin;

struct LoginResult {
  std::string session_id;  // the cookie's value; only its digest is stored
  std::string csrf_token;
  std::chrono::seconds retry_after{0};  // set when the error is kLockedOut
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
};

class Auth {
 public:
  explicit Auth(store::Store& store, Options options = {});

  // When no operator exists: creates "admin" with a random password and
  // returns that password (to be printed once); otherwise nothing.
  Result<std::optional<std::string>> EnsureAdmin();

  // A wrong name and a wrong password fail alike (kBadLogin) after the same
  // work; a locked account fails with kLockedOut without checking.
  Result<LoginResult> Login(std::string_view name, std::string_view password,
                            std::string_view peer);
  std::optional<Session> Check(std::string_view session_id);
  // Constant-time comparison with the session's token.
  static bool CsrfValid(const Session& session, std::string_view header_value);
  Error Logout(std::string_view session_id);
  Error SetPassword(std::string_view name, std::string_view password);

  // "Set-Cookie" values.
  static constexpr std::string_view kCookieName = "vorlix_session";
  std::string SessionCookie(std::string_view session_id, bool secure) const;
  static std::string ClearedCookie(bool secure);

 private:
  store::Store& store_;
  Options options_;
};

}  // namespace vorlix::dashboard::auth
