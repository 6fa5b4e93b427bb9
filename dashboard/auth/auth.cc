/*
 * Checks operators' passwords, slows down repeated guesses and issues sessions. A login passes the
 * address lock, a bounded queue and then one mutex, under which the operator is looked up, the
 * password verified and the failure counters updated. Failures are counted per operator in the
 * store and per address in memory. The store receives an Argon2id hash of the password and a
 * digest of the session id; the id itself goes back to the caller, and Check and Logout digest it
 * again to find the row.
 */
#include "dashboard/auth/auth.h"

#include <argon2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "common/format.h"
#include "common/log.h"
#include "dashboard/server/wire.h"

namespace vorlix::dashboard::auth {

// Login tags its refusals with these, so callers can tell them apart without reading the text.
const ErrorTag kLockedOut{"locked out"};
const ErrorTag kBadLogin{"bad login"};
const ErrorTag kBusy{"too many logins"};

namespace {

// These apply to new hashes only: an encoded hash carries its own salt, length and cost.
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// 24 characters out of 62 make about 142 bits.
constexpr size_t kAdminPasswordLength = 24;
constexpr std::string_view kAdminName = "admin";

// The lock-out delay after `failures` failures of which `free` cost nothing.
store::Millis LockDelay(int64_t failures, int64_t free, std::chrono::seconds first,
                        std::chrono::seconds max) {
  // The failure that reaches `free` is the first to lock. With free 5, first 30 s and max 900 s,
  // failure 4 costs nothing, 5 costs 30 s, 6 costs 60 s, and 10 would cost 960 s but is capped at
  // 900 s.
  if (failures < free) return 0;
  using Millis = std::chrono::milliseconds;
  Millis delay = std::chrono::duration_cast<Millis>(first);
  const Millis cap = std::chrono::duration_cast<Millis>(max);
  // Stopping at the cap also keeps the delay from overflowing when the count is large.
  for (int64_t i = free; i < failures && delay < cap; ++i) delay *= 2;
  return std::min(delay, cap).count();
}

// Rounded up, so that a caller who waits as told does not come back early: 1 ms gives 1 s, 1001 ms
// gives 2 s.
int64_t SecondsUp(store::Millis ms) { return ms > 0 ? (ms + 999) / 1000 : 0; }

// Letters and digits only: the password is read off a terminal and typed.
Result<std::string> randomPassword(size_t length) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes from 248 up are dropped so that every character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string password;
  std::array<unsigned char, 64> bytes;
  // Dropped bytes can leave a batch short, so batches are drawn until the length is reached.
  while (password.size() < length) {
    VORLIX_RETURN_IF_ERROR(FillRandom(bytes.data(), bytes.size()));
    for (unsigned char b : bytes) {
      if (b < kLimit && password.size() < length) password += kAlphabet[b % kAlphabet.size()];
    }
  }
  return password;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  return HashPassword(password, HashCost{});
}

// The result is argon2's text form, with salt and cost included, so nothing else has to be stored
// for VerifyPassword.
Result<std::string> HashPassword(std::string_view password, const HashCost& cost) {
  std::array<unsigned char, kSaltBytes> salt;
  if (Error err = FillRandom(salt.data(), salt.size())) {
    return Error::Wrap("failed to hash password", err);
  }
  std::string encoded(argon2_encodedlen(cost.time_cost, cost.memory_kib, cost.parallelism,
                                        kSaltBytes, kHashBytes, Argon2_id) + 1,
                      '\0');
  // An empty view may hold a null pointer, so argon2 is handed "" instead.
  const int rc = argon2id_hash_encoded(cost.time_cost, cost.memory_kib, cost.parallelism,
                                       password.empty() ? "" : password.data(), password.size(),
                                       salt.data(), salt.size(), kHashBytes, encoded.data(),
                                       encoded.size());
  if (rc != ARGON2_OK) return Errorf("failed to hash password: %s", argon2_error_message(rc));
  // Cuts the zero padding after the text. Left in, it would make VerifyPassword refuse the hash.
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

// Salt and cost come from `encoded`, so hashes made at another cost still verify. A malformed hash
// counts as a mismatch.
bool VerifyPassword(std::string_view password, std::string_view encoded) {
  const std::string hash(encoded);  // argon2 wants it NUL-terminated
  // argon2 would stop at an embedded NUL and judge only the part before it.
  if (hash.find('\0') != std::string::npos) return false;
  return argon2id_verify(hash.c_str(), password.empty() ? "" : password.data(),
                         password.size()) == ARGON2_OK;
}

// Requests below 16 bytes are raised to 16.
Result<std::string> NewSecret(size_t bytes) { return RandomHex(std::max<size_t>(bytes, 16)); }

Auth::Auth(store::Store& store, Options options) : store_(store), options_(std::move(options)) {}

// Lock and session times are handed to the store, so they count from the system clock's epoch.
// options_.clock, when set, replaces that clock.
store::Millis Auth::nowMillis() const {
  const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

// Returns a password only when this call created the operator. The store gets just the hash, so
// the caller has the one chance to show it.
Result<std::optional<std::string>> Auth::EnsureAdmin() {
  constexpr std::string_view kWhat = "failed to create the admin operator";
  Result<size_t> count = store_.OperatorCount();
  if (!count.ok()) return Error::Wrap(kWhat, count.error());
  if (*count > 0) return std::optional<std::string>();
  Result<std::string> password = randomPassword(kAdminPasswordLength);
  if (!password.ok()) return Error::Wrap(kWhat, password.error());
  Result<std::string> hash = HashPassword(*password, options_.hash_cost);
  if (!hash.ok()) return Error::Wrap(kWhat, hash.error());
  Error err = store_.AddOperator({std::string(kAdminName), *hash, 0, 0, nowMillis()});
  // Someone else created it meanwhile: theirs is the password to print.
  if (err.Is(store::kConflict)) return std::optional<std::string>();
  if (err) return Error::Wrap(kWhat, err);
  return std::optional<std::string>(std::move(*password));
}

bool Auth::verify(std::string_view password, std::string_view encoded) const {
  return options_.verify ? options_.verify(password, encoded) : VerifyPassword(password, encoded);
}

// Takes only address_mu, so Login can ask before it queues and RetryAfter can ask while a login is
// running.
store::Millis Auth::addressLockedFor(const std::string& address, store::Millis now) {
  std::lock_guard lock(login_->address_mu);
  const auto it = login_->addresses.find(address);
  if (it == login_->addresses.end()) return 0;
  return std::max<store::Millis>(it->second.locked_until - now, 0);
}

// A limit of zero or less turns counting by address off. Otherwise the count grows until a login
// from the address succeeds or its entry is evicted; time alone does not reset it.
void Auth::noteAddressFailure(const std::string& address, store::Millis now) {
  if (options_.address_free_failures <= 0) return;
  std::lock_guard lock(login_->address_mu);
  auto& table = login_->addresses;
  // A new address in a full table displaces the one whose last failure is oldest, so the table
  // stays within its limit. An address already present needs no room.
  if (!table.contains(address) && table.size() >= std::max<size_t>(options_.address_table_limit, 1)) {
    auto stalest = table.begin();
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (it->second.last < stalest->second.last) stalest = it;
    }
    table.erase(stalest);
  }
  AddressFailures& entry = table[address];
  ++entry.failures;
  entry.last = now;
  const store::Millis delay =
      LockDelay(entry.failures, options_.address_free_failures, options_.address_first_delay,
                options_.address_max_delay);
  if (delay > 0) entry.locked_until = now + delay;
}

void Auth::clearAddress(const std::string& address) {
  std::lock_guard lock(login_->address_mu);
  login_->addresses.erase(address);
}

Result<LoginResult> Auth::Login(std::string_view name, std::string_view password,
                                std::string_view peer) {
  constexpr std::string_view kWhat = "login failed";
  const std::string address = AddressKey(peer);
  auto address_locked = [&](store::Millis left) {
    return Error::Tagged(kLockedOut,
                         Format("login failed: too many failed logins from this address, "
                                "retry in %d s",
                                SecondsUp(left)));
  };
  // A locked address is turned away before it takes a place in the queue or costs a hash.
  if (const store::Millis left = addressLockedFor(address, nowMillis()); left > 0) {
    return address_locked(left);
  }
  // Waiting logins are bounded: each holds a caller (a web worker) meanwhile.
  {
    std::lock_guard gate(login_->gate_mu);
    // The extra one is the login being checked: a login_queue of 4 admits 5 callers, one working
    // and four waiting.
    if (login_->admitted >= options_.login_queue + 1) {
      return Error::Tagged(kBusy, "login failed: too many logins at once, retry later");
    }
    ++login_->admitted;
  }
  // Gives the place back on every return below. It is declared before the lock on login_->mu, so
  // it is destroyed after that lock, and gate_mu is not taken while mu is held.
  struct Leave {
    LoginState& state;
    ~Leave() {
      std::lock_guard gate(state.gate_mu);
      --state.admitted;
    }
  } leave{*login_};

  // One login at a time from here on. That limits hashing to one run at once, and it keeps two
  // failed logins from reading the same failed_logins and losing a count.
  std::lock_guard lock(login_->mu);
  if (login_->dummy_hash.empty()) {
    // Made here rather than on a miss so that no attempt does more work
    // than another because of the name it gave.
    Result<std::string> secret = NewSecret(16);
    if (!secret.ok()) return Error::Wrap(kWhat, secret.error());
    Result<std::string> dummy = HashPassword(*secret, options_.hash_cost);
    if (!dummy.ok()) return Error::Wrap(kWhat, dummy.error());
    login_->dummy_hash = std::move(*dummy);
  }

  // Read after the wait, so that locks and the session lifetime start from the check and not from
  // the arrival.
  const store::Millis now = nowMillis();
  // Again, as guesses that waited together must not all be checked.
  if (const store::Millis left = addressLockedFor(address, now); left > 0) {
    return address_locked(left);
  }
  auto audit = [&](std::string_view operator_name, std::string_view action,
                   std::string_view detail) {
    // A failed audit write is only logged; it does not change the outcome of the login.
    Error err = store_.AddAudit({0, now, std::string(operator_name), "", std::string(action),
                                 std::string(detail), std::string(peer)});
    if (err) log::Println("[warn] login audit:", err);
  };
  // One error for both an unknown name and a wrong password, so the reply does not say which it
  // was.
  const Error bad = Error::Tagged(kBadLogin, "login failed: wrong user name or password");

  Result<std::optional<store::Operator>> found = store_.OperatorByName(name);
  if (!found.ok()) return Error::Wrap(kWhat, found.error());
  if (!found->has_value()) {
    (void)verify(password, login_->dummy_hash);
    // There is no operator to charge, so only the address is counted.
    noteAddressFailure(address, now);
    // The name given is not kept: it may be a password typed in the wrong field.
    audit("", "login.failed", "unknown user");
    return bad;
  }
  const store::Operator& op = **found;
  // Comes before the password check: during a lock even the right password is refused, and the
  // attempt adds to no counter.
  if (op.locked_until > now) {
    return Error::Tagged(kLockedOut, Format("login failed: too many failed logins, retry in %d s",
                                            SecondsUp(op.locked_until - now)));
  }
  if (!verify(password, op.password_hash)) {
    const int64_t failures = op.failed_logins + 1;
    // At least 1, because with 0 LockDelay would double once too often and the first failure would
    // cost twice first_delay.
    const store::Millis delay = LockDelay(failures, std::max(options_.free_failures, 1),
                                          options_.first_delay, options_.max_delay);
    // Zero stands for not locked; a failure within the free ones stores that.
    const store::Millis locked_until = delay > 0 ? now + delay : 0;
    if (Error err = store_.RecordLoginFailure(op.name, failures, locked_until)) {
      return Error::Wrap(kWhat, err);
    }
    noteAddressFailure(address, now);
    audit(op.name, "login.failed", "wrong password");
    return bad;
  }

  // Recorded before the session is made; if the store fails here, no session is issued.
  VORLIX_RETURN_IF_ERROR(Error::Wrap(kWhat, store_.RecordLoginSuccess(op.name)));
  clearAddress(address);
  Result<std::string> session_id = NewSecret(32);
  if (!session_id.ok()) return Error::Wrap(kWhat, session_id.error());
  Result<std::string> csrf = NewSecret(32);
  if (!csrf.ok()) return Error::Wrap(kWhat, csrf.error());
  const store::Millis lifetime =
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.session_lifetime).count();
  // Only the digest of the id is stored, while the CSRF token is stored as it is because Check has
  // to return it.
  VORLIX_RETURN_IF_ERROR(Error::Wrap(
      kWhat, store_.AddSession({SecretDigest(*session_id), op.name, *csrf, now, now + lifetime})));
  audit(op.name, "login", "");
  return LoginResult{std::move(*session_id), std::move(*csrf), std::chrono::seconds(0)};
}

// An unknown name or a store error gives 0. The value only informs, as Login makes its own check
// of the lock.
std::chrono::seconds Auth::RetryAfter(std::string_view name) {
  Result<std::optional<store::Operator>> found = store_.OperatorByName(name);
  if (!found.ok() || !found->has_value()) return std::chrono::seconds(0);
  const store::Millis left = (*found)->locked_until - nowMillis();
  return std::chrono::seconds(left > 0 ? (left + 999) / 1000 : 0);
}

std::chrono::seconds Auth::RetryAfter(std::string_view name, std::string_view peer) {
  const std::chrono::seconds address(SecondsUp(addressLockedFor(AddressKey(peer), nowMillis())));
  // Both locks must have run out before a login can succeed, so the longer one counts.
  return std::max(RetryAfter(name), address);
}

size_t Auth::LoginsPending() const {
  std::lock_guard gate(login_->gate_mu);
  // Includes the login being checked, not just those waiting for it.
  return login_->admitted;
}

// Store errors are logged and treated as no session, so a failing store refuses access. The
// current time goes along with the digest for the lookup.
std::optional<Session> Auth::Check(std::string_view session_id) {
  if (session_id.empty()) return std::nullopt;
  Result<std::optional<store::SessionRow>> row =
      store_.SessionByDigest(SecretDigest(session_id), nowMillis());
  if (!row.ok()) {
    log::Println("[warn] session check:", row.error());
    return std::nullopt;
  }
  if (!row->has_value()) return std::nullopt;
  return Session{(*row)->operator_name, (*row)->csrf_token};
}

bool Auth::CsrfValid(const Session& session, std::string_view header_value) {
  // Two empty strings would compare equal, so a missing token or header is refused first.
  if (session.csrf_token.empty() || header_value.empty()) return false;
  return SecretEqual(session.csrf_token, header_value);
}

Error Auth::Logout(std::string_view session_id) {
  // Without a session id there is nothing to remove, and that is no error.
  if (session_id.empty()) return Error();
  return Error::Wrap("logout failed", store_.RemoveSession(SecretDigest(session_id)));
}

// The new hash is complete before the store is touched, so a hashing failure leaves the old
// password in force.
Error Auth::SetPassword(std::string_view name, std::string_view password) {
  Result<std::string> hash = HashPassword(password, options_.hash_cost);
  if (!hash.ok()) return hash.error();
  return store_.SetPassword(name, *hash);
}

std::string Auth::SessionCookie(std::string_view session_id, bool secure) const {
  // The same lifetime sets the stored row's expiry, so cookie and session run out together.
  const int64_t max_age = options_.session_lifetime.count();
  return Format("%s=%s; Path=/; HttpOnly; SameSite=Strict; Max-Age=%d%s", kCookieName, session_id,
                max_age, secure ? "; Secure" : "");
}

std::string Auth::ClearedCookie(bool secure) {
  // Name and Path must match those in SessionCookie, or the browser would keep the old cookie
  // beside this one. Max-Age=0 makes it drop the cookie at once.
  return Format("%s=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0%s", kCookieName,
                secure ? "; Secure" : "");
}

}  // namespace vorlix::dashboard::auth
