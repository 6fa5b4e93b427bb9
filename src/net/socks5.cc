/*
 * Opens a tunnel through a SOCKS5 proxy by writing one message at a time and reading its reply
 * before the next. Socks5Connect first checks and encodes its input, then has negotiateMethod
 * settle authentication, and last sends the connect request and consumes the reply to its final
 * byte. The only state is the position in the caller's stream, so after an error that stream is
 * somewhere inside the handshake and cannot carry another attempt.
 */
#include "net/socks5.h"

#include <arpa/inet.h>

#include <array>
#include <span>
#include <string_view>

#include "common/format.h"

namespace vorlix::net {
namespace {

// Wire values. The value 0x01 has three meanings here, depending on the field: the version of the
// password exchange, the connect command and the IPv4 address type.
constexpr uint8_t kVersion = 0x05;
constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kMethodPassword = 0x02;
constexpr uint8_t kNoAcceptableMethod = 0xff;
constexpr uint8_t kPasswordVersion = 0x01;
constexpr uint8_t kCommandConnect = 0x01;
constexpr uint8_t kAddressIPv4 = 0x01;
constexpr uint8_t kAddressName = 0x03;
constexpr uint8_t kAddressIPv6 = 0x04;

// Reads exactly `buffer.size()` bytes, never more: whatever follows the
// proxy's reply belongs to the target.
Error readExact(ByteStream& stream, std::span<char> buffer, std::string_view what) {
  size_t done = 0;
  while (done < buffer.size()) {
    // Only the part still missing is asked for, so short reads add up and no byte beyond the
    // buffer is taken.
    Result<size_t> got = stream.ReadSome(buffer.subspan(done));
    if (!got.ok()) return Error::Wrap(Format("socks5: read %s", what), got.error());
    if (*got == 0) return Errorf("socks5: proxy closed the connection before its %s", what);
    done += *got;
  }
  return Error();
}

// `what` names the step and never holds the data, which keeps credentials out of the error text.
Error send(ByteStream& stream, std::string_view data, std::string_view what) {
  return Error::Wrap(Format("socks5: send %s", what), stream.WriteAll(data));
}

// Where char is signed, 0xff would read as -1 and never equal kNoAcceptableMethod; the cast
// prevents that.
uint8_t byteAt(std::span<const char> bytes, size_t at) { return static_cast<uint8_t>(bytes[at]); }

Error checkVersion(uint8_t got, uint8_t want, std::string_view what) {
  if (got == want) return Error();
  return Errorf("socks5: malformed %s: version 0x%02x, want 0x%02x", what, got, want);
}

// The greeting is the version, a count and that many methods: 05 02 00 02 with a user name, 05 01
// 00 without. A password given without a user name is not used.
Error negotiateMethod(ByteStream& stream, const Socks5Credentials& credentials) {
  const bool offer_password = !credentials.username.empty();
  std::string greeting{static_cast<char>(kVersion)};
  if (offer_password) {
    greeting += {2, static_cast<char>(kMethodNone), static_cast<char>(kMethodPassword)};
  } else {
    greeting += {1, static_cast<char>(kMethodNone)};
  }
  VORLIX_RETURN_IF_ERROR(send(stream, greeting, "greeting"));

  std::array<char, 2> reply;
  VORLIX_RETURN_IF_ERROR(readExact(stream, reply, "method choice"));
  VORLIX_RETURN_IF_ERROR(checkVersion(byteAt(reply, 0), kVersion, "method choice"));
  const uint8_t method = byteAt(reply, 1);
  // The proxy may pick this even when a password was offered; the credentials are then never sent.
  if (method == kMethodNone) return Error();
  if (method == kMethodPassword && offer_password) {
    // Each field follows its one-byte length: "ab" and "xyz" give 01 02 "ab" 03 "xyz". This relies
    // on Socks5Connect having limited both to 255 bytes.
    std::string request{static_cast<char>(kPasswordVersion)};
    request += static_cast<char>(credentials.username.size());
    request += credentials.username;
    request += static_cast<char>(credentials.password.size());
    request += credentials.password;
    VORLIX_RETURN_IF_ERROR(send(stream, request, "credentials"));
    std::array<char, 2> status;
    VORLIX_RETURN_IF_ERROR(readExact(stream, status, "authentication reply"));
    // Some proxies answer with the SOCKS version instead of the
    // sub-negotiation's; the status byte is what matters.
    if (byteAt(status, 0) != kPasswordVersion && byteAt(status, 0) != kVersion) {
      return checkVersion(byteAt(status, 0), kPasswordVersion, "authentication reply");
    }
    if (byteAt(status, 1) != 0) {
      return Error::New("socks5: username/password authentication failed");
    }
    return Error();
  }
  if (method == kNoAcceptableMethod) {
    return Error::New(offer_password
                          ? "socks5: proxy accepts none of the offered authentication methods "
                            "(none, username/password)"
                          : "socks5: proxy accepts none of the offered authentication methods "
                            "(none): it may need a username and password");
  }
  return Errorf("socks5: proxy chose authentication method 0x%02x, which was not offered", method);
}

// Builds the address part of the request: type, address, then port. Literals are tried before
// names, so an IP address is sent in binary form and the proxy has nothing to resolve.
Result<std::string> encodeAddress(const Socks5Target& target) {
  std::string_view host = target.host;
  // The brackets must go because inet_pton does not accept them. The size test comes first since
  // front() needs a non-empty string.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string literal(host);
  std::array<char, 16> binary;
  std::string out;
  if (::inet_pton(AF_INET, literal.c_str(), binary.data()) == 1) {
    out += static_cast<char>(kAddressIPv4);
    out.append(binary.data(), 4);
  } else if (::inet_pton(AF_INET6, literal.c_str(), binary.data()) == 1) {
    out += static_cast<char>(kAddressIPv6);
    out.append(binary.data(), 16);
  } else {
    if (literal.empty()) return Error::New("socks5: empty target host");
    // The length is sent as a single byte, so a longer name could not be expressed.
    if (literal.size() > 255) {
      return Errorf("socks5: target host name is longer than 255 bytes (%d)", literal.size());
    }
    out += static_cast<char>(kAddressName);
    out += static_cast<char>(literal.size());
    out += literal;
  }
  // The port goes out high byte first: 443 is sent as 01 bb.
  out += static_cast<char>(target.port >> 8);
  out += static_cast<char>(target.port & 0xff);
  return out;
}

}  // namespace

std::string Socks5ReplyText(uint8_t code) {
  switch (code) {
    case 0x00:
      return "socks5: succeeded";
    case 0x01:
      return "socks5: general SOCKS server failure";
    case 0x02:
      return "socks5: connection not allowed by ruleset";
    case 0x03:
      return "socks5: network unreachable";
    case 0x04:
      return "socks5: host unreachable";
    case 0x05:
      return "socks5: connection refused by destination host";
    case 0x06:
      return "socks5: TTL expired";
    case 0x07:
      return "socks5: command not supported";
    case 0x08:
      return "socks5: address type not supported";
    default:
      return Format("socks5: unknown reply code 0x%02x", code);
  }
}

Error Socks5Connect(ByteStream& stream, const Socks5Target& target,
                    const Socks5Credentials& credentials) {
  // Checked before anything is sent: the proxy must not see a truncated field.
  if (credentials.username.size() > 255 || credentials.password.size() > 255) {
    return Error::New("socks5: username and password must be at most 255 bytes each");
  }
  // Encoding comes before the negotiation, so an unusable host fails without any traffic to the
  // proxy.
  Result<std::string> address = encodeAddress(target);
  if (!address.ok()) return address.error();

  VORLIX_RETURN_IF_ERROR(negotiateMethod(stream, credentials));

  // The third byte is reserved by the protocol and must be zero.
  std::string request{static_cast<char>(kVersion), static_cast<char>(kCommandConnect), 0};
  request += *address;
  VORLIX_RETURN_IF_ERROR(send(stream, request, "connect request"));

  std::array<char, 4> head;
  VORLIX_RETURN_IF_ERROR(readExact(stream, head, "connect reply"));
  VORLIX_RETURN_IF_ERROR(checkVersion(byteAt(head, 0), kVersion, "connect reply"));
  // A refusal returns at once and leaves the rest of the reply unread in the stream.
  if (byteAt(head, 1) != 0) return Error::New(Socks5ReplyText(byteAt(head, 1)));

  // The bound address is read and dropped so the stream starts at the target's bytes.
  size_t rest = 0;
  switch (byteAt(head, 3)) {
    case kAddressIPv4:
      rest = 4 + 2;
      break;
    case kAddressIPv6:
      rest = 16 + 2;
      break;
    case kAddressName: {
      std::array<char, 1> length;
      VORLIX_RETURN_IF_ERROR(readExact(stream, length, "connect reply"));
      // A name carries its own length byte, and two port bytes follow: a 9-byte name leaves 11
      // bytes to read. The largest case, 255 + 2, is exactly the size of `bound`.
      rest = byteAt(length, 0) + 2;
      break;
    }
    default:
      return Errorf("socks5: malformed connect reply: address type 0x%02x", byteAt(head, 3));
  }
  std::array<char, 255 + 2> bound;
  return readExact(stream, std::span<char>(bound.data(), rest), "connect reply");
}

}  // namespace vorlix::net
