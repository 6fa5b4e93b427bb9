/*
 * Checks the formatter by comparing its text with fixed expected strings, mostly row by row from
 * tables. FormatV takes a format and a list of arguments, Format takes the arguments directly, and
 * ValueText, Errorf and Quote are checked against the same verb rules. A wrong verb, a missing
 * argument or a surplus one must appear inside the result as a %!... note, so a bad format still
 * yields text. The Errorf tests also check which errors stay reachable after wrapping, and a
 * brute-force test runs short formats over the flag and verb characters.
 */
#include "common/format.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace vorlix {
namespace {

// The Errorf tests look for this tag through Is(), which tells a kept error from one whose text
// alone was copied.
constexpr ErrorTag kRootCause{"root cause"};

// One case: FormatV(format, args) must give exactly the expected text. The two views point at
// string literals, which live as long as the program.
struct FormatRow {
  std::string_view format;
  std::vector<FormatArg> args;
  std::string_view expected;
};

TEST(FormatTest, Table) {
  static const Error boom = Error::New("boom");
  // A default-constructed Error means success. It prints as <nil> under %v but counts as a wrong
  // kind for %s and %w.
  static const Error nil;
  static const std::vector<std::string> abc = {"a", "b", "c"};
  static const std::vector<std::string> none;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Width applies after precision: "%6.3d" of -7 first becomes -007 and is then padded to six
  // characters. A zero flag beside a minus is ignored, so "%-05d" of 7 pads with spaces on the
  // right. Infinity is never padded with zeros: "%05v" gives " +Inf". A format that ends before
  // its verb uses up no argument, so "%-0" with 1 reports both NOVERB and EXTRA.
  const FormatRow rows[] = {
      // %s and %d, and the wrong kinds for them.
      {"%s", {"abc"}, "abc"},
      {"%s", {5}, "%!s(int=5)"},
      {"%s", {2.5}, "%!s(float64=2.5)"},
      {"%s", {true}, "%!s(bool=true)"},
      {"%d|%d", {42, -42}, "42|-42"},
      {"%d", {std::numeric_limits<long long>::min()}, "-9223372036854775808"},
      {"%d", {std::numeric_limits<unsigned long long>::max()}, "18446744073709551615"},
      {"%d", {"abc"}, "%!d(string=abc)"},
      {"%d", {true}, "%!d(bool=true)"},
      {"%z", {3}, "%!z(int=3)"},
      // %v and %+v.
      {"%v|%v|%v|%v", {"abc", 7, true, false}, "abc|7|true|false"},
      {"%+v|%+v", {5, "x"}, "5|x"},
      {"%#v", {"x"}, R"("x")"},
      {"%t", {false}, "false"},
      // Integers in other bases, flags and widths.
      {"%x %X %o %b", {255, 255, 8, 5}, "ff FF 10 101"},
      {"%x", {-255}, "-ff"},
      {"%#x %#o %#o", {255, 8, 0}, "0xff 010 0"},
      {"%04o", {0755}, "0755"},
      {"%04o", {8}, "0010"},
      {"%+d|% d|%+d", {5, 5, -5}, "+5| 5|-5"},
      {"%5d|%-5d|%05d|%-05d|", {42, 42, -42, 7}, "   42|42   |-0042|7    |"},
      {"%.3d|%6.3d|%.0d|", {7, -7, 0}, "007|  -007||"},
      // Text: width and precision count characters, not bytes.
      {"%6s|%-6s|", {"ab", "ab"}, "    ab|ab    |"},
      {"%4s|%.2s", {"é", "héllo"}, "   é|hé"},
      {"%x|%X", {"hi", "\xff"}, "6869|FF"},
      {"%q", {"a\"b\n"}, R"("a\"b\n")"},
      // Errors.
      {"%v %s %w", {boom, boom, boom}, "boom boom boom"},
      {"%q|%6v", {boom, boom}, R"("boom"|  boom)"},
      {"%d", {boom}, "%!d(error=boom)"},
      {"%v|%s|%w", {nil, nil, nil}, "<nil>|%!s(<nil>)|%!w(<nil>)"},
      {"%w", {"abc"}, "%!w(string=abc)"},
      // Lists apply the verb to each element.
      {"%v|%s", {abc, abc}, "[a b c]|[a b c]"},
      {"%q", {abc}, R"(["a" "b" "c"])"},
      {"%2v", {abc}, "[ a  b  c]"},
      {"%d", {abc}, "[%!d(string=a) %!d(string=b) %!d(string=c)]"},
      {"%v", {none}, "[]"},
      {"%#v", {abc}, R"([]string{"a", "b", "c"})"},
      // Floats: shortest text that reads back, exponent below -4 or from 21.
      {"%v", {2.5}, "2.5"},
      {"%v", {10.0}, "10"},
      {"%v", {0.1}, "0.1"},
      {"%v", {0.1 + 0.2}, "0.30000000000000004"},
      {"%v", {1e21}, "1e+21"},
      {"%v", {1e20}, "100000000000000000000"},
      {"%v", {0.0001}, "0.0001"},
      {"%v", {0.00001}, "1e-05"},
      {"%v", {123456789.125}, "123456789.125"},
      {"%v", {-1.5e-7}, "-1.5e-07"},
      {"%v", {5e-324}, "5e-324"},
      {"%v", {1.7976931348623157e308}, "1.7976931348623157e+308"},
      {"%v|%v", {0.0, -0.0}, "0|-0"},
      {"%v|%v|%v", {kInf, -kInf, std::nan("")}, "+Inf|-Inf|NaN"},
      {"%05v|%06v|%+v", {kInf, 2.5, 2.5}, " +Inf|0002.5|2.5"},
      {"%f|%.2f|%06.2f|%+.1f", {2.5, 3.14159, -3.14159, 2.0}, "2.500000|3.14|-03.14|+2.0"},
      {"%e|%E", {1e21, 1e21}, "1.000000e+21|1.000000E+21"},
      // Mistakes show in the text.
      {"100%%", {}, "100%"},
      {"%d", {}, "%!d(MISSING)"},
      {"%d %s", {1}, "1 %!s(MISSING)"},
      {"x", {"y"}, "x%!(EXTRA string=y)"},
      {"%d", {1, "y", 2.5}, "1%!(EXTRA string=y, float64=2.5)"},
      {"", {nil}, "%!(EXTRA <nil>)"},
      {"50%", {}, "50%!(NOVERB)"},
      {"%-0", {1}, "%!(NOVERB)%!(EXTRA int=1)"},
      {"%5.", {}, "%!(NOVERB)"},
      {"%é", {1}, "%!é(int=1)"},
      {"%\xff", {1}, "%!\xEF\xBF\xBD(int=1)"},
  };
  // The format is added to the failure message because all rows share this one check.
  for (const FormatRow& row : rows) {
    EXPECT_EQ(FormatV(row.format, row.args), row.expected) << "format: " << row.format;
  }
}

// The variadic form must build the same argument list that FormatV takes, including an unsigned
// value under %d and a call with no arguments at all.
TEST(FormatTest, TemplateMatchesSpanForm) {
  EXPECT_EQ(Format("%s has %d items, ratio %v", "disk", 3u, 0.5), "disk has 3 items, ratio 0.5");
  EXPECT_EQ(Format("no args"), "no args");
}

TEST(FormatTest, HugeWidthAndPrecisionAreClamped) {
  // The width has twenty digits, more than a 64-bit integer holds, so parsing must stop at the
  // limit of 4096 rather than overflow.
  EXPECT_EQ(Format("%99999999999999999999d", 1).size(), 4096u);
  // 4097 is the clamped width of 4096 plus the literal bar after it.
  EXPECT_EQ(Format("%-5000s|", "x").size(), 4097u);
  // Precision has the same limit, counted in digits after the point: "1." and then 4096 zeros.
  EXPECT_EQ(Format("%.99999999999f", 1.0), "1." + std::string(4096, '0'));
  // For text, precision is only an upper bound, so a huge one leaves a short string as it is.
  EXPECT_EQ(Format("%.99999999999s", "abc"), "abc");
}

// Every short format built from verbs, flags and digits, against each kind of
// argument: mistakes must show as text, never as a crash or an overread.
TEST(FormatTest, OddFormatsNeverCrash) {
  static const Error boom = Error::New("boom");
  static const Error nil;
  static const std::vector<std::string> list = {"x", "\xff"};
  // A format of at most four characters holds at most two verbs, since each needs a percent sign
  // and a verb. At least six of these eight arguments are therefore left over, and the EXTRA note
  // keeps the result from being empty. The first text ends in a lone lead byte, which would expose
  // a reader that trusts the sequence length.
  const std::vector<FormatArg> args = {"t\xc3", -7, 3000000000u, 1e300, true, boom, nil, list};
  // Twenty characters, the last one a lead byte with nothing after it. Lengths 1 to 4 give 20 +
  // 400 + 8000 + 160000 = 168420 formats.
  constexpr std::string_view kAlphabet = "%-+#0 .9dsvqwxXofet\xc3";
  std::string format;
  for (size_t len = 1; len <= 4; ++len) {
    size_t combos = 1;
    for (size_t k = 0; k < len; ++k) combos *= kAlphabet.size();
    // n is read as a number in base 20, lowest digit first, so each n spells a different format.
    // For length 2, n = 160 gives digit 0, '%', and then 160 / 20 = 8, 'd', which makes "%d".
    for (size_t n = 0; n < combos; ++n) {
      format.clear();
      for (size_t k = 0, m = n; k < len; ++k, m /= kAlphabet.size()) {
        format += kAlphabet[m % kAlphabet.size()];
      }
      EXPECT_FALSE(FormatV(format, args).empty()) << format;
    }
  }
}

// ValueText must give the same text as %v does for a single value, with lists in brackets and
// success as <nil>.
TEST(ValueTextTest, DefaultTextOfEachKind) {
  const Error boom = Error::New("boom");
  const std::vector<std::string> list = {"/", "/home"};
  EXPECT_EQ(ValueText("text"), "text");
  EXPECT_EQ(ValueText(-3), "-3");
  EXPECT_EQ(ValueText(1e21), "1e+21");
  EXPECT_EQ(ValueText(boom), "boom");
  EXPECT_EQ(ValueText(Error()), "<nil>");
  EXPECT_EQ(ValueText(list), "[/ /home]");
}

TEST(ErrorfTest, WrappedErrorStaysReachableThroughTwoLayers) {
  const Error root = Error::Tagged(kRootCause, "permission denied");
  // %q puts the path in quotes, and these quotes become part of the message that the outer layer
  // copies.
  const Error middle = Errorf("read %q: %w", "/etc/agent.json", root);
  const Error outer = Errorf("auto-discovery failed: %w", middle);
  EXPECT_EQ(outer.message(), R"(auto-discovery failed: read "/etc/agent.json": permission denied)");
  EXPECT_TRUE(middle.Is(kRootCause));
  EXPECT_TRUE(outer.Is(kRootCause));

  // The error number travels the same way as the tag: it is set at the innermost error and read
  // from the outermost.
  const Error os = Errorf("start: %w", Errorf("scan: %w", Error::FromErrno(ENOENT, "open /x")));
  EXPECT_EQ(os.message(), "start: scan: open /x: no such file or directory");
  EXPECT_EQ(os.errnum(), ENOENT);
}

TEST(ErrorfTest, OnlyFailedErrorsUnderWAreKept) {
  // The same root goes through %v here. The message reads the same as with %w, but the link to the
  // root is gone, so Is() finds no tag.
  const Error root = Error::Tagged(kRootCause, "gone");
  const Error by_value = Errorf("failed: %v", root);
  EXPECT_EQ(by_value.message(), "failed: gone");
  EXPECT_FALSE(by_value.Is(kRootCause));

  // Wrapping a success still produces a failure, because Errorf's result fails whatever its
  // arguments are. There is nothing to keep, and the text shows the wrong-kind note.
  const Error of_success = Errorf("failed: %w", Error());
  EXPECT_FALSE(of_success.ok());
  EXPECT_EQ(of_success.message(), "failed: %!w(<nil>)");

  const Error plain = Errorf("plain");
  EXPECT_FALSE(plain.ok());
  EXPECT_EQ(plain.message(), "plain");
}

TEST(QuoteTest, Table) {
  struct Row {
    std::string_view text;
    std::string_view expected;
  };
  const Row rows[] = {
      {"", R"("")"},
      {"abc def", R"("abc def")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\\\"", R"("\\\"")"},
      {"\x01\x1b\x7f", R"("\x01\x1b\x7f")"},
      {std::string_view("a\0b", 3), R"("a\x00b")"},
      // Bytes that are not UTF-8, one escape each.
      {"\xff", R"("\xff")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                           // overlong '/'
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},                   // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                   // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},           // above U+10FFFF
      {"\xe4\xb8", R"("\xe4\xb8")"},                           // cut short at the end
      {"\xe4\xb8x", R"("\xe4\xb8x")"},                         // cut short before ASCII
      {std::string_view("\xe4\xb8\xad", 2), R"("\xe4\xb8")"},  // the view ends mid-character
      {"\x80\xbf", R"("\x80\xbf")"},                           // stray continuation bytes
      // Printable characters pass unchanged.
      {"é", R"("é")"},
      {"中文", R"("中文")"},
      {"😀", R"("😀")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                          // U+FFFD itself
      {"\u00a1\u2010\u205e\uf900", "\"\u00a1\u2010\u205e\uf900\""},  // just outside escaped ranges
      // Valid but not printable.
      {"\xc2\x85", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b\u2028\u2029\u202f", R"("\u200b\u2028\u2029\u202f")"},
      {"\u3000", R"("\u3000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000\uf8ff", R"("\ue000\uf8ff")"},
      {"\ufdd0\uffff", R"("\ufdd0\uffff")"},
      {"\U0001fffe", R"("\U0001fffe")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
  };
  // The message shows the expected form, since the input may hold control characters or broken
  // UTF-8.
  for (const Row& row : rows) {
    EXPECT_EQ(Quote(row.text), row.expected) << "expected: " << row.expected;
  }
  EXPECT_EQ(Format("%q", "tab\there"), R"("tab\there")");
}

// A byte from 0x80 up is never a whole UTF-8 character, so each of these 128 values must be
// escaped by its own number.
TEST(QuoteTest, EveryLoneHighByteIsEscaped) {
  for (int b = 0x80; b <= 0xff; ++b) {
    const std::string text(1, static_cast<char>(b));
    // The longest text is two quotes, a backslash, an x and two digits, six characters, plus the
    // terminating zero.
    char expected[8];
    std::snprintf(expected, sizeof(expected), "\"\\x%02x\"", b);
    EXPECT_EQ(Quote(text), expected);
  }
}

}  // namespace
}  // namespace vorlix
