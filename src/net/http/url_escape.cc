/*
 * Encodes bytes for use in URL paths and queries, and decodes query components. The two encoders
 * share the unreserved set and appendEscaped, and differ in what else they let through and in how
 * they write a blank. QueryUnescape reverses QueryEscape, since a literal "+" is sent as "%2B" and
 * so cannot be mistaken for a blank.
 */
#include "net/http/url_escape.h"

namespace vorlix::http {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// By value, never through the C library's locale.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  // The high four bits come first: 0xE9 gives "E" (14) and "9", so "%E9".
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

std::string PathEscape(std::string_view segment) {
  std::string out;
  // Reading the bytes as unsigned keeps those above 127 from turning negative before the shift in
  // appendEscaped.
  for (unsigned char c : segment) {
    if (unreserved(c) || std::string_view("$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      // A slash lands here too and becomes "%2F", so the text cannot split into two segments.
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%') {
      // Two more characters must follow: "%4" has size 2 and fails at i = 0, "%41" has size 3 and
      // passes.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace vorlix::http
