/*
 * Finds the host inside a URL and rewrites its non-ASCII labels as Punycode. ConvertIDNToASCII
 * lets parseURLHost split the URL and note the byte span of the host, passes the decoded host
 * through hostToASCII and puts the result into that span, so the rest of the URL is copied byte
 * for byte. hostToASCII decodes each non-ASCII label from UTF-8 and gives the code points to
 * punycodeEncode. The functions share no state and report malformed input as an error.
 */
#include "net/dns/idna.h"

#include <cstdint>
#include <limits>

#include "common/format.h"
#include "net/dns/net_util.h"

namespace vorlix::utils {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ASCII that may stand unescaped in a host (RFC 3986 reg-name and IP literal).
bool hostByteAllowed(unsigned char c) {
  // Bytes of UTF-8 sequences pass here; decodeUTF8 checks them once the host is split into labels.
  if (c >= 0x80) return true;
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

Result<std::string> unescapeHost(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  for (size_t i = 0; i < host.size(); ++i) {
    auto c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      // Both digits must exist before they are read, and a bad first digit also sets lo to -1, so
      // one test covers both. "%C3" becomes the byte 0xC3, while "%41" is refused because its
      // value is below 0x80.
      int hi = i + 2 < host.size() ? hexValue(host[i + 1]) : -1;
      int lo = hi >= 0 ? hexValue(host[i + 2]) : -1;
      // Escaped ASCII would smuggle characters a host cannot hold; "%25" is
      // the one exception (it introduces an IPv6 zone).
      if (lo < 0 || (hi < 8 && host.substr(i, 3) != "%25")) {
        return Errorf("invalid URL escape %q",
                      host.substr(i, std::min<size_t>(3, host.size() - i)));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    if (!hostByteAllowed(c)) {
      return Errorf("invalid character %q in host name", std::string_view(&host[i], 1));
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// The text still has its colon. A lone ":" passes, and the range is not checked, so ":99999"
// passes too.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool validUserinfo(std::string_view text) {
  for (char c : text) {
    if (isAlpha(c) || isDigit(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      // The userinfo ends at the last '@' of the authority, so an earlier one is part of it.
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool decodeUTF8(std::string_view text, std::u32string& out) {
  for (size_t i = 0; i < text.size();) {
    auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int extra;
    char32_t cp, min;
    if ((b0 & 0xE0) == 0xC0) {
      extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails before its missing bytes are read.
    if (text.size() - i <= static_cast<size_t>(extra)) return false;
    for (int k = 1; k <= extra; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // min is the smallest value that needs this many bytes, so anything lower is an overlong form:
    // C0 80 gives 0, below 0x80. E2 82 AC gives 0x20AC, which is at least 0x800 and passes.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back(cp);
    i += extra + 1;
  }
  return true;
}

// RFC 3492 section 5 parameters.
constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr uint32_t kInitialBias = 72, kInitialN = 0x80;
constexpr uint32_t kMaxInt = std::numeric_limits<uint32_t>::max();

char encodeDigit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Derives the next bias from the size of this delta, so that the digit thresholds suit numbers of
// similar size. For delta 745, six points and first_time: 745 / 700 = 1, plus 1 / 6 = 0 stays 1,
// the loop is not entered, and 36 * 1 / 39 gives 0.
uint32_t adapt(uint32_t delta, uint32_t num_points, bool first_time) {
  delta = first_time ? delta / kDamp : delta / 2;
  delta += delta / num_points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (((kBase - kTMin + 1) * delta) / (delta + kSkew));
}

}  // namespace

// ASCII characters are copied first; the others follow in code point order, each as a number that
// encodes both its value and its position. For "bücher" this gives "bcher-" and then delta 124 * 6
// + 1 = 745, written as "kva".
Result<std::string> punycodeEncode(std::u32string_view input) {
  const Error overflow = Error::New("idna: punycode overflow");
  if (input.size() >= kMaxInt) return overflow;
  std::string out;
  for (char32_t c : input) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const auto basic = static_cast<uint32_t>(out.size());
  uint32_t handled = basic;
  if (basic > 0) out.push_back('-');

  uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  const auto length = static_cast<uint32_t>(input.size());
  while (handled < length) {
    uint32_t m = kMaxInt;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // Tested by division, since the product itself could wrap.
    if (m - n > (kMaxInt - delta) / (handled + 1)) return overflow;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n) {
        if (delta == kMaxInt) return overflow;
        ++delta;
      }
      if (c != n) continue;
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        // The threshold is k - bias held between 1 and 26, and a digit below it ends the number,
        // so no separator is needed. For q = 745 and bias 72, t = 1 gives 1 + 744 % 35 = 10, "k";
        // then q = 21 gives 21, "v"; then q = 0 is below t = 26 and ends the number with "a".
        uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        out.push_back(encodeDigit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(encodeDigit(q));
      bias = adapt(delta, handled + 1, handled == basic);
      // A repeat of the same code point is met later in this pass and counts its distance from
      // here.
      delta = 0;
      ++handled;
    }
    if (delta == kMaxInt) return overflow;
    ++delta;
    ++n;
  }
  return out;
}

// Only '.' separates labels. Empty labels are copied as they are, so a trailing dot survives.
Result<std::string> hostToASCII(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == host.npos ? host.npos : dot - start);
    bool ascii = true;
    for (char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
      out.append(label);
    } else {
      std::u32string points;
      if (!decodeUTF8(label, points)) return Errorf("idna: invalid UTF-8 in label %q", label);
      auto encoded = punycodeEncode(points);
      if (!encoded.ok()) return encoded.error();
      out.append("xn--").append(*encoded);
    }
    if (dot == host.npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  return out;
}

Result<URLHost> parseURLHost(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Error::New("parse URL: invalid control character in URL");
    }
  }
  URLHost parts;
  std::string_view rest = url.substr(0, url.find('#'));
  size_t offset = 0;  // of `rest` within `url`
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("parse URL: missing protocol scheme");
      parts.scheme = std::string(rest.substr(0, i));
      offset = i + 1;
    }
    break;
  }
  rest = rest.substr(offset);
  // Fragment and query are cut off before '/' and '@' are looked for, so neither can be taken from
  // them.
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("//") || (parts.scheme.empty() && rest.starts_with("///"))) {
    if (parts.scheme.empty()) {
      size_t colon = rest.find(':'), slash = rest.find('/');
      if (colon != rest.npos && (slash == rest.npos || colon < slash)) {
        return Error::New("parse URL: first path segment in URL cannot contain colon");
      }
    }
    return parts;
  }
  offset += 2;
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  parts.has_authority = true;

  std::string_view hostport = authority;
  if (size_t at = authority.rfind('@'); at != authority.npos) {
    if (!validUserinfo(authority.substr(0, at))) {
      return Error::New("parse URL: invalid userinfo");
    }
    hostport = authority.substr(at + 1);
    offset += at + 1;
  }

  std::string_view host = hostport;
  std::string_view colon_port;
  if (hostport.starts_with('[')) {
    size_t close = hostport.rfind(']');
    if (close == hostport.npos) return Error::New("parse URL: missing ']' in host");
    colon_port = hostport.substr(close + 1);
    host = hostport.substr(0, close + 1);
    parts.bracketed = true;
  } else if (size_t colon = hostport.rfind(':'); colon != hostport.npos) {
    colon_port = hostport.substr(colon);
    host = hostport.substr(0, colon);
  }
  if (!validOptionalPort(colon_port)) {
    return Errorf("parse URL: invalid port %q after host", colon_port);
  }
  auto decoded = unescapeHost(parts.bracketed ? host.substr(1, host.size() - 2) : host);
  if (!decoded.ok()) return Error::Wrap("parse URL", decoded.error());
  parts.host = std::move(decoded.value());
  if (!colon_port.empty()) parts.port = std::string(colon_port.substr(1));
  // The span counts bytes as written: "%C3%BC" covers six bytes while host holds two.
  parts.host_begin = offset;
  parts.host_end = offset + host.size();
  return parts;
}

Result<std::string> ConvertIDNToASCII(std::string_view url) {
  auto parts = parseURLHost(url);
  if (!parts.ok()) return parts.error();
  if (!parts->has_authority || parts->bracketed ||
      dns::classifyIP(parts->host) != dns::IPFamily::kNone) {
    return std::string(url);
  }
  auto ascii = hostToASCII(parts->host);
  if (!ascii.ok()) return ascii.error();
  // Returning the original text keeps escapes such as "%25", which the decoded host no longer has.
  if (*ascii == parts->host) return std::string(url);
  std::string out(url.substr(0, parts->host_begin));
  out.append(*ascii).append(url.substr(parts->host_end));
  return out;
}

}  // namespace vorlix::utils
