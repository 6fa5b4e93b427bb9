/*
 * Sends one mail over SMTP. SendMail checks the addresses, builds the whole message, resolves and
 * connects, and then talks to the server through Conversation, which works alike over the bare
 * socket and over TLS. With STARTTLS a first Conversation runs in the clear and a second one takes
 * over the same socket and buffer after the handshake. Deliver does the part common to the three
 * security modes: authentication, sender, recipients and message. Once a socket exists, each
 * return from SendMail goes through finish, which closes it.
 */
#include "dashboard/app/alerts/smtp.h"

#include <openssl/rand.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <ctime>

#include "common/format.h"

namespace vorlix::dashboard::alerts {
namespace {

namespace beast = boost::beast;
namespace ssl = asio::ssl;

// The cap holds for the whole read buffer, so a server that never ends its line cannot make it
// grow beyond this.
constexpr size_t kMaxReplyLine = 4096;
constexpr size_t kMaxReplyLines = 100;

// encoded_size gives the padded length, 8 for 5 bytes of text, and encode returns what it wrote,
// to which the string is then cut.
std::string Base64(std::string_view text) {
  std::string out(beast::detail::base64::encoded_size(text.size()), '\0');
  out.resize(beast::detail::base64::encode(out.data(), text.data(), text.size()));
  return out;
}

// A header value on one line; non-ASCII text as an RFC 2047 encoded word.
std::string HeaderText(std::string_view text) {
  std::string flat;
  bool ascii = true;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Line breaks become blanks, so text from outside cannot start a header of its own. The other
    // control characters are dropped.
    if (u == '\r' || u == '\n' || u == '\t') {
      flat += ' ';
    } else if (u >= 0x20 && u != 0x7f) {
      flat += c;
      ascii = ascii && u < 0x80;
    }
  }
  if (ascii) return flat;
  // The whole value is encoded, not just the foreign letters: a lone "é" is the bytes C3 A9 and
  // becomes =?UTF-8?B?w6k=?=.
  return "=?UTF-8?B?" + Base64(flat) + "?=";
}

// A reply gathered from one or more lines that share a code. Code 0 means that no line has been
// taken yet, which Read uses to tell the first line from the later ones.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the text after "250-" / "250 "
  std::string Summary() const {
    std::string out = std::to_string(code);
    if (!lines.empty()) out += " " + lines.back();
    return out;
  }
};

// One SMTP conversation over a plain or TLS stream. The buffer is the
// caller's, so that it can be checked empty across STARTTLS.
template <class Stream>
class Conversation {
 public:
  // The deadline is set on the tcp_stream even when the data goes through TLS, so both layers are
  // passed in. For a plain conversation they are the same object.
  Conversation(Attempt& attempt, Stream& stream, beast::tcp_stream& tcp, std::string& buffer,
               std::chrono::milliseconds timeout)
      : attempt_(attempt), stream_(stream), tcp_(tcp), buffer_(buffer), timeout_(timeout) {}

  // Collects lines until one has a blank, or nothing, after its code. "250-SIZE" goes on, "250 OK"
  // or a bare "250" ends the reply. What the server sent beyond that line stays in buffer_ for the
  // next call.
  Result<Reply> Read(std::string_view step) {
    Reply reply;
    for (size_t n = 0; n < kMaxReplyLines; ++n) {
      tcp_.expires_after(timeout_);
      ErrorCode ec = attempt_.Run(
          [&](std::function<void(ErrorCode)> done) {
            // Completes without waiting for the network when an earlier read already brought in a
            // full line.
            asio::async_read_until(stream_, asio::dynamic_buffer(buffer_, kMaxReplyLine), "\r\n",
                                   [done](ErrorCode e, size_t) { done(e); });
          },
          timeout_);
      if (ec) return Fail(step, ec);
      const size_t end = buffer_.find("\r\n");
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      // The three digits are checked before std::stoi, which would throw on other text.
      if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
          !std::isdigit(static_cast<unsigned char>(line[1])) ||
          !std::isdigit(static_cast<unsigned char>(line[2])) ||
          (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
        return Errorf("%s: the server's reply is not SMTP", step);
      }
      const int code = std::stoi(line.substr(0, 3));
      if (reply.code != 0 && code != reply.code) {
        return Errorf("%s: the server's reply changes its code", step);
      }
      reply.code = code;
      // The text starts after the code and its separator, so "250" and "250 " both give an empty
      // line.
      reply.lines.push_back(line.size() > 4 ? line.substr(4) : "");
      if (line.size() == 3 || line[3] == ' ') return reply;
    }
    return Errorf("%s: the server's reply has more than %d lines", step, kMaxReplyLines);
  }

  Error Write(std::string_view step, const std::string& data) {
    tcp_.expires_after(timeout_);
    ErrorCode ec = attempt_.Run(
        [&](std::function<void(ErrorCode)> done) {
          // asio::buffer only points at the bytes, so data has to stay alive until the write has
          // completed.
          asio::async_write(stream_, asio::buffer(data), [done](ErrorCode e, size_t) { done(e); });
        },
        timeout_);
    if (ec) return Fail(step, ec);
    return Error();
  }

  // Sends `line` and wants a reply of `want` (the first digit when < 10).
  Result<Reply> Command(std::string_view step, const std::string& line, int want) {
    VORLIX_RETURN_IF_ERROR(Write(step, line + "\r\n"));
    Result<Reply> reply = Read(step);
    if (!reply.ok()) return reply.error();
    // With want 2 both 250 and 251 fit, as 251 / 100 is 2; with want 354 only 354 does.
    const bool fits = want < 10 ? reply->code / 100 == want : reply->code == want;
    // The message names the step and the server's answer, not the line that was sent, since that
    // line may hold the password.
    if (!fits) return Errorf("%s: the server answered %s", step, reply->Summary());
    return reply;
  }

 private:
  // Cancellation is looked at first, because an aborted operation also ends with an ordinary error
  // code and would otherwise be reported as a network failure.
  Error Fail(std::string_view step, ErrorCode ec) {
    if (attempt_.cancelled()) return Error::Tagged(kCancelled, std::string(step) + ": cancelled");
    if (ec == asio::error::timed_out || ec == beast::error::timeout) {
      return Errorf("%s: no answer within %d ms", step, static_cast<int64_t>(timeout_.count()));
    }
    // async_read_until reports not_found when the buffer is full and still has no line end.
    if (ec == asio::error::not_found) return Errorf("%s: a reply line is too long", step);
    return Errorf("%s: %s", step, ec.message());
  }

  Attempt& attempt_;
  Stream& stream_;
  beast::tcp_stream& tcp_;
  std::string& buffer_;
  std::chrono::milliseconds timeout_;
};

// Looks for an extension in the reply to EHLO. The search starts at the second line, as the first
// holds the server's greeting. "AUTH PLAIN LOGIN" matches "AUTH", while "AUTHX" does not; on a
// match, rest gets the full line in upper case.
bool Offers(const Reply& ehlo, std::string_view keyword, std::string* rest = nullptr) {
  for (size_t i = 1; i < ehlo.lines.size(); ++i) {
    std::string upper = ehlo.lines[i];
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == keyword || upper.starts_with(std::string(keyword) + " ")) {
      if (rest != nullptr) *rest = upper;
      return true;
    }
  }
  return false;
}

// EHLO was answered; authenticates when asked for, then sends the message.
template <class Stream>
Error Deliver(Conversation<Stream>& c, const Reply& ehlo, const MailServer& server,
              const Mail& mail, const std::string& data) {
  if (!server.username.empty()) {
    std::string mechanisms;
    if (!Offers(ehlo, "AUTH", &mechanisms)) {
      return Error::New("AUTH: the server offers no authentication");
    }
    // The blank in front makes the match begin at a word, so a mechanism such as XPLAIN does not
    // count.
    if (mechanisms.find(" PLAIN") != std::string::npos) {
      // The layout is NUL, user name, NUL, password. The first NUL is built with a count because a
      // string made from the literal "\0" would be empty. For "ann" and "pw" this is 7 bytes, or
      // 12 Base64 characters.
      const std::string token = Base64(std::string(1, '\0') + server.username + '\0' +
                                       server.password);
      Result<Reply> r = c.Command("AUTH PLAIN", "AUTH PLAIN " + token, 235);
      if (!r.ok()) return r.error();
    } else if (mechanisms.find(" LOGIN") != std::string::npos) {
      // LOGIN asks in two rounds: a 334 prompt for the user name, another for the password, then
      // 235 when both are accepted.
      Result<Reply> r = c.Command("AUTH LOGIN", "AUTH LOGIN", 334);
      if (!r.ok()) return r.error();
      r = c.Command("AUTH LOGIN", Base64(server.username), 334);
      if (!r.ok()) return r.error();
      r = c.Command("AUTH LOGIN", Base64(server.password), 235);
      if (!r.ok()) return r.error();
    } else {
      return Error::New("AUTH: the server offers neither PLAIN nor LOGIN");
    }
  }
  Result<Reply> r = c.Command("MAIL FROM", "MAIL FROM:<" + mail.from + ">", 2);
  if (!r.ok()) return r.error();
  // One refused recipient ends the attempt before DATA, so the mail goes to all recipients or to
  // none.
  for (const std::string& to : mail.to) {
    r = c.Command("RCPT TO", "RCPT TO:<" + to + ">", 2);
    if (!r.ok()) return Errorf("%s: %s", to, r.error().message());
  }
  r = c.Command("DATA", "DATA", 354);
  if (!r.ok()) return r.error();
  // Sent with Write and not Command, because data already ends with the closing dot and its CRLF;
  // Command would add another line end.
  VORLIX_RETURN_IF_ERROR(c.Write("DATA", data));
  Result<Reply> accepted = c.Read("DATA");
  if (!accepted.ok()) return accepted.error();
  if (accepted->code / 100 != 2) {
    return Errorf("DATA: the server answered %s", accepted->Summary());
  }
  // The message is taken; a failing QUIT changes nothing.
  (void)c.Command("QUIT", "QUIT", 2);
  return Error();
}

// Uses gmtime_r, so the fixed offset +0000 in the format is true whatever the local time zone.
std::string NowDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// 12 random bytes give 24 hex digits before the "@"; without random bytes the time in seconds
// stands in. The part after the "@" is the sender's domain.
std::string NewMessageId(std::string_view from) {
  unsigned char bytes[12];
  std::string id;
  if (RAND_bytes(bytes, sizeof(bytes)) == 1) {
    for (unsigned char b : bytes) id += Format("%02x", static_cast<unsigned>(b));
  } else {
    id = std::to_string(std::time(nullptr));
  }
  const size_t at = from.rfind('@');
  return "<" + id + "@" + std::string(at == std::string_view::npos ? "localhost" : from.substr(at + 1)) + ">";
}

}  // namespace

bool ValidMailAddress(std::string_view address) {
  if (address.empty() || address.size() > 254) return false;
  for (char c : address) {
    const auto u = static_cast<unsigned char>(c);
    // Everything up to the blank is refused, CR and LF included, so an address cannot break out of
    // its command or header line. Bytes from 0x80 up pass.
    if (u <= 0x20 || u == 0x7f || c == '<' || c == '>' || c == '"' || c == ',' || c == ';' ||
        c == '(' || c == ')' || c == '\\') {
      return false;
    }
  }
  // The last "@" must also be the first, which leaves exactly one. "a@b" passes; "@b", "a@" and
  // "a@b@c" fail.
  const size_t at = address.rfind('@');
  return at != std::string_view::npos && at > 0 && at + 1 < address.size() &&
         address.find('@') == at;
}

// From and To are copied as they are, so the addresses must have passed ValidMailAddress; only the
// subject is made fit for a header here.
std::string MailData(const Mail& mail, std::string_view date, std::string_view message_id) {
  std::string to;
  for (const std::string& t : mail.to) to += (to.empty() ? "" : ", ") + t;
  std::string out;
  out += "From: " + mail.from + "\r\n";
  out += "To: " + to + "\r\n";
  out += "Subject: " + HeaderText(mail.subject) + "\r\n";
  out += "Date: " + std::string(date) + "\r\n";
  out += "Message-ID: " + std::string(message_id) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: 8bit\r\n\r\n";
  // CRLF line ends, and a leading dot doubled so that no line ends DATA.
  size_t pos = 0;
  const std::string_view body = mail.body;
  // The body "a\n.b" becomes "a", "..b" and the closing ".", each with CRLF. A line end at the
  // very end of the body adds no empty line, and an empty body leaves just the closing dot.
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(".")) out += '.';
    for (char c : line) {
      if (c != '\r') out += c;
    }
    out += "\r\n";
    pos = end + 1;
  }
  out += ".\r\n";
  return out;
}

// Runs in the caller's attempt and gives each network step its own step_timeout, so there is no
// single limit for the whole mail. The checks come first and fail without any traffic.
Error SendMail(Attempt& attempt, const MailServer& server, const Mail& mail,
               const SmtpOptions& options) {
  const std::string what = Format("SMTP %s:%d", server.host, server.port);
  if (!ValidMailAddress(mail.from)) return Errorf("%s: the sender %q is not valid", what, mail.from);
  if (mail.to.empty()) return Errorf("%s: no recipients", what);
  for (const std::string& to : mail.to) {
    if (!ValidMailAddress(to)) return Errorf("%s: the recipient %q is not valid", what, to);
  }
  // A password is never sent where anyone on the way can read it.
  if (!server.username.empty() && server.security == MailServer::Security::kNone) {
    return Errorf("%s: refusing to send the password without TLS", what);
  }
  const std::string data = MailData(mail, NowDate(), NewMessageId(mail.from));

  Result<std::vector<tcp::endpoint>> endpoints =
      ResolveAllowed(attempt, server.host, server.port, options.policy, options.step_timeout);
  if (!endpoints.ok()) return Error::Wrap(what, endpoints.error());
  beast::tcp_stream tcp(attempt.io());
  // Connects to the endpoints that ResolveAllowed returned under the policy, without looking the
  // name up a second time, when the answer could differ.
  ErrorCode ec = ConnectFirst(attempt, tcp.socket(), *endpoints, options.step_timeout);
  // Ends the connection on success and failure alike. An error that coincides with a cancelled
  // attempt is reported as kCancelled, so that callers can tell the two apart.
  const auto finish = [&](Error err) {
    tcp.close();
    attempt.Drain();
    if (err && attempt.cancelled()) return Error::Tagged(kCancelled, what + ": cancelled");
    return Error::Wrap(what, err);
  };
  if (ec) return finish(Errorf("connect: %s", ec.message()));

  ssl::context ctx(ssl::context::tls_client);
  // With these versions switched off, TLS 1.2 is the lowest that can be negotiated.
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  if (server.security != MailServer::Security::kNone) {
    if (!server.skip_verify) {
      ctx.set_verify_mode(ssl::verify_peer);
      ctx.set_default_verify_paths(ec);
      if (!options.ca_file.empty()) ctx.load_verify_file(options.ca_file, ec);
      if (ec) return finish(Errorf("trust anchors: %s", ec.message()));
      // verify_peer alone would accept a certificate issued for any other host; this also ties it
      // to server.host.
      ctx.set_verify_callback(ssl::host_name_verification(server.host));
    } else {
      ctx.set_verify_mode(ssl::verify_none);
    }
  }
  // Wraps the same socket by reference and sends nothing until handshake runs, so the plain
  // conversation can use tcp first.
  ssl::stream<beast::tcp_stream&> tls(tcp, ctx);
  // Names the host in the handshake, so that a server with several certificates can pick the right
  // one.
  SSL_set_tlsext_host_name(tls.native_handle(), server.host.c_str());
  const auto handshake = [&]() -> Error {
    tcp.expires_after(options.step_timeout);
    ErrorCode e = attempt.Run(
        [&](std::function<void(ErrorCode)> done) {
          tls.async_handshake(ssl::stream_base::client, [done](ErrorCode x) { done(x); });
        },
        options.step_timeout);
    if (e) return Errorf("TLS handshake: %s", e.message());
    return Error();
  };
  const std::string ehlo_line = "EHLO " + options.helo_name;
  std::string buffer;

  // Here TLS comes before the greeting, so nothing of the conversation is sent in the clear.
  if (server.security == MailServer::Security::kTls) {
    if (Error err = handshake()) return finish(err);
    Conversation<decltype(tls)> c(attempt, tls, tcp, buffer, options.step_timeout);
    Result<Reply> greeting = c.Read("greeting");
    if (!greeting.ok()) return finish(greeting.error());
    if (greeting->code != 220) return finish(Errorf("greeting: %s", greeting->Summary()));
    Result<Reply> ehlo = c.Command("EHLO", ehlo_line, 250);
    if (!ehlo.ok()) return finish(ehlo.error());
    return finish(Deliver(c, *ehlo, server, mail, data));
  }

  Conversation<beast::tcp_stream> plain(attempt, tcp, tcp, buffer, options.step_timeout);
  Result<Reply> greeting = plain.Read("greeting");
  if (!greeting.ok()) return finish(greeting.error());
  if (greeting->code != 220) return finish(Errorf("greeting: %s", greeting->Summary()));
  Result<Reply> ehlo = plain.Command("EHLO", ehlo_line, 250);
  if (!ehlo.ok()) return finish(ehlo.error());
  if (server.security == MailServer::Security::kNone) {
    return finish(Deliver(plain, *ehlo, server, mail, data));
  }
  // A server without STARTTLS fails the mail; there is no fall back to plain text, as the offer
  // could have been removed on the way.
  if (!Offers(*ehlo, "STARTTLS")) return finish(Error::New("STARTTLS: the server does not offer it"));
  Result<Reply> go = plain.Command("STARTTLS", "STARTTLS", 220);
  if (!go.ok()) return finish(go.error());
  // Anything sent before the handshake could be injected by someone on the way.
  if (!buffer.empty()) return finish(Error::New("STARTTLS: the server sent more before TLS"));
  if (Error err = handshake()) return finish(err);
  Conversation<decltype(tls)> c(attempt, tls, tcp, buffer, options.step_timeout);
  // EHLO is asked again since the first list of extensions came unprotected. The server sends no
  // second greeting after STARTTLS, so none is read.
  ehlo = c.Command("EHLO", ehlo_line, 250);
  if (!ehlo.ok()) return finish(ehlo.error());
  return finish(Deliver(c, *ehlo, server, mail, data));
}

}  // namespace vorlix::dashboard::alerts
