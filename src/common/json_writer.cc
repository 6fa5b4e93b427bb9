/*
 * Builds compact JSON text by appending to a string, and formats the strings, floats and
 * timestamps that go into it. A JsonWriter holds its output and one flag that says whether the
 * next item needs a comma before it: value calls and End calls set it, Begin calls and Key clear
 * it. Open containers are not tracked, so the caller must pair Begin with End and call Key before
 * each value inside an object. Names and texts share one escaping routine, and Value walks a
 * decoded tree through the other methods.
 */
#include "common/json_writer.h"
#include "common/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>

namespace vorlix {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable ASCII that stands for itself inside a string.
bool plainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

template <typename T>
void appendInteger(std::string& out, T value) {
  // A 64-bit integer takes at most 20 characters with its sign, so to_chars cannot run out of room
  // and its error code is not looked at.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), value);
  out.append(buf, res.ptr);
}

// Pads with zeros on the left up to `width`, so 7 at width 2 gives 07; longer numbers stay whole.
// `value` must not be negative, as the zeros would land before the sign.
void appendDigits(std::string& out, long value, int width) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), value);
  for (int n = static_cast<int>(res.ptr - buf); n < width; ++n) out += '0';
  out.append(buf, res.ptr);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  // With unlimited room and no further piece to come, the whole text is consumed, so the returned
  // part can be ignored.
  size_t room = SIZE_MAX;
  AppendJsonStringPart(out, text, room, false);
  out += '"';
}

JsonStringPart AppendJsonStringPart(std::string& out, std::string_view text, size_t& room,
                                    bool more) {
  JsonStringPart part;
  size_t i = 0;
  char buf[6] = {'\\', 'u', '0', '0', 0, 0};
  while (i < text.size()) {
    // Runs that need no escape go in one piece.
    size_t plain = i;
    while (plain < text.size() && plainByte(static_cast<unsigned char>(text[plain]))) ++plain;
    if (plain > i) {
      // Each plain byte is a whole character, so a run may be cut anywhere to fill the room
      // exactly.
      const size_t n = std::min(plain - i, room);
      out.append(text.substr(i, n));
      room -= n;
      i += n;
      if (i < plain) {
        part.full = true;
        break;
      }
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::string_view form;
    size_t n = 1;
    if (c < 0x80) {
      switch (c) {
        case '"':
          form = "\\\"";
          break;
        case '\\':
          form = "\\\\";
          break;
        case '\n':
          form = "\\n";
          break;
        case '\r':
          form = "\\r";
          break;
        case '\t':
          form = "\\t";
          break;
        case '\b':
          form = "\\b";
          break;
        case '\f':
          form = "\\f";
          break;
        default:  // other controls and '<' '>' '&'
          buf[4] = kHex[c >> 4];
          buf[5] = kHex[c & 0xF];
          form = std::string_view(buf, 6);
      }
    } else if (const Utf8Rune rune = DecodeUtf8(text, i); !rune.valid) {
      if (more && IsCutUtf8Sequence(text, i)) break;  // the rest comes with the next piece
      // n is still 1 here, so one byte is replaced and decoding resumes at the very next one.
      form = "\\ufffd";
    } else if ((n = rune.size) == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 end a line in JavaScript; a page embedding our JSON must not break.
      form = static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      form = text.substr(i, n);
    }
    // An escape is never split: for a, b and a newline with room for 3 bytes, ab is written and
    // the newline, which needs 2 bytes with 1 left, stops the loop with `consumed` at 2.
    if (form.size() > room) {
      part.full = true;
      break;
    }
    out.append(form);
    room -= form.size();
    i += n;
  }
  part.consumed = i;
  return part;
}

void AppendJsonFloat(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest digits that read back exactly, as d.ddde±x.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const size_t e = sci.find('e');
  std::string digits(sci.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the point
  int exp = 0;
  // from_chars accepts a minus but no plus sign, so the plus in 1.5e+21 has to be skipped.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);

  const double abs = std::fabs(value);
  if (negative) out += '-';
  // Zero is below 1e-6 too but must not take the exponent form; it comes out as 0, or as -0 for
  // negative zero.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    // 1e-7, 1.5e+21: one leading digit, no padding of the exponent, as in JavaScript.
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    appendInteger(out, exp < 0 ? -exp : exp);
    return;
  }
  // Fixed form from the same digits, padded with zeros: 2^64 is
  // 18446744073709552000, not its exact 18446744073709551616.
  if (exp < 0) {
    // 0.00015 has the digits 15 and exp -4, so three zeros follow the point.
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  // The number of digits before the point: 1200 is 12 with exp 3, so two zeros are added to reach
  // 4; 123.45 has exp 2, so the point goes after the third of its 5 digits.
  const size_t whole = static_cast<size_t>(exp) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
  } else {
    out.append(digits, 0, whole);
    out += '.';
    out.append(digits, whole);
  }
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point when, bool utc) {
  // Split by hand: converting whole seconds back to nanoseconds overflows
  // for times near the clock's lower limit.
  const int64_t since =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  int64_t secs = since / 1'000'000'000;
  int64_t nanos = since % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 can leave a negative remainder: -1 ns
  // becomes second -1 plus 999999999 ns, the last nanosecond of 1969 in UTC.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (utc ? gmtime_r(&t, &tm) == nullptr : localtime_r(&t, &tm) == nullptr) {
    gmtime_r(&t, &tm);  // only fails for years beyond int; a time_point cannot get there
    utc = true;
  }
  std::string out;
  out.reserve(36);
  appendDigits(out, static_cast<long>(tm.tm_year) + 1900, 4);
  out += '-';
  appendDigits(out, tm.tm_mon + 1, 2);
  out += '-';
  appendDigits(out, tm.tm_mday, 2);
  out += 'T';
  appendDigits(out, tm.tm_hour, 2);
  out += ':';
  appendDigits(out, tm.tm_min, 2);
  out += ':';
  appendDigits(out, tm.tm_sec, 2);
  if (nanos != 0) {
    char frac[10];
    long rest = static_cast<long>(nanos);
    // Filled from the right so that leading zeros stay: 5000 ns gives .000005. The trimming loop
    // below stops in time because nanos is not 0.
    for (int k = 8; k >= 0; --k, rest /= 10) frac[k] = static_cast<char>('0' + rest % 10);
    int digits = 9;
    while (frac[digits - 1] == '0') --digits;
    out += '.';
    out.append(frac, static_cast<size_t>(digits));
  }
  const long offset = utc ? 0 : tm.tm_gmtoff;
  // Any zone that is at UTC at that moment is written "Z", as readers of
  // RFC 3339 expect; the zone's name plays no part.
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  // An offset of -12600 seconds is 210 minutes and is written -03:30; the sign is taken off first
  // so that both parts are positive.
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  out += offset < 0 ? '-' : '+';
  appendDigits(out, minutes / 60, 2);
  out += ':';
  appendDigits(out, minutes % 60, 2);
  return out;
}

void JsonWriter::separate() {
  if (need_comma_) out_ += ',';
}

JsonWriter& JsonWriter::BeginObject() {
  separate();
  out_ += '{';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  separate();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

// The comma goes before the name; the flag is then cleared so that the value follows the colon
// directly.
JsonWriter& JsonWriter::Key(std::string_view name) {
  separate();
  AppendJsonString(out_, name);
  out_ += ':';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view text) {
  separate();
  AppendJsonString(out_, text);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  separate();
  appendInteger(out_, value);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  separate();
  appendInteger(out_, value);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Float(double value) {
  separate();
  AppendJsonFloat(out_, value);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  separate();
  out_ += value ? "true" : "false";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Null() {
  separate();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

// `json` must hold exactly one complete value: nothing is checked, and the next item gets a comma
// even after an empty text.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  separate();
  out_.append(json);
  need_comma_ = true;
  return *this;
}

// Recurses once per level of nesting, so stack use grows with the depth of the value. Signed and
// unsigned integers have their own cases, so large ones keep every digit instead of passing
// through a double.
JsonWriter& JsonWriter::Value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::object:
      // std::map keeps the members in byte order of their names already.
      BeginObject();
      for (const auto& [name, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        Key(name);
        Value(member);
      }
      return EndObject();
    case Type::array:
      BeginArray();
      for (const nlohmann::json& element : value) Value(element);
      return EndArray();
    case Type::string:
      return String(value.get_ref<const std::string&>());
    case Type::boolean:
      return Bool(value.get<bool>());
    case Type::number_integer:
      return Int(value.get<int64_t>());
    case Type::number_unsigned:
      return Uint(value.get<uint64_t>());
    case Type::number_float:
      return Float(value.get<double>());
    case Type::null:
    case Type::binary:  // never made by parsing text
    case Type::discarded:
      return Null();
  }
  return Null();
}

}  // namespace vorlix
