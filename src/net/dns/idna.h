// Internationalised host names in URLs, converted to their ASCII form.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace vorlix::utils {

// The URL with every non-ASCII label of its host replaced by "xn--" and the
// label's Punycode; ASCII labels, IP literals and everything outside the
// host stay as they are. No case mapping or normalisation. On an error the
// caller keeps using the URL it passed in.
Result<std::string> ConvertIDNToASCII(std::string_view url);

// Where the host sits in a URL, as far as ConvertIDNToASCII and the proxy
// rules need to know.
struct URLHost {
  std::string scheme;  // as written
  bool has_authority = false;
  std::string host;  // percent escapes decoded, without IPv6 brackets
  std::string port;  // without the colon; empty when none
  bool bracketed = false;
  size_t host_begin = 0;  // the host's span in the URL text, brackets included
  size_t host_end = 0;
};

// scheme://[userinfo@]host[:port][/path][?query][#fragment]; a URL without
// "//" has no authority. Error texts never repeat the URL (it may carry the
// access token in its query).
Result<URLHost> parseURLHost(std::string_view url);

// RFC 3492 Punycode of a sequence of code points (no "xn--" prefix).
Result<std::string> punycodeEncode(std::u32string_view input);

// A host name label by label to ASCII (see ConvertIDNToASCII).
Result<std::string> hostToASCII(std::string_view host);

}  // namespace vorlix::utils
