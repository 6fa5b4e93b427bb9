/*
 * Checks two helpers around the HTTP client: masking token values in text, and choosing a proxy
 * for a URL. Most tests are tables of input and expected output. Proxy rules are first tested on a
 * ProxyEnv filled in by hand, which keeps the machine's settings out. The last test goes through
 * the real environment variables, and ScopedEnv restores them afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "net/http/proxy.h"
#include "net/http/redact.h"

namespace vorlix::http {
namespace {

// Only the value is replaced, so the rest of the URL stays readable. Names are compared after
// percent-decoding, so "to%6Ben" counts as "token" yet is printed as written. "tokens", "my_token"
// and a "token" without "=" are left alone, as is everything after "#".
TEST(RedactURLTest, HidesTokenValuesOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://h.example/api/clients/v2/rpc?token=abc",
       "https://h.example/api/clients/v2/rpc?token=[REDACTED]"},
      {"wss://h.example/x?a=1&token=abc&b=2#frag",
       "wss://h.example/x?a=1&token=[REDACTED]&b=2#frag"},
      {"https://h.example/f?transfer_token=xyz&token=",
       "https://h.example/f?transfer_token=[REDACTED]&token=[REDACTED]"},
      {"https://h.example/p?to%6Ben=abc", "https://h.example/p?to%6Ben=[REDACTED]"},
      {"https://h.example/p?tokens=abc&my_token=x&token",
       "https://h.example/p?tokens=abc&my_token=x&token"},
      {"https://h.example/p#x?token=abc", "https://h.example/p#x?token=abc"},
      {"https://h.example/p", "https://h.example/p"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

// The value to hide is taken from the URL and replaced wherever it occurs in the text. A value as
// short as "1" is left alone, since masking it would garble unrelated text such as a port number.
TEST(RedactURLTest, TokenValuesAreMaskedInOtherTexts) {
  EXPECT_EQ(redactTokensOf("bad request for secret-1 (secret-1)", "http://h/?token=secret-1&x=y"),
            "bad request for [REDACTED] ([REDACTED])");
  EXPECT_EQ(redactTokensOf("port 1 open", "http://h/?token=1"), "port 1 open");
}

TEST(ProxyForURLTest, SchemeSelectionAndNoProxyRules) {
  ProxyEnv env;
  env.http_proxy = "proxy.example:3128";
  env.https_proxy = "https://secure.example";
  // Blanks around entries and empty entries are tolerated. A plain name covers itself and its
  // subdomains, while a leading dot or "*." covers subdomains only. An entry with a port applies
  // to that port alone, so [2001:db8::1]:443 exempts the https URL but not the http one.
  env.no_proxy =
      " internal.example, .corp.example:8080, 10.0.0.0/8 ,192.0.2.7, [2001:db8::1]:443, "
      "*.wild.example,,";
  const std::optional<std::string> http = "http://proxy.example:3128";
  const std::optional<std::string> https = "https://secure.example:443";
  const std::optional<std::string> none;
  struct Case {
    const char* url;
    std::optional<std::string> want;
  } cases[] = {
      {"http://dash.example/x", http},      {"ws://dash.example/x?token=t", http},
      {"https://dash.example", https},      {"wss://dash.example:8443/", https},
      {"ftp://dash.example/", none},        {"http://internal.example/", none},
      {"http://a.internal.example/", none}, {"HTTP://A.INTERNAL.EXAMPLE/", none},
      {"http://xinternal.example/", http},  {"http://a.corp.example:8080/", none},
      {"http://a.corp.example/", http},     {"http://corp.example:8080/", http},
      {"http://10.1.2.3/", none},           {"http://11.1.2.3/", http},
      {"http://192.0.2.7:9000/", none},     {"https://[2001:db8::1]/", none},
      {"http://[2001:db8::1]/", http},      {"http://x.wild.example/", none},
      {"http://wild.example/", http},       {"http://127.0.0.1:8080/", http},
  };
  for (const Case& c : cases) EXPECT_EQ(proxyForURLWith(c.url, env), c.want) << c.url;

  env.no_proxy = "*";
  EXPECT_EQ(proxyForURLWith("http://dash.example/", env), none);
}

// A setting without a scheme is taken as http, and a missing port is filled in by scheme: 80 for
// http, 1080 for socks5. User information and a trailing slash are kept.
TEST(ProxyForURLTest, ProxySettingGetsSchemeAndPort) {
  struct Case {
    const char* setting;
    const char* want;
  } cases[] = {
      {"127.0.0.1:8888", "http://127.0.0.1:8888"},
      {"proxy.example", "http://proxy.example:80"},
      {"http://user:pw@proxy.example/", "http://user:pw@proxy.example:80/"},
      {"socks5://socks.example", "socks5://socks.example:1080"},
      {"https://p.example:8443", "https://p.example:8443"},
      {"[2001:db8::2]:3128", "http://[2001:db8::2]:3128"},
  };
  for (const Case& c : cases) {
    ProxyEnv env;
    env.http_proxy = c.setting;
    EXPECT_EQ(proxyForURLWith("http://dash.example/", env), c.want) << c.setting;
  }
}

// Sets variables for one test and puts the previous values back.
class ScopedEnv {
 public:
  // A null value removes the variable. The old value is saved on the first call for a name only;
  // saving again would restore a value set by the test itself.
  void Set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Being a destructor, this also runs when a failed assertion leaves the test early.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // An empty optional means that the variable was not set before, which differs from being set to
  // an empty string.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ProxyEnvTest, LowerCaseFirstAndCGISafety) {
  ScopedEnv env;
  // Starts from a known state and saves what the machine had, for the restore at the end.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                           "NO_PROXY", "REQUEST_METHOD"}) {
    env.Set(name, nullptr);
  }
  env.Set("http_proxy", "lower:1");
  env.Set("HTTP_PROXY", "upper:2");
  env.Set("HTTPS_PROXY", "secure:3");
  // An empty lower-case variable counts as unset, so NO_PROXY is still consulted and skip.example
  // gets no proxy.
  env.Set("no_proxy", "");
  env.Set("NO_PROXY", "skip.example");
  EXPECT_EQ(ProxyForURL("http://a.example/"), "http://lower:1");
  EXPECT_EQ(ProxyForURL("wss://a.example/"), "http://secure:3");
  EXPECT_EQ(ProxyForURL("http://skip.example/"), std::nullopt);

  env.Set("http_proxy", nullptr);
  EXPECT_EQ(ProxyForURL("http://a.example/"), "http://upper:2");
  // REQUEST_METHOD marks a CGI process, where a request header named Proxy arrives as HTTP_PROXY.
  // The upper-case name is therefore ignored there, while http_proxy, which no header can set,
  // still counts.
  env.Set("REQUEST_METHOD", "GET");
  EXPECT_EQ(ProxyForURL("http://a.example/"), std::nullopt);
  env.Set("http_proxy", "lower:1");
  EXPECT_EQ(ProxyForURL("http://a.example/"), "http://lower:1");
}

}  // namespace
}  // namespace vorlix::http
