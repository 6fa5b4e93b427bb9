/*
 * Formats text from printf-like patterns and typed arguments. The parser copies literal text,
 * reads flags, width and precision for each verb, then hands the next argument to a formatter
 * chosen by the argument's kind, which builds the body and pads it. Mistakes in a pattern never
 * fail: they leave a marker starting with "%!" in the output. Plain formatting and error building
 * share the same parser, and the latter also learns which argument to keep as the cause. There is
 * no mutable shared state.
 */
#include "common/format.h"
#include "common/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

namespace vorlix {
namespace {

// Widths and precisions beyond this are clamped: a typo must not allocate gigabytes.
constexpr int kMaxWidth = 4096;

// U+FFFD in UTF-8. It stands in for a verb that is not valid UTF-8, so that a marker never
// contains a broken byte.
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i += DecodeUtf8(s, i).size) ++count;
  return count;
}

// Cuts only between decoded runes, so a multi-byte character is kept whole or dropped whole. A
// text with fewer runes comes back unchanged.
std::string_view TruncateRunes(std::string_view s, int runes) {
  size_t i = 0;
  for (int n = 0; n < runes && i < s.size(); ++n) i += DecodeUtf8(s, i).size;
  return s.substr(0, i);
}

// Both ends are inclusive.
struct Range {
  char32_t lo, hi;
};

// Code points that Quote escapes. Unassigned code points count as printable.
constexpr Range kNonPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},     {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},     {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},     {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x2064},     {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xDFFF},   {0xE000, 0xF8FF},     {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},   {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},   {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
};

// Evaluated at compile time, so a range added out of order or overlapping its neighbour stops the
// build instead of making IsPrint() give wrong answers.
constexpr bool SortedAndDisjoint() {
  for (size_t i = 0; i < std::size(kNonPrintable); ++i) {
    if (kNonPrintable[i].lo > kNonPrintable[i].hi) return false;
    if (i > 0 && kNonPrintable[i - 1].hi >= kNonPrintable[i].lo) return false;
  }
  return true;
}
static_assert(SortedAndDisjoint(), "the binary search needs sorted, disjoint ranges");

bool IsPrint(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  const Range* end = std::end(kNonPrintable);
  // Finds the first range that starts after cp, so only the range before it can contain cp. For
  // U+00AD that is {0x00AD, 0x00AD}, whose end is not below cp, so it is not printable; U+00E9
  // lands on the same range but lies past its end and is printable.
  const Range* it = std::upper_bound(std::begin(kNonPrintable), end, cp,
                                     [](char32_t c, const Range& r) { return c < r.lo; });
  if (it == std::begin(kNonPrintable)) return true;
  return cp > (it - 1)->hi;
}

// Writes exactly `digits` digits, highest first, with leading zeros. Higher bits of the value that
// do not fit are dropped, so callers choose a count that covers their range.
void AppendHex(std::string& out, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// `bytes` must be the original encoding of `cp`, since printable runes are copied from it
// unchanged. The quote and the backslash are handled first because they count as printable and
// would otherwise go out unescaped.
void AppendEscapedRune(std::string& out, char32_t cp, std::string_view bytes) {
  if (cp == '"' || cp == '\\') {
    out += '\\';
    out += static_cast<char>(cp);
    return;
  }
  if (IsPrint(cp)) {
    out.append(bytes);
    return;
  }
  switch (cp) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (cp < 0x20 || cp == 0x7F) {
    out += "\\x";
    AppendHex(out, cp, 2);
  } else if (cp < 0x10000) {
    out += "\\u";
    AppendHex(out, cp, 4);
  } else {
    out += "\\U";
    AppendHex(out, cp, 8);
  }
}

// The parsed flags of one verb. A width or precision of -1 means none was given; this matters for
// precision, where 0 is a request of its own.
struct Options {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool sharp_v = false;  // %#v
  int width = -1;
  int prec = -1;
};

// Pads to the width in runes, zeros on the left when asked.
void Pad(std::string& out, std::string_view body, const Options& opts) {
  if (opts.width <= 0) {
    out.append(body);
    return;
  }
  const size_t runes = RuneCount(body);
  // Text that is already wide enough is never cut; only a precision shortens it.
  if (runes >= static_cast<size_t>(opts.width)) {
    out.append(body);
    return;
  }
  const size_t fill = opts.width - runes;
  if (opts.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else {
    out.append(fill, opts.zero ? '0' : ' ');
    out.append(body);
  }
}

// Builds the number from its last character to its first: digits, leading zeros, base prefix,
// sign, then one reversal. For -42 with "%06d", one of the six places is kept for the sign, so
// "24" grows to "24000", then "24000-", and comes out as "-00042".
void FmtInteger(std::string& out, uint64_t magnitude, bool negative, unsigned base, bool upper,
                const Options& opts) {
  Options pad = opts;
  pad.zero = false;  // zero padding becomes leading digits below
  int min_digits = 0;
  // A precision sets the least number of digits and overrides the zero flag: 7 with "%08.3d" is
  // "007" padded with spaces. Precision 0 prints the value 0 as no digits at all, not even a sign.
  if (opts.prec >= 0) {
    min_digits = opts.prec;
    if (min_digits == 0 && magnitude == 0) {
      Pad(out, "", pad);
      return;
    }
  } else if (opts.zero && opts.width > 0) {
    min_digits = opts.width;
    if (negative || opts.plus || opts.space) --min_digits;  // room for the sign
  }
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string num;  // built backwards
  // The body runs at least once, so that zero still yields the digit "0".
  do {
    num += digits[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);
  if (static_cast<int>(num.size()) < min_digits) num.append(min_digits - num.size(), '0');
  if (opts.sharp) {
    // In the backwards text the last character is the leading digit. If it is already 0, no second
    // one is added, so zero prints as "0". The prefixes below are spelled in reverse for the same
    // reason.
    if (base == 8 && num.back() != '0') num += '0';
    if (base == 16) num += upper ? "X0" : "x0";
    if (base == 2) num += "b0";
  }
  if (negative) {
    num += '-';
  } else if (opts.plus) {
    num += '+';
  } else if (opts.space) {
    num += ' ';
  }
  std::reverse(num.begin(), num.end());
  Pad(out, num, pad);
}

// The shortest digits that read back as `v` (v >= 0), in exponent form when
// the decimal exponent is below -4 or at least 21.
std::string ShortestFloat(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr - buf);
  const size_t e = sci.find('e');
  int exp = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = sci.substr(e + 1);
    // from_chars() does not accept a leading plus, which to_chars() writes for exponents of zero
    // and above.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::from_chars(digits.data(), digits.data() + digits.size(), exp);
  }
  // The exponent is read back from the text, so it always matches the rounded digits. 0.00001
  // becomes "1e-05" and stays so, while 1500000 is "1.5e+06" with exponent 6 and is written again
  // as "1500000".
  if (exp < -4 || exp >= 21) return std::string(sci);
  res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  return std::string(buf, res.ptr - buf);
}

std::string FixedOrExponent(double v, char verb, int prec) {
  const bool exponent = verb == 'e' || verb == 'E';
  // The caller must pass a precision of at least 0. The extra 400 bytes leave room for the integer
  // digits, the point and the exponent.
  std::string buf(static_cast<size_t>(prec) + 400, '\0');  // 309 integer digits at most
  auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), v,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed, prec);
  buf.resize(res.ec == std::errc() ? res.ptr - buf.data() : 0);
  if (verb == 'E') std::replace(buf.begin(), buf.end(), 'e', 'E');
  return buf;
}

// Keeps the sign apart from the digits so that zeros can go between them: -3.14159 with "%08.2f"
// has sign "-" and body "3.14", five characters, so three zeros are inserted to give "-0003.14".
// signbit() is used instead of a comparison so that negative zero keeps its minus.
void FmtFloat(std::string& out, double v, char verb, const Options& opts) {
  const bool negative = std::signbit(v);
  std::string sign;
  if (negative) {
    sign = "-";
  } else if (opts.plus) {
    sign = "+";
  } else if (opts.space) {
    sign = " ";
  }
  Options pad = opts;
  // From here on Pad() may only add spaces. NaN and infinity must not get leading zeros, and for
  // finite numbers the zeros are written below, after the sign.
  pad.zero = false;
  if (std::isnan(v)) {
    Pad(out, (opts.plus ? "+" : opts.space ? " " : "") + std::string("NaN"), pad);
    return;
  }
  if (std::isinf(v)) {
    // Positive infinity carries a plus even without the flag, unless the space flag alone asks for
    // a blank.
    Pad(out, (negative ? "-" : sign == " " ? " " : "+") + std::string("Inf"), pad);
    return;
  }
  const double magnitude = std::fabs(v);
  // The v verb uses the shortest form whatever the precision; the other verbs default to six
  // digits after the point.
  const std::string body = verb == 'v'
                               ? ShortestFloat(magnitude)
                               : FixedOrExponent(magnitude, verb, opts.prec < 0 ? 6 : opts.prec);
  const int len = static_cast<int>(sign.size() + body.size());
  if (opts.zero && opts.width > len) {
    out += sign;
    out.append(opts.width - len, '0');
    out += body;
    return;
  }
  Pad(out, sign + body, pad);
}

void FmtHexBytes(std::string& out, std::string_view s, bool upper, const Options& opts) {
  // The precision counts input bytes, not hex digits: "%.2x" on "abc" gives "6162".
  if (opts.prec >= 0 && static_cast<size_t>(opts.prec) < s.size()) s = s.substr(0, opts.prec);
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  hex.reserve(s.size() * 2);
  for (unsigned char c : s) {
    hex += digits[c >> 4];
    hex += digits[c & 0xF];
  }
  Pad(out, hex, opts);
}

// False when the verb does not apply to text.
bool FmtText(std::string& out, std::string_view s, char32_t verb, const Options& opts) {
  switch (verb) {
    case 'x':
    case 'X':
      FmtHexBytes(out, s, verb == 'X', opts);
      return true;
    case 's':
    case 'v':
    case 'q':
      break;
    default:
      return false;
  }
  // The cut comes before quoting, so the quotes and escapes do not count towards the precision:
  // "%.2q" on "hello" gives "he" within quotes.
  if (opts.prec >= 0) s = TruncateRunes(s, opts.prec);
  if (verb == 'q' || opts.sharp_v) {
    Pad(out, Quote(s), opts);
  } else {
    Pad(out, s, opts);
  }
  return true;
}

// These names appear only in the markers for a wrong verb or for surplus arguments.
std::string_view TypeName(const FormatArg& arg) {
  switch (arg.kind()) {
    case FormatArg::Kind::kText:
      return "string";
    case FormatArg::Kind::kSigned:
      return "int";
    case FormatArg::Kind::kUnsigned:
      return "uint";
    case FormatArg::Kind::kFloat:
      return "float64";
    case FormatArg::Kind::kBool:
      return "bool";
    case FormatArg::Kind::kError:
      return "error";
    case FormatArg::Kind::kList:
      return "[]string";
  }
  return "?";
}

bool IsNilError(const FormatArg& arg) {
  return arg.kind() == FormatArg::Kind::kError && arg.error().ok();
}

// "type=value", or "<nil>" for a success error.
void AppendTypedValue(std::string& out, const FormatArg& arg) {
  if (IsNilError(arg)) {
    out += "<nil>";
    return;
  }
  out += TypeName(arg);
  out += '=';
  out += ValueText(arg);
}

// Formatting "hi" with "%d" gives "%!d(string=hi)". The value is written with the v verb, which
// every kind accepts, so this cannot call itself without end.
void FmtBadVerb(std::string& out, std::string_view verb_text, const FormatArg& arg) {
  out += "%!";
  out += verb_text;
  out += '(';
  AppendTypedValue(out, arg);
  out += ')';
}

void FmtArg(std::string& out, char32_t verb, std::string_view verb_text, const Options& opts,
            const FormatArg& arg) {
  bool handled = false;
  switch (arg.kind()) {
    case FormatArg::Kind::kText:
      handled = FmtText(out, arg.text(), verb, opts);
      break;
    case FormatArg::Kind::kSigned:
    case FormatArg::Kind::kUnsigned: {
      // Base 0 means that the verb does not suit an integer; the break then leaves `handled` false
      // and the marker is written.
      unsigned base = 0;
      if (verb == 'd' || verb == 'v') base = 10;
      if (verb == 'o') base = 8;
      if (verb == 'x' || verb == 'X') base = 16;
      if (verb == 'b') base = 2;
      if (base == 0) break;
      const bool is_signed = arg.kind() == FormatArg::Kind::kSigned;
      const bool negative = is_signed && arg.as_signed() < 0;
      // Unsigned negation keeps INT64_MIN exact.
      const uint64_t magnitude = !is_signed ? arg.as_unsigned()
                                 : negative ? 0 - static_cast<uint64_t>(arg.as_signed())
                                            : static_cast<uint64_t>(arg.as_signed());
      FmtInteger(out, magnitude, negative, base, verb == 'X', opts);
      handled = true;
      break;
    }
    case FormatArg::Kind::kFloat:
      if (verb == 'v' || verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E') {
        FmtFloat(out, arg.as_float(), verb == 'F' ? 'f' : static_cast<char>(verb), opts);
        handled = true;
      }
      break;
    case FormatArg::Kind::kBool:
      if (verb == 'v' || verb == 't') {
        Pad(out, arg.as_signed() != 0 ? "true" : "false", opts);
        handled = true;
      }
      break;
    case FormatArg::Kind::kError:
      // A success error has no text, so only v accepts it; "%s" gives "%!s(<nil>)". In a failed
      // one, w prints just as s does.
      if (arg.error().ok()) {
        if (verb == 'v') {
          Pad(out, "<nil>", opts);
          handled = true;
        }
      } else {
        handled = FmtText(out, arg.error().message(), verb == 'w' ? 's' : verb, opts);
      }
      break;
    case FormatArg::Kind::kList:
      if (opts.sharp_v) {
        out += "[]string{";
        for (size_t i = 0; i < arg.list().size(); ++i) {
          if (i > 0) out += ", ";
          out += Quote(arg.list()[i]);
        }
        out += '}';
      } else {
        // Like a slice: the verb and flags apply to each element.
        out += '[';
        for (size_t i = 0; i < arg.list().size(); ++i) {
          if (i > 0) out += ' ';
          // Each element goes through the full path, so "%3s" on {"a", "b"} gives "[  a   b]". A
          // wrong verb is marked inside the brackets for each element, which is why the list
          // itself always counts as handled.
          FmtArg(out, verb, verb_text, opts, FormatArg(arg.list()[i]));
        }
        out += ']';
      }
      handled = true;
      break;
  }
  if (!handled) FmtBadVerb(out, verb_text, arg);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int ParseNumber(std::string_view s, size_t& i) {
  int n = 0;
  // Clamping at every digit keeps n * 10 from overflowing, and the loop still consumes the rest of
  // the digits so that none is taken for the verb.
  for (; i < s.size() && IsDigit(s[i]); ++i) n = std::min(n * 10 + (s[i] - '0'), kMaxWidth);
  return n;
}

// Formats and reports the first failed error consumed by a %w verb.
std::string FormatImpl(std::string_view format, std::span<const FormatArg> args,
                       const Error** wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  // Arguments are used strictly in order; at the end this index shows whether any were left over.
  size_t next_arg = 0;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    const size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    i = percent + 1;

    Options opts;
    // Flags may come in any order and may repeat. A leading 0 is therefore taken as a flag, and
    // "%05d" reads as zero padding with width 5.
    for (; i < n; ++i) {
      const char c = format[i];
      if (c == '-') {
        opts.minus = true;
        opts.zero = false;  // never pad with zeros on the right
      } else if (c == '+') {
        opts.plus = true;
      } else if (c == '#') {
        opts.sharp = true;
      } else if (c == ' ') {
        opts.space = true;
      } else if (c == '0') {
        // Together with the '-' case this lets left alignment win whichever of the two flags comes
        // first.
        opts.zero = !opts.minus;
      } else {
        break;
      }
    }
    if (i < n && IsDigit(format[i])) opts.width = ParseNumber(format, i);
    if (i < n && format[i] == '.') {
      ++i;
      // A point without digits after it means precision 0, since ParseNumber() returns 0 when it
      // finds none.
      opts.prec = ParseNumber(format, i);
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }

    // The verb is decoded as a whole rune, so a multi-byte character shows up complete in a marker
    // and is skipped as one.
    const Utf8Rune rune = DecodeUtf8(format, i);
    const char32_t verb = rune.cp;
    const std::string_view verb_text = rune.valid ? format.substr(i, rune.size) : kReplacementChar;
    i += rune.size;
    // A literal percent sign takes no argument, and any flags or width before it are ignored.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // The text goes on after the marker, so one missing argument does not hide the rest of the
    // message.
    if (next_arg >= args.size()) {
      out += "%!";
      out += verb_text;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next_arg++];
    if (verb == 'v') {
      // %+v and %#v select notations; they add no sign or prefix.
      opts.sharp_v = opts.sharp;
      opts.sharp = false;
      opts.plus = false;
    }
    // Only the first failed error under a w verb is remembered. The pointer refers into the
    // caller's arguments and is valid only as long as they are.
    if (verb == 'w' && wrapped != nullptr && *wrapped == nullptr &&
        arg.kind() == FormatArg::Kind::kError && !arg.error().ok()) {
      *wrapped = &arg.error();
    }
    FmtArg(out, verb, verb_text, opts, arg);
  }

  // Surplus arguments are listed with their types: the pattern "a" with the argument 1 gives
  // "a%!(EXTRA int=1)".
  if (next_arg < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next_arg; k < args.size(); ++k) {
      if (k > next_arg) out += ", ";
      AppendTypedValue(out, args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace

std::string FormatV(std::string_view format, std::span<const FormatArg> args) {
  return FormatImpl(format, args, nullptr);
}

std::string ValueText(const FormatArg& arg) {
  std::string out;
  FmtArg(out, 'v', "v", Options{}, arg);
  return out;
}

// The text is the same as FormatV() would give. With a failed error under a w verb, that error
// also stays reachable as the cause; under s or v only its text survives.
Error ErrorfV(std::string_view format, std::span<const FormatArg> args) {
  const Error* wrapped = nullptr;
  std::string text = FormatImpl(format, args, &wrapped);
  if (wrapped != nullptr) return Error::WithCause(std::move(text), *wrapped);
  return Error::New(std::move(text));
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const Utf8Rune rune = DecodeUtf8(text, i);
    if (rune.valid) {
      AppendEscapedRune(out, rune.cp, text.substr(i, rune.size));
    } else {
      out += "\\x";
      // A byte that does not decode is shown by its raw value, so 0xFF becomes \xff and the result
      // stays readable as UTF-8.
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
    }
    i += rune.size;
  }
  out += '"';
  return out;
}

}  // namespace vorlix
