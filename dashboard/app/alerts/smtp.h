// Mail over SMTP: STARTTLS or TLS from the start (plain only when asked
// for), AUTH PLAIN or LOGIN, several recipients, a deadline on every step
// so that a server that stops answering fails the attempt.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"
#include "dashboard/app/alerts/outbound.h"

namespace vorlix::dashboard::alerts {

struct MailServer {
  enum class Security { kStartTls, kTls, kNone };
  std::string host;
  uint16_t port = 587;
  Security security = Security::kStartTls;
  std::string username;  // empty: no AUTH
  std::string password;
  bool skip_verify = false;
};

struct Mail {
  std::string from;
  std::vector<std::string> to;
  std::string subject;
  std::string body;  // plain UTF-8 text; lines end in \n or \r\n
};

struct SmtpOptions {
  AddressPolicy policy;
  std::chrono::milliseconds step_timeout{30000};
  std::string ca_file;    // extra trust anchors (tests); empty: the system's
  std::string helo_name = "localhost";
};

// An address that may stand in a header and a MAIL/RCPT command: no blanks,
// brackets, quotes or control characters, one "@" with text on both sides.
bool ValidMailAddress(std::string_view address);

// The message as DATA carries it: headers, CRLF line ends, dot-stuffed, and
// the final ".". `date` and `message_id` are given for testability.
std::string MailData(const Mail& mail, std::string_view date, std::string_view message_id);

Error SendMail(Attempt& attempt, const MailServer& server, const Mail& mail,
               const SmtpOptions& options);

}  // namespace vorlix::dashboard::alerts
