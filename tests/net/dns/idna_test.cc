/*
 * Checks the Punycode encoder, the conversion of a URL's host to ASCII, and the URL host parser
 * underneath such work, mostly through tables of inputs and exact results. The encoder takes code
 * points, while the URL functions take UTF-8 bytes, so a small helper builds UTF-8 text from code
 * points. Error messages are compared in full, which also proves that no part of the URL's query
 * slips into them.
 */
#include "net/dns/idna.h"

#include <gtest/gtest.h>

namespace vorlix::utils {
namespace {

// Chooses one to four bytes by the size of the code point; U+4ED6, for example, becomes E4 BB 96.
// Input is not validated, so callers must pass real code points, not surrogates.
std::string utf8(std::u32string_view points) {
  std::string out;
  for (char32_t c : points) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      // U+10FFFF, the largest code point, ends up here as F4 8F BF BF.
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// RFC 3492 section 7.1.
TEST(PunycodeTest, SampleStrings) {
  struct Case {
    const char* name;
    std::u32string in;
    const char* want;
  } cases[] = {
      {"(A) Arabic",
       U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631"
       U"\u0628\u064A\u061F",
       "egbpdaj6bu4bxfgehfvwxn"},
      {"(B) Chinese (simplified)", U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587",
       "ihqwcrb4cv8a8dqg056pqjye"},
      {"(D) Czech", U"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky",
       "Proprostnemluvesky-uyb24dma41a"},
      {"(L) 3<nen>B<gumi><kinpachi><sensei>", U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F",
       "3B-ww4c5e180e575a65lsy2b"},
      {"(S) -> $1.00 <-", U"-> $1.00 <-", "-> $1.00 <--"},
  };
  for (const Case& c : cases) {
    // The result has no "xn--" prefix. ASCII characters come first with their case kept, then a
    // "-" and the encoded rest, so the all-ASCII sample (S) simply gains one trailing "-".
    auto encoded = punycodeEncode(c.in);
    ASSERT_TRUE(encoded.ok()) << c.name;
    EXPECT_EQ(*encoded, c.want) << c.name;
  }
}

TEST(PunycodeTest, DeltaOverflowIsAnError) {
  // 5000 basic code points before U+10FFFF push delta past 32 bits.
  std::u32string label(5000, U'a');
  // The encoder starts at code point 128 and multiplies the gap by the characters handled plus
  // one: (1114111 - 128) * 5001 = 5571028983, above the 32-bit limit of 4294967295.
  label.push_back(U'\U0010FFFF');
  auto encoded = punycodeEncode(label);
  ASSERT_FALSE(encoded.ok());
  EXPECT_EQ(encoded.error().message(), "idna: punycode overflow");
}

TEST(ConvertIDNToASCIITest, ConvertsOnlyNonASCIILabelsOfTheHost) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://bücher.example/x", "http://xn--bcher-kva.example/x"},
      {"wss://user:pw@bücher.example:8443/api/clients/v2/rpc?token=ü#ä",
       "wss://user:pw@xn--bcher-kva.example:8443/api/clients/v2/rpc?token=ü#ä"},
      {"https://Bücher.münchen.example", "https://xn--Bcher-kva.xn--mnchen-3ya.example"},
      {"http://b%C3%BCcher.example/", "http://xn--bcher-kva.example/"},
      {"ws://" + utf8(U"\u4ED6\u4EEC") + ".example?token=a", "ws://xn--8mqxb.example?token=a"},
      {"http://[2001:db8::1]:8080/x?y", "http://[2001:db8::1]:8080/x?y"},
      {"http://192.0.2.1:80/", "http://192.0.2.1:80/"},
      {"https://dashboard.example.com/x?token=abc", "https://dashboard.example.com/x?token=abc"},
      {"mailto:bücher@example", "mailto:bücher@example"},
      {"/relative/bücher", "/relative/bücher"},
  };
  for (const Case& c : cases) {
    // For "bücher" the letters "bcher" are copied, and ü (252) at index 1 gives the delta (252 -
    // 128) * 6 + 1 = 745, written "kva". Percent-escapes in the host are decoded first, letter
    // case survives, and user info, port, path, query and fragment stay as they were.
    auto out = ConvertIDNToASCII(c.in);
    ASSERT_TRUE(out.ok()) << c.in << ": " << out.error().message();
    EXPECT_EQ(*out, c.want) << c.in;
  }
}

TEST(ConvertIDNToASCIITest, FailuresNeverEchoTheQuery) {
  // The invalid-byte row splits its literal after \xFF because a hex escape takes every hex digit
  // that follows and would swallow the "ce" of "cher".
  struct Case {
    std::string in, error;
  } cases[] = {
      {"ws://bücher.example:80x/?token=secret-token",
       "parse URL: invalid port \":80x\" after host"},
      {"ws://[2001:db8::1/?token=secret-token", "parse URL: missing ']' in host"},
      {"ws://b\xFF"
       "cher.example/?token=secret-token",
       "idna: invalid UTF-8 in label \"b\\xffcher\""},
      {"ws://exa mple/?token=secret-token", "parse URL: invalid character \" \" in host name"},
      {"ws://bücher.example/\n?token=secret-token", "parse URL: invalid control character in URL"},
      {"://host/?token=secret-token", "parse URL: missing protocol scheme"},
      {"ws://" + std::string(5000, 'a') + utf8(U"\U0010FFFF") + "/?token=secret-token",
       "idna: punycode overflow"},
  };
  for (const Case& c : cases) {
    auto out = ConvertIDNToASCII(c.in);
    ASSERT_FALSE(out.ok()) << c.in;
    // Messages may quote the offending piece, such as the port ":80x" or the label with its bad
    // byte escaped, but an equal match leaves no room for the token.
    EXPECT_EQ(out.error().message(), c.error);
  }
}

TEST(ParseURLHostTest, FindsHostAndPort) {
  auto parts = parseURLHost("wss://u@[2001:db8::1]:8443/p?token=x");
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(parts->scheme, "wss");
  EXPECT_EQ(parts->host, "2001:db8::1");
  EXPECT_EQ(parts->port, "8443");
  EXPECT_TRUE(parts->bracketed);
  EXPECT_EQ(parts->host_begin, 8u);
  EXPECT_EQ(parts->host_end, 21u);
}

}  // namespace
}  // namespace vorlix::utils
