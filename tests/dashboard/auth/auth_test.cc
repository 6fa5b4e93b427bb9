/*
 * Drives Auth against a real store in a temporary directory, from hashing a password through login
 * and session check to logout. Time is a counter that tests move by hand, so delays and expiry are
 * checked to the second without sleeping. Lockouts are tested per account, per address and per
 * queue, some with threads, and the store is read directly to see what was recorded. Tests that
 * need other limits build a second Auth on the same store and clock.
 */
#include "dashboard/auth/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/dns/helper_process.h"

namespace vorlix::dashboard::auth {
namespace {

using std::chrono::seconds;
using vorlix::testing::TempDir;

// Milliseconds, like the counter behind the clock; each test starts at this moment.
constexpr store::Millis kT0 = 1'700'000'000'000;
// Argon2id's cheapest settings keep the suite fast; one test checks the real cost.
constexpr HashCost kCheap{1, 64, 1};

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    Result<std::unique_ptr<store::Store>> opened = store::Store::Open(dir_.path());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(*opened);
    auth_ = std::make_unique<Auth>(*store_, MakeOptions());
  }
  // With these limits the third failure locks an account for 2 s, and each further one doubles the
  // delay up to 10 s.
  Options MakeOptions() {
    Options o;
    o.hash_cost = kCheap;
    o.free_failures = 3;
    o.first_delay = seconds(2);
    o.max_delay = seconds(10);
    // Reads the counter at each call, so Advance also takes effect in an Auth that already exists.
    // The lambda holds the fixture's pointer and must not be used after the fixture is gone.
    o.clock = [this] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_.load()));
    };
    return o;
  }
  // Writes straight to the store, with the cheap cost. The store's error value is false on
  // success, hence ASSERT_FALSE; a failed ASSERT leaves only this helper, not the calling test.
  void AddOperator(const std::string& name, const std::string& password) {
    Result<std::string> hash = HashPassword(password, kCheap);
    ASSERT_TRUE(hash.ok()) << hash.error().message();
    ASSERT_FALSE(store_->AddOperator({name, *hash, 0, 0, kT0}));
  }
  void Advance(seconds s) { now_ += std::chrono::milliseconds(s).count(); }
  // SQLite's write-ahead log can hold committed pages that are not yet in the main file, so a
  // search of the main file alone could miss a leaked value.
  std::string FileBytes() const {
    std::string all;
    for (const char* suffix : {"", "-wal"}) {
      all += vorlix::testing::ReadFile(dir_.file(std::string("dashboard.db") + suffix));
    }
    return all;
  }

  // Members are destroyed in reverse order: auth_ goes before the store and the clock counter it
  // uses, and the directory goes last. Keep this order when adding fields.
  TempDir dir_;
  std::atomic<store::Millis> now_{kT0};
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Auth> auth_;
};

TEST(PasswordHashTest, Argon2idWithItsCostAndSalt) {
  const Result<std::string> real = HashPassword("correct horse");
  ASSERT_TRUE(real.ok()) << real.error().message();
  // rfind with position 0 is a test for a prefix. Argon2 counts m in KiB, so the default cost is
  // 64 MiB and 3 passes.
  EXPECT_EQ(real->rfind("$argon2id$v=19$m=65536,t=3,p=1$", 0), 0u) << *real;
  EXPECT_TRUE(VerifyPassword("correct horse", *real));
  EXPECT_FALSE(VerifyPassword("correct horsE", *real));

  const std::string cheap = HashPassword("pw", kCheap).ValueOr("");
  EXPECT_EQ(cheap.rfind("$argon2id$v=19$m=64,t=1,p=1$", 0), 0u) << cheap;
  EXPECT_NE(cheap, HashPassword("pw", kCheap).ValueOr(""));  // fresh salt
  EXPECT_TRUE(VerifyPassword("pw", cheap));
  // An empty password is hashed and verified like another one; it does not match the hash of "pw".
  EXPECT_TRUE(VerifyPassword("", HashPassword("", kCheap).ValueOr("")));
  EXPECT_FALSE(VerifyPassword("", cheap));

  // Swaps the nine characters "$argon2id" for "$argon2i" and keeps the rest, so only the variant
  // is wrong.
  std::string other_kind = cheap;
  other_kind.replace(0, 9, "$argon2i");
  // Each of these must give false. The one with a trailing NUL would pass if the hash were read as
  // a C string, which ends before that byte.
  const std::string malformed[] = {
      "",
      "pw",
      cheap.substr(0, cheap.size() - 5),
      other_kind,
      cheap + std::string(1, '\0'),
      "$argon2id$v=19$m=64,t=1,p=1$$",
  };
  for (const std::string& hash : malformed) EXPECT_FALSE(VerifyPassword("pw", hash)) << hash;
}

TEST(NewSecretTest, HexFromTheKernelAndNeverShort) {
  std::set<std::string> seen;
  // Sizes below 16 bytes are raised to 16: 4 and 0 both give 32 hex digits, while 32 gives 64.
  for (size_t bytes : {32u, 16u, 4u, 0u}) {
    const std::string secret = NewSecret(bytes).ValueOr("");
    EXPECT_EQ(secret.size(), 2 * std::max<size_t>(bytes, 16)) << bytes;
    for (char c : secret) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << secret;
    // Three of the four secrets have the same length, so a repeated value would show up here.
    EXPECT_TRUE(seen.insert(secret).second);
  }
}

TEST_F(AuthTest, EnsureAdminCreatesItOnceAndKeepsOnlyTheHash) {
  // Two layers: the Result tells whether the call worked, the optional holds the password only if
  // this call created the operator.
  const Result<std::optional<std::string>> first = auth_->EnsureAdmin();
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(first->has_value());
  const std::string password = **first;
  EXPECT_EQ(password.size(), 24u);
  for (char c : password) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << password;
  // The fallback is a string, so a failed call cannot pass for the nullopt that means "already
  // there".
  EXPECT_EQ(auth_->EnsureAdmin().ValueOr(std::string("error")), std::nullopt);

  const store::Operator admin = store_->OperatorByName("admin")->value();
  EXPECT_EQ(admin.password_hash.rfind("$argon2id$", 0), 0u);
  const Result<LoginResult> login = auth_->Login("admin", password, "127.0.0.1");
  ASSERT_TRUE(login.ok()) << login.error().message();
  EXPECT_EQ(login->session_id.size(), 64u);
  EXPECT_EQ(login->csrf_token.size(), 64u);
  // Neither the password nor the session id is anywhere in the files.
  const std::string bytes = FileBytes();
  EXPECT_EQ(bytes.find(password), std::string::npos);
  EXPECT_EQ(bytes.find(login->session_id), std::string::npos);
}

TEST_F(AuthTest, WrongUserAndWrongPasswordFailAlike) {
  AddOperator("alice", "secret");
  const Result<LoginResult> wrong_password = auth_->Login("alice", "guess", "10.0.0.1");
  const Result<LoginResult> wrong_user =
      auth_->Login("hunter2-typed-as-name", "secret", "10.0.0.2");
  ASSERT_FALSE(wrong_password.ok());
  ASSERT_FALSE(wrong_user.ok());
  EXPECT_TRUE(wrong_password.error().Is(kBadLogin));
  EXPECT_TRUE(wrong_user.error().Is(kBadLogin));
  EXPECT_FALSE(wrong_user.error().Is(kLockedOut));
  // The same code and the same text, so that the answer does not tell whether the name exists.
  EXPECT_EQ(wrong_password.error().message(), wrong_user.error().message());
  // Names are matched with exact case. This is the third failed login in the audit below.
  EXPECT_FALSE(auth_->Login("Alice", "secret", "").ok());

  // Newest first: [0] is "Alice", [1] the unknown name, [2] the wrong password for alice.
  const std::vector<store::AuditEntry> audit = store_->Audit(10).ValueOr({});
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[1].action, "login.failed");
  EXPECT_EQ(audit[1].operator_name, "");  // an unknown name may be a password
  EXPECT_EQ(audit[1].peer, "10.0.0.2");
  EXPECT_EQ(audit[2].operator_name, "alice");
  EXPECT_EQ(FileBytes().find("hunter2-typed-as-name"), std::string::npos);

  // One failure against alice is below the three free ones, so the right password is still
  // checked.
  ASSERT_TRUE(auth_->Login("alice", "secret", "10.0.0.1").ok());
  EXPECT_EQ(store_->Audit(1).ValueOr({}).at(0).action, "login");
}

TEST_F(AuthTest, LockoutGrowsPersistsAndResets) {
  AddOperator("alice", "secret");
  enum Outcome { kOk, kBad, kLocked };
  struct Step {
    int advance_s;
    const char* password;
    Outcome outcome;
    int retry_after_s;  // afterwards
  };
  // Each step moves the clock, logs in, then reads the remaining delay. The delays run 2, 4, 8,
  // and then 10 instead of 16. Attempts during a lock neither count nor lengthen it: after the
  // refusal at 2 s, one second later 1 s is left. A lock is over at the exact second it runs out,
  // as the sixth step shows.
  const Step steps[] = {
      {0, "x", kBad, 0},        // 1
      {0, "x", kBad, 0},        // 2
      {0, "x", kBad, 2},        // 3: the first delay
      {0, "secret", kLocked, 2},  // not even checked while locked
      {1, "secret", kLocked, 1},
      {1, "x", kBad, 4},        // 4: doubled
      {4, "x", kBad, 8},        // 5
      {8, "x", kBad, 10},       // 6: capped
      {10, "x", kBad, 10},      // 7
      {10, "secret", kOk, 0},   // a success resets
      {0, "x", kBad, 0},        // counting starts over
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("step " + std::to_string(++n));
    Advance(seconds(step.advance_s));
    const Result<LoginResult> login = auth_->Login("alice", step.password, "");
    EXPECT_EQ(login.ok(), step.outcome == kOk) << (login.ok() ? "" : login.error().message());
    if (!login.ok()) {
      EXPECT_EQ(login.error().Is(kBadLogin), step.outcome == kBad) << login.error().message();
      EXPECT_EQ(login.error().Is(kLockedOut), step.outcome == kLocked) << login.error().message();
    }
    EXPECT_EQ(auth_->RetryAfter("alice"), seconds(step.retry_after_s));
    // Steps 1, 2, 3, 6, 7 and 8 were wrong passwords; steps 4 and 5 were refused unchecked, which
    // makes six failures.
    if (n == 8) {
      // Kept in the store: a restarted dashboard keeps the lock.
      EXPECT_EQ(store_->OperatorByName("alice")->value().failed_logins, 6);
      // Built on the same store and clock, so a lock held only in the first object's memory would
      // be missing here. This refused attempt does not count either: step 9 still finds the lock
      // over after 10 s.
      Auth restarted(*store_, MakeOptions());
      EXPECT_TRUE(restarted.Login("alice", "secret", "").error().Is(kLockedOut));
    }
  }
  EXPECT_EQ(auth_->RetryAfter("nobody"), seconds(0));
}

// The clock stands still, so a lock cannot run out during the test. Exactly 3 of the 8 guesses may
// reach a verdict and the other 5 must find the account locked, whatever order the threads run in.
// If logins read the failure count side by side before it was raised, more than 3 would come back
// as bad.
TEST_F(AuthTest, ParallelGuessesCannotOutrunTheLockout) {
  AddOperator("alice", "secret");
  constexpr int kGuesses = 8;
  std::atomic<int> bad{0}, locked{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kGuesses; ++i) {
    threads.emplace_back([&] {
      const Result<LoginResult> login = auth_->Login("alice", "guess", "");
      if (!login.ok() && login.error().Is(kBadLogin)) ++bad;
      if (!login.ok() && login.error().Is(kLockedOut)) ++locked;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 3);
  EXPECT_EQ(locked.load(), kGuesses - 3);
}

TEST_F(AuthTest, AddressesAreThrottledAndUnknownNamesCostAFullCheck) {
  Options options = MakeOptions();
  options.free_failures = 100;  // the accounts stay open: only addresses lock here
  options.address_free_failures = 2;
  options.address_first_delay = seconds(2);
  options.address_max_delay = seconds(5);
  std::atomic<int> checks{0};
  // Does the real check and counts it, so the steps below can tell a login that was refused early
  // from one that cost a hash.
  options.verify = [&](std::string_view password, std::string_view encoded) {
    ++checks;
    return VerifyPassword(password, encoded);
  };
  Auth auth(*store_, options);
  AddOperator("alice", "secret");
  enum Outcome { kOk, kBad, kLocked };
  struct Step {
    int advance_s;
    const char* peer;
    const char* name;
    const char* password;
    Outcome outcome;
    int retry_after_s;  // for that peer, afterwards
  };
  const Step steps[] = {
      {0, "10.0.0.1", "nobody", "x", kBad, 0},
      {0, "10.0.0.1", "alice", "x", kBad, 2},      // the second failure: 2 s
      {0, "10.0.0.1", "alice", "secret", kLocked, 2},  // not even checked
      {0, "10.0.0.2", "alice", "secret", kOk, 0},  // another address is not held up
      {2, "10.0.0.1", "nobody", "x", kBad, 4},     // doubled
      {4, "10.0.0.1", "nobody", "x", kBad, 5},     // capped
      {5, "10.0.0.1", "alice", "secret", kOk, 0},  // a success clears the address
      {0, "10.0.0.1", "nobody", "x", kBad, 0},
      {0, "2001:db8::1", "nobody", "x", kBad, 0},
      {0, "2001:db8::2", "nobody", "x", kBad, 2},  // the same /64
      {0, "2001:db8::3", "alice", "secret", kLocked, 2},
      {0, "2001:db8:0:1::1", "alice", "secret", kOk, 0},
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("step " + std::to_string(++n));
    Advance(seconds(step.advance_s));
    const int checks_before = checks.load();
    const Result<LoginResult> login = auth.Login(step.name, step.password, step.peer);
    EXPECT_EQ(login.ok(), step.outcome == kOk) << (login.ok() ? "" : login.error().message());
    if (!login.ok()) {
      EXPECT_EQ(login.error().Is(kBadLogin), step.outcome == kBad) << login.error().message();
      EXPECT_EQ(login.error().Is(kLockedOut), step.outcome == kLocked) << login.error().message();
    }
    // Known name or not, a checked login costs one password check.
    EXPECT_EQ(checks.load() - checks_before, step.outcome == kLocked ? 0 : 1);
    // There is no account "nobody", so the delay returned is that of the address alone.
    EXPECT_EQ(auth.RetryAfter("nobody", step.peer), seconds(step.retry_after_s));
  }
}

TEST_F(AuthTest, TheAddressTableForgetsTheStalestFirst) {
  Options options = MakeOptions();
  // A single failure is enough to lock an address, so a delay above zero shows that its entry is
  // still in the table.
  options.address_free_failures = 1;
  options.address_first_delay = seconds(60);
  options.address_table_limit = 2;
  Auth auth(*store_, options);
  for (const char* peer : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    // One second apart, so the entries differ in age and the oldest is well defined.
    Advance(seconds(1));
    EXPECT_TRUE(auth.Login("nobody", "x", peer).error().Is(kBadLogin)) << peer;
  }
  // The third address pushed out the first. Its lock would have had 58 s left, but it is forgotten
  // with the entry.
  EXPECT_EQ(auth.RetryAfter("nobody", "10.0.0.1"), seconds(0));
  EXPECT_GT(auth.RetryAfter("nobody", "10.0.0.2"), seconds(0));
  EXPECT_GT(auth.RetryAfter("nobody", "10.0.0.3"), seconds(0));

  options.address_free_failures = 0;  // off: behind a proxy every login shares its address
  Auth unthrottled(*store_, options);
  // The name has no account to lock either, so all twenty attempts are checked and fail as bad
  // logins.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(unthrottled.Login("nobody", "x", "10.0.0.4").error().Is(kBadLogin)) << i;
  }
}

TEST_F(AuthTest, LoginsBeyondTheQueueAreRefusedAtOnce) {
  Options options = MakeOptions();
  // The limit counts logins that wait, not the one being checked, so three can be pending at once.
  options.login_queue = 2;
  // Guards the two flags below; the condition variable announces a change of either.
  std::mutex mu;
  std::condition_variable changed;
  bool checking = false, release = false;
  // Holds the login inside its password check until the test sets release. Waiting gives up the
  // mutex, so the test can take it meanwhile.
  options.verify = [&](std::string_view, std::string_view) {
    std::unique_lock lock(mu);
    checking = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return false;
  };
  Auth auth(*store_, options);
  std::vector<std::thread> waiting;
  std::atomic<int> bad{0};
  for (int i = 0; i < 3; ++i) {  // one checked, two waiting
    // The index is captured by value because the loop changes it while the thread runs. It also
    // gives each login its own address, so the failures do not add up against one.
    waiting.emplace_back([&, i] {
      if (auth.Login("nobody", "x", "10.0.0." + std::to_string(i)).error().Is(kBadLogin)) ++bad;
    });
  }
  // First wait until a check has begun, then poll until the other two are queued. Both waits are
  // bounded, at about 30 s each, so a failure ends the test instead of hanging it.
  bool full = false;
  {
    std::unique_lock lock(mu);
    full = changed.wait_for(lock, std::chrono::seconds(30), [&] { return checking; });
  }
  for (int i = 0; full && auth.LoginsPending() < 3 && i < 30000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(full);
  EXPECT_EQ(auth.LoginsPending(), 3u);
  // Has to return while the check is still blocked: release is set only further down, so a login
  // that queued here would never come back.
  const Result<LoginResult> refused = auth.Login("alice", "secret", "10.0.0.9");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(kBusy)) << refused.error().message();
  {
    std::lock_guard lock(mu);
    // Set under the mutex, so a waiting check cannot miss it between testing the flag and going to
    // sleep. It stays true, and the two queued logins pass their checks without stopping.
    release = true;
    changed.notify_all();
  }
  for (std::thread& t : waiting) t.join();
  EXPECT_EQ(bad.load(), 3);
  // Finished logins give their places back; otherwise the queue would stay full.
  EXPECT_EQ(auth.LoginsPending(), 0u);
}

TEST_F(AuthTest, SessionsCsrfExpiryAndLogout) {
  AddOperator("alice", "secret");
  const LoginResult login = auth_->Login("alice", "secret", "").value();
  const std::optional<Session> session = auth_->Check(login.session_id);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->operator_name, "alice");
  EXPECT_EQ(session->csrf_token, login.csrf_token);

  EXPECT_TRUE(Auth::CsrfValid(*session, login.csrf_token));
  // Empty, one character short, one too long, and the right length with wrong content.
  for (const std::string& wrong :
       {std::string(), login.csrf_token.substr(1), login.csrf_token + "0",
        std::string(login.csrf_token.size(), '0')}) {
    EXPECT_FALSE(Auth::CsrfValid(*session, wrong)) << wrong;
  }
  // A session without a token accepts nothing. Plain equality would let a request with no token
  // match it.
  EXPECT_FALSE(Auth::CsrfValid(Session{"alice", ""}, ""));

  EXPECT_FALSE(auth_->Check("").has_value());
  // The whole id has to match; a valid id with something appended is no session.
  EXPECT_FALSE(auth_->Check(login.session_id + "0").has_value());
  // Only the digest is stored: the id itself is no key.
  EXPECT_TRUE(store_->SessionByDigest(SecretDigest(login.session_id), kT0)->has_value());

  // A session lasts 12 hours, 43200 s: it is valid at 43199 s and gone at 43200 s. The check one
  // second before the end does not prolong it.
  Advance(seconds(12 * 3600 - 1));
  EXPECT_TRUE(auth_->Check(login.session_id).has_value());
  Advance(seconds(1));
  EXPECT_FALSE(auth_->Check(login.session_id).has_value());

  const LoginResult second = auth_->Login("alice", "secret", "").value();
  EXPECT_NE(second.session_id, login.session_id);
  EXPECT_NE(second.csrf_token, login.csrf_token);
  ASSERT_FALSE(auth_->Logout(second.session_id));
  EXPECT_FALSE(auth_->Check(second.session_id).has_value());
  // An unknown id is no error, so logging out a session that is already gone does no harm.
  EXPECT_FALSE(auth_->Logout("unknown"));
}

TEST_F(AuthTest, SetPasswordReplacesItAndEndsSessions) {
  AddOperator("alice", "old");
  const LoginResult login = auth_->Login("alice", "old", "").value();
  // The change takes hold at once: sessions opened with the old password end, and only the new one
  // logs in.
  ASSERT_FALSE(auth_->SetPassword("alice", "new"));
  EXPECT_FALSE(auth_->Check(login.session_id).has_value());
  EXPECT_TRUE(auth_->Login("alice", "old", "").error().Is(kBadLogin));
  EXPECT_TRUE(auth_->Login("alice", "new", "").ok());
  // The store's own error comes through for a name that does not exist; no operator is created.
  EXPECT_TRUE(auth_->SetPassword("bob", "x").Is(store::kNotFound));
}

TEST_F(AuthTest, Cookies) {
  // The flag only appends Secure. Max-Age is the 12 hours after which the session itself expires,
  // so cookie and session end together.
  EXPECT_EQ(auth_->SessionCookie("abc", false),
            "vorlix_session=abc; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200");
  EXPECT_EQ(auth_->SessionCookie("abc", true),
            "vorlix_session=abc; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200; Secure");
  // A browser replaces a cookie only if name and path match the stored one, so these repeat what
  // SessionCookie sets. Max-Age=0 then makes it drop the cookie.
  EXPECT_EQ(Auth::ClearedCookie(false),
            "vorlix_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(Auth::ClearedCookie(true),
            "vorlix_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0; Secure");
}

}  // namespace
}  // namespace vorlix::dashboard::auth
