// Mail to a real SMTP server (Debian's python3-aiosmtpd) started by the test
// on loopback, with a certificate made by openssl for this run.
#include "dashboard/app/alerts/smtp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "dashboard/app/alerts/delivery.h"
#include "net/dns/helper_process.h"

namespace vorlix::dashboard::alerts {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using vorlix::testing::ChildProcess;
using vorlix::testing::TempDir;

// Sends mail to a Python SMTP server run as a child process and compares what that server wrote to
// disk with what was sent, first through SendMail directly and then through the whole delivery
// path with its store and secret box. The fixture makes the certificates and client options,
// starts the server in a chosen mode and reads its numbered JSON files back. Directory, child
// process and options are shared within a test, so a test that starts the server twice has to stop
// it and allow for mails already written.
constexpr const char* kPython = "/usr/bin/python3";

class SmtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Importing the module is the probe: if it fails, the test is skipped rather than failed, and
    // the rest of SetUp does not run.
    if (!vorlix::testing::RunProgram({kPython, "-c", "import aiosmtpd"}, dir_.file("probe.log"))) {
      GTEST_SKIP() << "python3-aiosmtpd is not installed (./dev.sh installs it)";
    }
    // The certificate is self-signed and names localhost, the host the tests connect to. -nodes
    // leaves the key unencrypted, so the server can load it without a passphrase.
    ASSERT_TRUE(vorlix::testing::RunProgram(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
         dir_.file("key.pem"), "-out", dir_.file("cert.pem"), "-days", "1", "-subj",
         "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"},
        dir_.file("openssl.log")))
        << vorlix::testing::ReadFile(dir_.file("openssl.log"));
    // Another certificate: what a server that is not the one we trust shows.
    ASSERT_TRUE(vorlix::testing::RunProgram(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
         dir_.file("other-key.pem"), "-out", dir_.file("other.pem"), "-days", "1", "-subj",
         "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"},
        dir_.file("openssl.log")));
    std::filesystem::create_directory(dir_.file("out"));
    options_.policy.allow_loopback = true;
    options_.step_timeout = 10s;
    // A self-signed certificate is its own issuer, so trusting the server means giving its
    // certificate as the CA file.
    options_.ca_file = dir_.file("cert.pem");
  }

  // Starts the server; its port, or 0.
  int StartServer(const std::string& mode, const std::string& user = "",
                  const std::string& password = "") {
    const std::string script = std::string(VORLIX_SOURCE_DIR) + "/tests/dashboard/notify/smtp_server.py";
    // The port is known only inside the callback, so the whole argument list is built there.
    return vorlix::testing::StartOnFreePort(
        [&](int port) {
          std::vector<std::string> argv = {kPython, script, "--port", std::to_string(port),
                                           "--mode", mode, "--cert", dir_.file("cert.pem"),
                                           "--key", dir_.file("key.pem"), "--out",
                                           dir_.file("out")};
          // Without a user the server gets no credentials at all, and a password passed alone is
          // ignored.
          if (!user.empty()) {
            argv.insert(argv.end(), {"--user", user, "--password", password});
          }
          return argv;
        },
        dir_.file("server.log"), server_);
  }

  std::vector<json> Received() {
    std::vector<json> out;
    // Counts up from 1 and ends at the first missing number: with mail-1 and mail-3 on disk, one
    // mail is returned.
    for (int n = 1;; ++n) {
      const std::string path = dir_.file("out/mail-" + std::to_string(n) + ".json");
      if (!std::filesystem::exists(path)) return out;
      out.push_back(json::parse(vorlix::testing::ReadFile(path)));
    }
  }

  TempDir dir_;
  ChildProcess server_;
  SmtpOptions options_;
};

// The second body line starts with a dot, which an SMTP client must double on the wire, and the
// lines end in bare line feeds, which must arrive as CRLF. Two recipients in different domains
// check that both are passed on.
Mail TestMail() {
  Mail mail;
  mail.from = "dashboard@example.com";
  mail.to = {"ops@example.com", "oncall@example.org"};
  mail.subject = "[CRITICAL] cpu high on web-1";
  mail.body = "cpu above 90 %\n.a line that starts with a dot\nend";
  return mail;
}

TEST_F(SmtpTest, MailArrivesWithSubjectRecipientsAndBody) {
  struct Case {
    const char* mode;
    MailServer::Security security;
    bool auth;
  };
  // The server's mode and the client's security setting must match within a case, since one side
  // is started from the first and the other connects by the second.
  for (const Case& c : {Case{"starttls", MailServer::Security::kStartTls, true},
                        Case{"tls", MailServer::Security::kTls, true},
                        Case{"starttls", MailServer::Security::kStartTls, false},
                        Case{"plain", MailServer::Security::kNone, false}}) {
    SCOPED_TRACE(std::string(c.mode) + (c.auth ? " with AUTH" : ""));
    // The old server goes before its directory is emptied. Received counts from mail-1, so a file
    // left by the previous case would break the check for exactly one mail.
    server_.Stop();
    std::filesystem::remove_all(dir_.file("out"));
    std::filesystem::create_directory(dir_.file("out"));
    // The space and the colon in the password check that it survives both the command line and the
    // AUTH exchange unchanged.
    const int port = c.auth ? StartServer(c.mode, "alice", "pa ss:word") : StartServer(c.mode);
    ASSERT_NE(port, 0) << vorlix::testing::ReadFile(dir_.file("server.log"));
    MailServer server{"localhost", static_cast<uint16_t>(port), c.security};
    if (c.auth) {
      server.username = "alice";
      server.password = "pa ss:word";
    }
    Attempt attempt;
    const Error err = SendMail(attempt, server, TestMail(), options_);
    ASSERT_FALSE(err) << err.message() << "\n" << vorlix::testing::ReadFile(dir_.file("server.log"));
    const std::vector<json> got = Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["from"], "dashboard@example.com");
    EXPECT_EQ(got[0]["to"], json({"ops@example.com", "oncall@example.org"}));
    EXPECT_EQ(got[0]["tls"], c.security != MailServer::Security::kNone);
    EXPECT_EQ(got[0]["authenticated"], c.auth);
    const std::string data = got[0]["data"];
    // The leading CRLF ties the match to the start of a header line, so the same text inside
    // another line would not pass.
    EXPECT_NE(data.find("\r\nSubject: [CRITICAL] cpu high on web-1\r\n"), std::string::npos) << data;
    EXPECT_NE(data.find("\r\nTo: ops@example.com, oncall@example.org\r\n"), std::string::npos) << data;
    // The server undoes the dot-stuffing: the body arrives as written.
    EXPECT_NE(data.find("\r\n\r\ncpu above 90 %\r\n.a line that starts with a dot\r\nend\r\n"),
              std::string::npos)
        << data;
  }
}

TEST_F(SmtpTest, FailuresSayWhichStepFailed) {
  const int port = StartServer("starttls", "alice", "right");
  ASSERT_NE(port, 0) << vorlix::testing::ReadFile(dir_.file("server.log"));
  // The port is part of the expected text, so the error must name the server that was really
  // contacted.
  const std::string where = "SMTP localhost:" + std::to_string(port) + ": ";
  struct Case {
    const char* name;
    std::string password;
    std::string ca_file;
    bool skip_verify;
    // An empty string means that the mail must be sent without error.
    std::string want;  // a part of the error
  };
  const Case cases[] = {
      {"wrong password", "wrong", dir_.file("cert.pem"), false, where + "AUTH PLAIN: the server answered 535"},
      {"untrusted certificate", "right", dir_.file("other.pem"), false,
       where + "TLS handshake: certificate verify failed"},
      // Skipping verification is the channel's own choice.
      {"untrusted but skipped", "right", dir_.file("other.pem"), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MailServer server{"localhost", static_cast<uint16_t>(port), MailServer::Security::kStartTls,
                      "alice", c.password, c.skip_verify};
    // A copy for this case, so that its CA file does not carry over to the next one or to the
    // plain-text check below.
    SmtpOptions options = options_;
    options.ca_file = c.ca_file;
    Attempt attempt;
    const Error err = SendMail(attempt, server, TestMail(), options);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
      EXPECT_EQ(err.message().find(c.password), std::string::npos) << "the password leaked";
    }
  }
  // A server that does not offer STARTTLS is not used in the clear.
  server_.Stop();
  // The case that skips verification has delivered a mail, so the later check compares against
  // this count instead of zero.
  const size_t before = Received().size();
  const int plain = StartServer("plain");
  ASSERT_NE(plain, 0);
  Attempt attempt;
  // No security is given here; the expected STARTTLS error shows that STARTTLS is the default.
  const Error err = SendMail(attempt, {"localhost", static_cast<uint16_t>(plain)}, TestMail(), options_);
  EXPECT_EQ(err.message(), "SMTP localhost:" + std::to_string(plain) +
                               ": STARTTLS: the server does not offer it");
  EXPECT_EQ(Received().size(), before);
}

TEST_F(SmtpTest, AnEmailChannelDeliversThroughTheNotifier) {
  const int port = StartServer("starttls", "alice", "s3cret-pass");
  ASSERT_NE(port, 0) << vorlix::testing::ReadFile(dir_.file("server.log"));
  // The store lives in the test's own directory, which is where its database files are searched at
  // the end.
  Result<std::unique_ptr<store::Store>> store = store::Store::Open(dir_.path());
  ASSERT_TRUE(store.ok());
  Result<SecretBox> box = SecretBox::FromKeyFile(dir_.file("secret.key"));
  ASSERT_TRUE(box.ok());
  DeliveryOptions options;
  options.policy.allow_loopback = true;
  options.ca_file = dir_.file("cert.pem");
  Delivery delivery(**store, *box, options);
  ASSERT_FALSE(delivery.Start());
  Result<ChannelSettings> settings = CheckSettings(
      "email",
      {{"host", "localhost"}, {"port", port}, {"username", "alice"}, {"password", "s3cret-pass"},
       {"from", "dashboard@example.com"}, {"to", {"ops@example.com", "dev@example.com"}}},
      {});
  ASSERT_TRUE(settings.ok()) << settings.error().message();
  store::ChannelRow row;
  row.name = "mail";
  row.type = "email";
  ASSERT_FALSE(delivery.Fill(row, *settings));
  // The row is what gets stored, so the password must already be unreadable in it before
  // AddChannel.
  EXPECT_EQ(row.secrets.find("s3cret-pass"), std::string::npos);
  Result<int64_t> id = (*store)->AddChannel(row);
  ASSERT_TRUE(id.ok());
  // Returns the finished delivery row, so one call shows both that the mail went out and how the
  // attempt was recorded.
  Result<store::DeliveryRow> test = delivery.SendTest(*id, 30s);
  ASSERT_TRUE(test.ok()) << test.error().message();
  EXPECT_EQ(test->state, store::DeliveryRow::State::kDelivered) << test->last_error;
  const std::vector<json> got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["to"], json({"ops@example.com", "dev@example.com"}));
  EXPECT_EQ(got[0]["authenticated"], true);
  const std::string data = got[0]["data"];
  EXPECT_NE(data.find("Subject: Test notification from the dashboard\r\n"), std::string::npos);
  delivery.Stop();
  // The password is in neither the database nor its log.
  for (const char* file : {"dashboard.db", "dashboard.db-wal"}) {
    const std::string bytes = vorlix::testing::ReadFile(dir_.file(file));
    EXPECT_EQ(bytes.find("s3cret-pass"), std::string::npos) << file;
  }
}

}  // namespace
}  // namespace vorlix::dashboard::alerts
