/*
 * Checks that path segments and query components escape differently, that query escaping can be
 * undone exactly, and that a percent sign without two hex digits after it is rejected.
 */
#include "net/http/url_escape.h"

#include <gtest/gtest.h>

namespace vorlix::http {
namespace {

TEST(URLEscapeTest, SegmentsAndQueryComponents) {
  const std::string all = "AZaz09-_.~ $&+:=@/?#%\xc3\xa9";
  EXPECT_EQ(PathEscape(all), "AZaz09-_.~%20$&+:=@%2F%3F%23%25%C3%A9");
  EXPECT_EQ(QueryEscape(all), "AZaz09-_.~+%24%26%2B%3A%3D%40%2F%3F%23%25%C3%A9");
  EXPECT_EQ(QueryUnescape(QueryEscape(all)), all);
  EXPECT_EQ(QueryUnescape("a+b%2B%41"), "a b+A");
  for (const char* bad : {"%", "%4", "%G1", "x%1"}) EXPECT_FALSE(QueryUnescape(bad)) << bad;
}

}  // namespace
}  // namespace vorlix::http
