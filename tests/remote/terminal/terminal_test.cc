/*
 * Tests terminal sessions with an in-memory shell and connection, then the helpers around them,
 * and ends with a real shell on a pseudo-terminal. Text given to push() comes out of the
 * connection's Read, passes through StartTerminal and lands in the fake shell's input(). Text
 * given to emit() travels the other way and ends up in sent(). StartTerminal blocks, so each call
 * gets its own thread, and the tests poll for results rather than expecting them at once.
 * Sessions, shell factory and detach timeout outlive a single test, so the fixture sets them up
 * and puts them back.
 */
#include "remote/terminal/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "config/config.h"
#include "remote/terminal/establish.h"
#include "remote/terminal/session.h"

namespace vorlix::terminal {
namespace {

using namespace std::chrono_literals;

// An upper bound, not a delay: waits end as soon as their condition holds, so a generous value
// costs time only when a test fails.
constexpr auto kWait = 10s;

// Polls because the state watched is changed by other threads with no common signal. The predicate
// runs on the calling thread and usually takes a fake's or the fixture's mutex, so the caller must
// not hold that mutex here.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = kWait) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate is tried before the clock, so it runs at least once even with a zero timeout.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A shell that prints what the test tells it to and records its input.
class fakeTerminal final : public Terminal {
 public:
  // Counts calls instead of merely setting a flag, so that a test can tell one close from two. The
  // notify releases a Read that is blocked at that moment.
  Error Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++closes_;
    closed_ = true;
    cv_.notify_all();
    return Error();
  }
  // Blocks like a terminal does until there is output, the shell ends or it is closed. Output
  // already queued is still handed out after an end or a close; the error comes once the queue is
  // empty.
  Result<size_t> Read(char* buffer, size_t size) override {
    std::unique_lock<std::mutex> lock(mu_);
    // Raised under the lock before sleeping, so drained() can tell a reader that has come back for
    // more from one still busy with the last piece.
    ++waiting_;
    cv_.wait(lock, [&] { return !output_.empty() || ended_ || closed_; });
    --waiting_;
    if (output_.empty()) return Error::New("read: input/output error");
    std::string& front = output_.front();
    // A piece larger than the buffer is handed out in parts and stays at the front of the queue.
    // With a 4096-byte buffer, 10000 bytes come out as 4096, 4096 and 1808.
    size_t n = std::min(size, front.size());
    std::copy_n(front.data(), n, buffer);
    front.erase(0, n);
    if (front.empty()) output_.pop_front();
    return n;
  }
  Error Resize(int64_t cols, int64_t rows) override {
    std::lock_guard<std::mutex> lock(mu_);
    resizes_.emplace_back(cols, rows);
    return Error();
  }
  Error Wait() override { return Error(); }
  Result<size_t> Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Refused input is not recorded, so input() holds just what a live shell would have received.
    if (ended_ || closed_) return Error::New("write: input/output error");
    input_.append(data);
    return data.size();
  }

  void emit(std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    output_.push_back(std::move(text));
    cv_.notify_all();
  }
  void end() {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  std::string input() {
    std::lock_guard<std::mutex> lock(mu_);
    return input_;
  }
  std::vector<std::pair<int64_t, int64_t>> resizes() {
    std::lock_guard<std::mutex> lock(mu_);
    return resizes_;
  }
  int closes() {
    std::lock_guard<std::mutex> lock(mu_);
    return closes_;
  }
  // The reader has taken all output and waits for more.
  bool drained() {
    // Both conditions are needed. An empty queue alone could mean that the reader has copied the
    // last piece but not yet dealt with it; a reader waiting again has finished with it.
    std::lock_guard<std::mutex> lock(mu_);
    return output_.empty() && waiting_ > 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> output_;
  std::string input_;
  std::vector<std::pair<int64_t, int64_t>> resizes_;
  bool ended_ = false;
  bool closed_ = false;
  int closes_ = 0;
  int waiting_ = 0;
};

// The server's end of a terminal WebSocket.
class fakeConnection final : public Connection {
 public:
  Result<std::string> Read(MessageKind* kind) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !incoming_.empty() || closed_; });
    // Closing wins over queued messages, unlike in the fake shell: whatever was pushed but not yet
    // read is dropped.
    if (closed_) return Error::New("read: connection closed");
    auto [k, data] = std::move(incoming_.front());
    incoming_.pop_front();
    *kind = k;
    return data;
  }
  Error Write(MessageKind kind, std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Messages sent before the close stay in sent_, so tests can inspect a refusal after the
    // connection has gone.
    if (closed_) return Error::New("write: connection closed");
    sent_.emplace_back(kind, std::string(data));
    return Error();
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  void push(std::string data, MessageKind kind = MessageKind::kText) {
    std::lock_guard<std::mutex> lock(mu_);
    incoming_.emplace_back(kind, std::move(data));
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  // Returns a copy, so a test can loop over it while the session's output keeps adding messages.
  std::vector<std::pair<MessageKind, std::string>> sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  // Joins messages of either kind without marking their borders, so tests of content don't depend
  // on how the output was split.
  std::string sentBytes() {
    std::string all;
    for (const auto& [kind, data] : sent()) all += data;
    return all;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<MessageKind, std::string>> incoming_;
  std::vector<std::pair<MessageKind, std::string>> sent_;
  bool closed_ = false;
};

// One StartTerminal call on a thread of its own, as the event task runs it.
struct serving {
  // The thread holds its own reference to the connection and owns the id, so neither depends on
  // the caller's variables. The connection must exist before the thread starts, hence the
  // initializer list for one and the body for the other.
  serving(std::string id) : conn(std::make_shared<fakeConnection>()) {
    thread = std::thread([c = conn, id = std::move(id)] {
      StartTerminal(c, id);
      // StartTerminal closes the connection on every path.
      EXPECT_TRUE(c->closed());
    });
  }
  // The server goes away at the end of a test.
  ~serving() {
    // Must come before the join: closing makes the blocked Read fail, which lets StartTerminal
    // return. Joining first would wait forever on a connection that is still attached.
    conn->Close();
    join();
  }
  void join() {
    // A test may join early to see StartTerminal return by itself; the check lets the destructor
    // join again without harm.
    if (thread.joinable()) thread.join();
  }
  std::shared_ptr<fakeConnection> conn;
  std::thread thread;
};

// Gives each test fake shells and a session table it can use afresh. Objects of type serving are
// locals of the test body, so their threads have ended before TearDown runs.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Long enough that no detach timer fires unless a test shortens it.
    setDetachTimeoutForTest(1h);
    // Runs on the serving threads, so it takes mu_ for the fixture's members. It captures the
    // fixture, which is why TearDown must take it out again.
    setTerminalFactoryForTest([this]() -> Result<terminalImpl> {
      std::lock_guard<std::mutex> lock(mu_);
      if (!factory_error_.empty()) return Error::New(factory_error_);
      auto term = std::make_shared<fakeTerminal>();
      // An empty piece would make Read return zero bytes, so nothing is queued when no first
      // output is wanted.
      if (!first_output_.empty()) term->emit(first_output_);
      terminals_.push_back(term);
      return terminalImpl{"fake", "", term};
    });
  }
  void TearDown() override {
    // Ends leftover sessions first, including detached ones whose timer is still running. Shutting
    // down also refuses new sessions, so the table has to be reopened or the next test would get
    // no shell.
    ShutdownSessions();
    reopenSessionsForTest();
    setTerminalFactoryForTest(nullptr);
    setDetachTimeoutForTest(300s);
  }

  size_t made() {
    std::lock_guard<std::mutex> lock(mu_);
    return terminals_.size();
  }
  // Indexes follow the order of creation. A test that needs to know which shell belongs to which
  // id waits for the first shell before it starts the second connection.
  std::shared_ptr<fakeTerminal> terminal(size_t i) {
    EXPECT_TRUE(eventually([&] { return made() > i; }));
    std::lock_guard<std::mutex> lock(mu_);
    // If the wait failed, at() throws and the test fails, where plain indexing would read past the
    // end.
    return terminals_.at(i);
  }
  // Takes the session's own mutex, so it must not be called while holding it. An id without a
  // session counts as not attached.
  static bool attachedTo(const std::string& id, const std::shared_ptr<Connection>& conn) {
    auto session = findSessionForTest(id);
    if (!session) return false;
    std::lock_guard<std::mutex> lock(session->mu);
    return session->conn == conn;
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<fakeTerminal>> terminals_;
  std::string factory_error_;
  std::string first_output_;  // what each new shell prints at once
};

// One member of the wrong type turns the whole text back into input, rather than giving a record
// with that member unset. The twenty-digit number is an integer in form but exceeds the largest
// int64_t, about 9.2e18, so it is input too.
TEST(ControlMessageTest, DecodesRecordsAndLeavesEverythingElseAsInput) {
  struct Case {
    const char* text;
    bool record;
    const char* type = "";
    int64_t cols = 0;
    int64_t rows = 0;
    const char* input = "";
  };
  const Case cases[] = {
      {R"({"type":"resize","cols":120,"rows":40})", true, "resize", 120, 40},
      {R"(  {"type":"input","input":"ls\n"})", true, "input", 0, 0, "ls\n"},
      {R"({"type":"heartbeat","extra":[1,2]})", true, "heartbeat"},
      {R"({"type":null,"cols":null})", true},  // null leaves a member unset
      {R"({"TYPE":"close"})", true, "close"},  // names match without regard to case
      {"ls -l\n", false},
      {R"({"type":"resize","cols":"120","rows":40})", false},  // text where a number belongs
      {R"({"type":"resize","cols":1.5,"rows":40})", false},
      {R"({"type":"resize","cols":99999999999999999999,"rows":40})", false},
      {R"({"type":"close"} trailing)", false},
      {R"({"type":7})", false},
      {R"(["type","close"])", false},
      {"null", false},
      {R"("close")", false},
      {"{", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::optional<controlMessage> got = decodeControlMessage(c.text);
    ASSERT_EQ(got.has_value(), c.record) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->type, c.type) << c.text;
    EXPECT_EQ(got->cols, c.cols) << c.text;
    EXPECT_EQ(got->rows, c.rows) << c.text;
    EXPECT_EQ(got->input, c.input) << c.text;
  }
}

TEST_F(SessionTest, InputReachesTheShellAsTypedOrAsRecordsSay) {
  serving s("in");
  auto term = terminal(0);
  s.conn->push("echo hi\n");
  s.conn->push("\x1b[A", MessageKind::kBinary);
  s.conn->push(R"({"type":"resize","cols":"80","rows":24})");  // not a record: raw
  // Has to add nothing to the input, as do the heartbeat and the resizes below. The expected
  // string shows this: \"pwd\" follows the raw resize text directly.
  s.conn->push(R"({"type":"input","input":""})");
  s.conn->push(R"({"type":"input","input":"pwd\n"})");
  s.conn->push(R"({"type":"heartbeat"})");
  s.conn->push(R"({"type":"resize","cols":120,"rows":40})");
  s.conn->push(R"({"type":"resize","cols":0,"rows":40})");
  s.conn->push(R"({"type":"resize","cols":100,"rows":-1})");
  // Works as a marker. One loop handles the messages in order, so once END has arrived the earlier
  // ones are done, including those that must have no effect.
  s.conn->push("END", MessageKind::kBinary);
  ASSERT_TRUE(eventually([&] { return term->input().ends_with("END"); }));
  EXPECT_EQ(term->input(),
            "echo hi\n\x1b[A{\"type\":\"resize\",\"cols\":\"80\",\"rows\":24}pwd\nEND");
  EXPECT_EQ(term->resizes(), (std::vector<std::pair<int64_t, int64_t>>{{120, 40}}));
}

TEST_F(SessionTest, OutputGoesOutInBinaryMessagesOfAtMost4096Bytes) {
  serving s("out");
  auto term = terminal(0);
  term->emit(std::string(10000, 'x'));
  // 10000 bytes need at least three messages of the permitted size. The exact split is left open;
  // the total and the size of each message are checked.
  ASSERT_TRUE(eventually([&] { return s.conn->sentBytes().size() == 10000; }));
  for (const auto& [kind, data] : s.conn->sent()) {
    EXPECT_EQ(kind, MessageKind::kBinary);
    EXPECT_LE(data.size(), 4096u);
  }
}

// The prompt is there before the output pump runs: it must reach the
// connection that asked for the shell, not be dropped as unattached output.
TEST_F(SessionTest, WhatANewShellPrintsAtOnceReachesTheFirstConnection) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    first_output_ = "$ ";
  }
  // Repeated because the fault it guards against depends on thread timing. Each round needs a new
  // id: the previous session is merely detached and would be taken over, without a new first
  // output.
  for (int i = 0; i < 50; ++i) {
    const std::string id = "prompt" + std::to_string(i);
    serving s(id);
    ASSERT_TRUE(eventually([&] { return s.conn->sentBytes() == "$ "; })) << id;
  }
}

TEST_F(SessionTest, RefusalsAreSentAsTextAndNoShellStarts) {
  struct Case {
    const char* name;
    std::string id;
    bool disabled;
    std::string factory_error;
    std::string text;
  };
  const Case cases[] = {
      {"remote control off", "r1", true, "", std::string(kWebSshDisabledText)},
      {"empty id", "", false, "", "Terminal request ID is required.\r\n"},
      {"no shell", "r2", false, "no supported shell found among [zsh bash sh]",
       "Error: no supported shell found among [zsh bash sh]\r\n"},
  };
  for (const Case& c : cases) {
    GlobalConfig().DisableWebSsh = c.disabled;
    {
      // The lock is confined to this block because the factory takes the same mutex on the serving
      // thread.
      std::lock_guard<std::mutex> lock(mu_);
      factory_error_ = c.factory_error;
    }
    serving s(c.id);
    // Joins without closing the connection, so a refusal that failed to end StartTerminal would
    // hang here. It also keeps the flag from changing back while that thread may still read it.
    s.join();
    GlobalConfig().DisableWebSsh = false;
    auto sent = s.conn->sent();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].first, MessageKind::kText) << c.name;
    EXPECT_EQ(sent[0].second, c.text) << c.name;
    EXPECT_EQ(findSessionForTest(c.id), nullptr) << c.name;
  }
  EXPECT_EQ(kWebSshDisabledText.size(), 79u);
  // The factory reports its error before it records a shell, so the third case leaves none behind
  // either.
  EXPECT_EQ(made(), 0u);
}

TEST_F(SessionTest, ASecondConnectionTakesOverTheSameShell) {
  serving first("same");
  auto term = terminal(0);
  term->emit("one");
  ASSERT_TRUE(eventually([&] { return first.conn->sentBytes() == "one"; }));

  serving second("same");
  // Without this wait \"two\" could still go to the first connection.
  ASSERT_TRUE(eventually([&] { return attachedTo("same", second.conn); }));
  first.join();  // displaced: closed, and its input loop has ended
  term->emit("two");
  // Compares for equality, so a replay of \"one\" to the new connection would fail the test.
  ASSERT_TRUE(eventually([&] { return second.conn->sentBytes() == "two"; }));
  EXPECT_EQ(first.conn->sentBytes(), "one");
  EXPECT_EQ(made(), 1u);
  // The displaced loop's detach left the session attached and without a timer.
  auto session = findSessionForTest("same");
  ASSERT_NE(session, nullptr);
  std::lock_guard<std::mutex> lock(session->mu);
  EXPECT_EQ(session->timer, nullptr);
}

TEST_F(SessionTest, ADroppedConnectionDetachesAndOutputMeanwhileIsLost) {
  serving first("drop");
  auto term = terminal(0);
  first.conn->Close();
  // After the join StartTerminal has returned, so the detach is complete and the session can be
  // checked without polling.
  first.join();
  auto session = findSessionForTest("drop");
  ASSERT_NE(session, nullptr);
  {
    std::lock_guard<std::mutex> lock(session->mu);
    EXPECT_EQ(session->conn, nullptr);
    EXPECT_NE(session->timer, nullptr);
  }
  term->emit("lost");
  // Makes sure the text was taken while nobody was attached. Otherwise the second connection might
  // arrive in time to receive it.
  ASSERT_TRUE(eventually([&] { return term->drained(); }));
  serving second("drop");
  ASSERT_TRUE(eventually([&] { return attachedTo("drop", second.conn); }));
  {
    std::lock_guard<std::mutex> lock(session->mu);
    EXPECT_EQ(session->timer, nullptr);
  }
  term->emit("seen");
  ASSERT_TRUE(eventually([&] { return second.conn->sentBytes().ends_with("seen"); }));
  EXPECT_EQ(second.conn->sentBytes().find("lost"), std::string::npos);
  EXPECT_EQ(made(), 1u);
  EXPECT_EQ(term->closes(), 0);
}

TEST_F(SessionTest, AnUnattachedSessionEndsWhenTheDetachTimerRunsOut) {
  // Set before the connection drops, because the timer is started at the detach.
  setDetachTimeoutForTest(100ms);
  {
    serving s("timer");
    terminal(0);
    s.conn->Close();
  }
  auto term = terminal(0);
  ASSERT_TRUE(eventually([&] { return term->closes() == 1; }));
  // Checked without a wait, so it relies on the session leaving the table before its shell is
  // closed.
  EXPECT_EQ(findSessionForTest("timer"), nullptr);
  // The id is free again: a new shell.
  serving again("timer");
  terminal(1);
  EXPECT_EQ(made(), 2u);
}

TEST_F(SessionTest, CloseRecordAndShellEndRemoveTheSessionOnce) {
  serving closing("c1");
  // Waiting here ties the first shell to c1 before c2 can create one.
  auto a = terminal(0);
  serving ending("c2");
  auto b = terminal(1);
  closing.conn->push(R"({"type":"close"})");
  b->end();
  closing.join();
  ending.join();
  ASSERT_TRUE(eventually([&] { return a->closes() == 1 && b->closes() == 1; }));
  EXPECT_TRUE(closing.conn->closed());
  EXPECT_TRUE(ending.conn->closed());
  EXPECT_EQ(findSessionForTest("c1"), nullptr);
  EXPECT_EQ(findSessionForTest("c2"), nullptr);
  // The shell still running was asked by keystrokes first; the ended one took none.
  EXPECT_EQ(a->input(),
            "\x03\x03\x03\x04"
            "exit\n");
  EXPECT_EQ(b->input(), "");
}

TEST_F(SessionTest, ConcurrentEndsRemoveASessionOnce) {
  serving s("race");
  auto term = terminal(0);
  auto session = findSessionForTest("race");
  ASSERT_NE(session, nullptr);
  std::vector<std::thread> closers;
  // With end() below, five parties try to end the session: four direct calls and the output side,
  // whose Read fails. The shell must still be closed once.
  for (int i = 0; i < 4; ++i) closers.emplace_back([&] { closeSession("race", session); });
  term->end();
  for (auto& t : closers) t.join();
  s.join();
  EXPECT_EQ(term->closes(), 1);
  EXPECT_EQ(findSessionForTest("race"), nullptr);
}

TEST_F(SessionTest, TwoFirstConnectionsAtOnceShareOneSession) {
  // Both creations run before either enters the table.
  std::mutex gate_mu;
  std::condition_variable gate;
  int arrived = 0;
  // Refers to locals of this test. They are declared before the two serving objects, so they
  // outlive the threads that use them.
  setTerminalFactoryForTest([&]() -> Result<terminalImpl> {
    std::unique_lock<std::mutex> lock(gate_mu);
    ++arrived;
    gate.notify_all();
    // Holds the first creation until the second has arrived. The time limit turns a missing second
    // call into a failed check on made() instead of a hang.
    gate.wait_for(lock, kWait, [&] { return arrived >= 2; });
    auto term = std::make_shared<fakeTerminal>();
    std::lock_guard<std::mutex> made_lock(mu_);
    terminals_.push_back(term);
    return terminalImpl{"fake", "", term};
  });
  serving a("twin");
  serving b("twin");
  ASSERT_TRUE(eventually([&] { return made() == 2; }));
  // Comparing the two flags for inequality means exactly one connection is closed: the one
  // displaced by the other.
  ASSERT_TRUE(eventually([&] { return a.conn->closed() != b.conn->closed(); }));
  auto t0 = terminal(0), t1 = terminal(1);
  ASSERT_TRUE(eventually([&] { return t0->closes() + t1->closes() == 1; }));
  auto session = findSessionForTest("twin");
  ASSERT_NE(session, nullptr);
  // The shell that lost the race is the one ended.
  EXPECT_EQ(session->term == t0 ? t0->closes() : t1->closes(), 0);
}

TEST_F(SessionTest, ShutdownEndsEverySessionAndRefusesLaterOnes) {
  serving attached("s1");
  serving dropped("s2");
  // The two shells may have been created in either order. That doesn't matter, since both are held
  // to the same checks.
  auto a = terminal(0);
  auto b = terminal(1);
  // Leaves one session attached and one detached with its timer pending, so the shutdown meets
  // both states.
  dropped.conn->Close();
  dropped.join();
  ShutdownSessions();
  attached.join();
  // No polling for the closes: ShutdownSessions has to end the shells before it returns.
  EXPECT_EQ(a->closes(), 1);
  EXPECT_EQ(b->closes(), 1);
  EXPECT_TRUE(attached.conn->closed());
  EXPECT_EQ(findSessionForTest("s1"), nullptr);
  EXPECT_EQ(findSessionForTest("s2"), nullptr);

  serving late("s3");
  late.join();
  ASSERT_EQ(late.conn->sent().size(), 1u);
  EXPECT_EQ(late.conn->sent()[0].second, "Error: terminal sessions are shut down\r\n");
  // Still two, so the late request was refused before a shell was made for it.
  EXPECT_EQ(made(), 2u);
}

TEST(ShellChoiceTest, TakesTheShellOfTheFirstPasswdLineNamingHome) {
  // Three lines mention /home/u. The first has it in the fifth field and stops there, and the
  // second has an empty shell field, so both are passed over and the answer is /bin/zsh. A home
  // that no line names gives an empty string.
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/bash\n"
      "short:x:2:2:/home/u\n"
      "blank:x:3:3::/home/u:\n"
      "u:x:1000:1000::/home/u:/bin/zsh\n"
      "v:x:1001:1001::/home/v:/bin/sh";
  struct Case {
    const char* home;
    const char* shell;
  } cases[] = {
      {"/root", "/bin/bash"},
      {"/home/u", "/bin/zsh"},  // the lines before it lack a seventh field
      {"/home/v", "/bin/sh"},   // last line without a line feed
      {"/home/w", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(shellFromPasswd(passwd, c.home), c.shell) << c.home;
}

// A name with a slash is checked as it stands and returned unchanged if it can be executed. A bare
// name is searched for and comes back as an absolute path. Failure is an empty string in both
// cases.
TEST(ShellChoiceTest, LooksUpBareNamesThroughPathOnly) {
  EXPECT_EQ(lookPath("/bin/sh"), "/bin/sh");
  EXPECT_EQ(lookPath("/etc/passwd"), "");  // not executable
  EXPECT_EQ(lookPath("/no/such/shell"), "");
  EXPECT_FALSE(lookPath("sh").empty());
  EXPECT_EQ(lookPath("sh").front(), '/');
  EXPECT_EQ(lookPath("no-such-shell-here"), "");
}

// A trailing slash on the endpoint is not doubled and a base path is kept. A host outside ASCII is
// written in its xn-- form. In the id, a space becomes + and the characters &, CR and LF become
// %26, %0D and %0A, so it stays one query value.
TEST(TerminalEndpointTest, BuildsTheTerminalURL) {
  struct Case {
    const char* endpoint;
    const char* id;
    const char* url;
  } cases[] = {
      {"http://dash.example:8080/", "r1",
       "ws://dash.example:8080/api/clients/terminal?token=tk&id=r1"},
      {"https://dash.example/base", "r1",
       "wss://dash.example/base/api/clients/terminal?token=tk&id=r1"},
      {"dash.example", "r1", "wsdash.example/api/clients/terminal?token=tk&id=r1"},
      {"http://bücher.example", "r1",
       "ws://xn--bcher-kva.example/api/clients/terminal?token=tk&id=r1"},
      // The id cannot end the query or the request line.
      {"http://d.example", "a b&c\r\n",
       "ws://d.example/api/clients/terminal?token=tk&id=a+b%26c%0D%0A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server::buildTerminalEndpoint("tk", c.id, c.endpoint), c.url) << c.endpoint;
  }
}

// The real thing: a shell on a pseudo-terminal.
TEST(UnixTerminalTest, StartsTheShellOnItsOwnTerminalWithNothingInherited) {
  // A descriptor a host left without close-on-exec must not reach the shell.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  const char* old_home = ::getenv("HOME");
  // Copied because setenv may invalidate the pointer from getenv; after that old_home serves only
  // to tell whether the variable was set.
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", "/nonexistent-home-for-test", 1);  // no passwd line: a default shell
  // Has to run while the extra descriptor is open and HOME is replaced, as the shell takes both
  // conditions from this process at its start.
  Result<terminalImpl> impl = newTerminalImpl();
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  ::close(leaked);
  // Checked after HOME is put back, since a failed ASSERT leaves the test at once.
  ASSERT_TRUE(impl.ok()) << impl.error().message();
  Terminal& term = *impl->term;

  std::string output;
  // Adds to output rather than replacing it, so text read past one marker is kept for the next
  // search. A marker already there is found without another read.
  auto readUntil = [&](const std::string& marker) {
    char buffer[4096];
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (output.find(marker) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      Result<size_t> n = term.Read(buffer, sizeof buffer);
      if (!n.ok()) break;
      output.append(buffer, *n);
    }
    return output.find(marker) != std::string::npos;
  };
  // The terminal echoes what is typed, so the markers are written with quotes inside: the echo
  // shows DO\"\"NE1, and DONE1 appears only when the command runs. The grep counts descriptors
  // whose target does not contain pts, and 0 is the count wanted.
  ASSERT_TRUE(term.Write("echo \"E=$TERM,$LANG,$LC_ALL\"; stty size; "
                         "for f in /proc/$$/fd/*; do readlink $f; done | grep -vc pts; "
                         "PS1='RE''ADY> '; echo DO\"\"NE1\n")
                  .ok());
  ASSERT_TRUE(readUntil("DONE1\r\n")) << output;
  // Line editors read the window size and write it back as they set up the
  // terminal for the next prompt; a resize in between would be undone.
  ASSERT_TRUE(readUntil("READY> ")) << output;
  EXPECT_NE(output.find("E=xterm-256color,C.UTF-8,C.UTF-8"), std::string::npos) << output;
  // stty prints rows before columns, so this is the starting size of 24 rows by 80 columns. Resize
  // takes columns first, which is why Resize(120, 40) reads back as \"40 120\".
  EXPECT_NE(output.find("24 80"), std::string::npos) << output;
  // Every descriptor of the shell is its terminal.
  EXPECT_NE(output.find("\r\n0\r\n"), std::string::npos) << output;

  ASSERT_TRUE(term.Resize(120, 40).ok());
  // Clears the earlier text so that the checks below can match just what follows the resize.
  output.clear();
  ASSERT_TRUE(term.Write("stty size; echo DO\"\"NE2\n").ok());
  ASSERT_TRUE(readUntil("DONE2\r\n")) << output;
  EXPECT_NE(output.find("40 120"), std::string::npos) << output;

  Error closed = gracefulClose(term);
  EXPECT_TRUE(closed.ok()) << closed.message();
  char byte;
  // After the close both directions must report an error, rather than block or seem to succeed.
  EXPECT_FALSE(term.Read(&byte, 1).ok());
  EXPECT_FALSE(term.Write("x").ok());
}

}  // namespace
}  // namespace vorlix::terminal
