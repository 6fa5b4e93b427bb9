/*
 * Low-level helpers for what crosses the wire: unpacking gzip bodies, splitting and masking
 * request targets, random identifiers, comparing secrets, and formatting text for output. They
 * share no mutable state, so each call depends only on its arguments and the system. Target
 * parsing and masking both rest on the same percent decoder, and the random hex and UUID functions
 * both draw from one loop over the kernel's generator.
 */
#include "dashboard/server/wire.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <ctime>

#include "common/format.h"

namespace vorlix::dashboard {

const ErrorTag kTooLarge = {"too large"};

// Inflates in pieces of up to 16 KiB and stops as soon as the total would pass the limit, so a
// small body cannot expand without bound. That failure carries the kTooLarge tag, which tells it
// apart from corrupt data.
Result<std::string> Gunzip(std::string_view data, size_t limit) {
  z_stream z = {};
  // Adding 16 makes zlib accept the gzip format only, not a bare zlib stream.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Error::New("gzip: cannot initialise");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  Error err;
  char buf[16384];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t produced = sizeof(buf) - z.avail_out;
    // Checked before appending, so the output never exceeds the limit; a body of exactly that size
    // passes.
    if (out.size() + produced > limit) {
      err = Error::Tagged(kTooLarge, Format("gzip: body larger than %d bytes", limit));
      break;
    }
    out.append(buf, produced);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // The reset keeps the input position, so the next member is read from where the last one
      // ended and its output is appended to the same string.
      inflateReset(&z);  // another member follows
      continue;
    }
    if (rc == Z_OK) continue;
    // No input left and no progress possible means the stream was cut short; empty input ends here
    // too.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      err = Error::New("gzip: unexpected end of data");
    } else {
      err = Error::New(Format("gzip: %s", z.msg != nullptr ? z.msg : "corrupt data"));
    }
    break;
  }
  inflateEnd(&z);
  if (err) return err;
  return out;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// With plus_is_space, '+' becomes a space as in form-encoded queries; otherwise it stays. A bad
// escape fails the whole text instead of being passed through.
Result<std::string> PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must be present: "%4" fails here, while "%41" goes on to give 4 * 16 + 1 = 65,
      // the letter A.
      if (i + 2 >= text.size()) return Error::New(Format("invalid escape in %q", text));
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return Error::New(Format("invalid escape in %q", text));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Target::Param(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return {};
}

// Leaves the path encoded and decodes the query into pairs, keeping their order and duplicates.
// "/a?x=1&&y" gives the path "/a" with x as "1" and y as empty; the empty piece is skipped.
Result<Target> ParseTarget(std::string_view target) {
  Target out;
  const size_t q = target.find('?');
  out.path = std::string(target.substr(0, q));
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    Result<std::string> key = PercentDecode(pair.substr(0, eq), true);
    Result<std::string> value = PercentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key.ok()) return Error::Wrap("query", key.error());
    if (!value.ok()) return Error::Wrap("query", value.error());
    out.query.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// Works on the raw text and copies what it does not mask unchanged, so "/a?token=abc&x=1" becomes
// "/a?token=[REDACTED]&x=1". It cannot fail, even on a target ParseTarget rejects.
std::string RedactTarget(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view rest = target.substr(q + 1);
  bool first = true;
  while (true) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    const size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    // Compare decoded keys, so "%74oken" is masked too.
    const Result<std::string> decoded = PercentDecode(key, true);
    // A key that does not decode cannot be ruled out as a secret, so it is treated as one.
    const bool secret = !decoded.ok() || *decoded == "token" || *decoded == "transfer_token";
    if (secret && eq != std::string_view::npos) {
      out.append(key).append("=[REDACTED]");
    } else if (secret && !decoded.ok()) {
      // With no '=' there is no telling key from value, so the whole piece is masked. A bare
      // "token" has no value to hide and is copied as it is.
      out.append("[REDACTED]");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

Error FillRandom(void* data, size_t size) {
  auto* p = static_cast<unsigned char*>(data);
  while (size > 0) {
    // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes
    // on until the buffer is full.
    const ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "getrandom");
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return Error();
}

namespace {

std::string Hex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

}  // namespace

Result<std::string> RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  VORLIX_RETURN_IF_ERROR(FillRandom(buf.data(), buf.size()));
  return Hex(buf.data(), buf.size());
}

Result<std::string> RandomUuid() {
  unsigned char b[16];
  VORLIX_RETURN_IF_ERROR(FillRandom(b, sizeof(b)));
  // Sets the version to 4 and, in byte 8, the variant bits to binary 10; the other 122 bits stay
  // random. A byte of 0xFF becomes 0x4F here and 0xBF below.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::string h = Hex(b, sizeof(b));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

Digest SecretDigest(std::string_view secret) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), d.data());
  return d;
}

bool DigestEqual(const Digest& a, const Digest& b) {
  // Takes the same time wherever the digests differ, so timing does not reveal how much of them
  // matched.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Comparing digests gives both sides one fixed length, whatever the lengths of the inputs.
bool SecretEqual(std::string_view a, std::string_view b) {
  return DigestEqual(SecretDigest(a), SecretDigest(b));
}

// Bounds the depth in one pass without recursion, and ignores brackets inside strings. "[[1]]"
// passes with a maximum of 2 and fails with 1. It does not validate: mismatched or surplus closing
// brackets still give true.
bool JsonNestingWithin(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::string FormatTimeUTC(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  // The cast truncates toward zero, so times before 1970 leave a negative remainder. Half a second
  // before the epoch gives 0 s and -500000000 ns, which becomes -1 s and 500000000 ns.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= seconds(1);
  }
  const time_t t = static_cast<time_t>(secs.count());
  struct tm utc = {};
  gmtime_r(&t, &utc);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string out = buf;
  // A non-zero fraction has a non-zero digit, so stripping zeros stops before the point; 5000000
  // ns prints as ".005".
  if (nanos != 0) {
    std::snprintf(buf, sizeof(buf), ".%09lld", static_cast<long long>(nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + "Z";
}

// Gives addresses that should count as one client the same key. Text that is not IPv6, plain IPv4
// included, comes back unchanged.
std::string AddressKey(std::string_view address) {
  const std::string text(address);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  char out[INET6_ADDRSTRLEN] = {};
  // An IPv4 address wrapped in IPv6 gets the key of its plain IPv4 form, taken from the last four
  // bytes.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    in_addr v4{};
    std::memcpy(&v4, &v6.s6_addr[12], sizeof(v4));
    return ::inet_ntop(AF_INET, &v4, out, sizeof(out)) != nullptr ? std::string(out) : text;
  }
  // Clears the lower 64 bits, so all addresses within one /64 network share a key.
  std::memset(&v6.s6_addr[8], 0, 8);
  if (::inet_ntop(AF_INET6, &v6, out, sizeof(out)) == nullptr) return text;
  return std::string(out) + "/64";
}

std::string Snippet(std::string_view text, size_t max) {
  if (text.size() <= max) return Quote(text);
  // The limit counts bytes before quoting, and the dots stand outside the quotes to show that text
  // was cut.
  return Quote(text.substr(0, max)) + "...";
}

}  // namespace vorlix::dashboard
