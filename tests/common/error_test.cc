/*
 * Tests Error, a value that is either success or a failure with a message and, optionally, a tag
 * and an errno. Wrap puts context in front of the inner message, while WithCause replaces the
 * message; through both, the tag and errno of the inner error can still be found. In a condition
 * an Error is true when it is a failure, the opposite of ok().
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace vorlix {
namespace {

constexpr ErrorTag kNotFound{"not found"};
constexpr ErrorTag kOther{"other"};

TEST(ErrorTest, SuccessIsEmpty) {
  const Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.message(), "");
  EXPECT_EQ(&ok.message(), &Error().message());  // one shared string, never a dangling temporary
  EXPECT_EQ(ok.errnum(), 0);
  EXPECT_FALSE(ok.Is(kNotFound));
}

// Failure does not depend on the text: an error with an empty message must not pass for success.
// An untagged error matches no tag.
TEST(ErrorTest, NewAndTaggedFailEvenWithEmptyText) {
  for (const Error& e : {Error::New(""), Error::Tagged(kNotFound, "")}) {
    EXPECT_FALSE(e.ok());
    EXPECT_TRUE(e);
    EXPECT_EQ(e.message(), "");
  }
  EXPECT_FALSE(Error::New("x").Is(kNotFound));
  EXPECT_TRUE(Error::Tagged(kNotFound, "x").Is(kNotFound));
}

TEST(ErrorTest, WrapPrefixesContextAndKeepsInnerReachable) {
  const Error inner = Error::Tagged(kNotFound, "no such key");
  // The tag lies two wraps down, and contexts are joined with the outermost first.
  const Error outer = Error::Wrap("load config", Error::Wrap("read section", inner));
  EXPECT_EQ(outer.message(), "load config: read section: no such key");
  EXPECT_TRUE(outer.Is(kNotFound));
  EXPECT_FALSE(outer.Is(kOther));
  EXPECT_EQ(inner.message(), "no such key");  // the inner error is not changed
}

// Because wrapping success gives success, a caller can wrap a returned Error without testing it
// first.
TEST(ErrorTest, WrapOfSuccessIsSuccess) {
  const Error wrapped = Error::Wrap("context", Error());
  EXPECT_TRUE(wrapped.ok());
  EXPECT_EQ(wrapped.message(), "");
}

TEST(ErrorTest, WithCauseKeepsItsOwnTextAndTheCause) {
  // The errno sits below a Wrap that in turn becomes a cause, so errnum() has to look through both
  // kinds of nesting.
  const Error cause = Error::Wrap("dial", Error::FromErrno(ECONNREFUSED, "connect"));
  const Error tagged = Error::Tagged(kNotFound, "gone");
  const Error e = Error::WithCause("auto-discovery failed", Error::Wrap("lookup", tagged));
  EXPECT_EQ(e.message(), "auto-discovery failed");
  EXPECT_TRUE(e.Is(kNotFound));

  const Error with_errno = Error::WithCause("upload failed", cause);
  EXPECT_EQ(with_errno.message(), "upload failed");
  EXPECT_EQ(with_errno.errnum(), ECONNREFUSED);

  // Unlike Wrap, WithCause always makes a failure, even when the cause is a success.
  const Error no_cause = Error::WithCause("plain", Error());
  EXPECT_FALSE(no_cause.ok());
  EXPECT_FALSE(no_cause.Is(kNotFound));
}

// The system's text starts with a capital, as in "No such file or directory", and is lowered to
// read well after a prefix. 123456 is no known errno, so the number appears in the text and is
// still returned by errnum().
TEST(ErrorTest, FromErrnoLowerCasesTheSystemText) {
  struct Case {
    int errnum;
    const char* what;
    const char* expected;
  };
  const Case cases[] = {
      {ENOENT, "open /x/y", "open /x/y: no such file or directory"},
      {EACCES, "open /root/key", "open /root/key: permission denied"},
      {123456, "ioctl", "ioctl: unknown error 123456"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const Error e = Error::FromErrno(c.errnum, c.what);
    EXPECT_EQ(e.message(), c.expected);
    EXPECT_EQ(e.errnum(), c.errnum);
    EXPECT_EQ(Error::Wrap("outer", Error::Wrap("middle", e)).errnum(), c.errnum);
  }
  // Zero means that no errno is attached anywhere, for failures as well as for success.
  EXPECT_EQ(Error::New("no errno").errnum(), 0);
}

}  // namespace
}  // namespace vorlix
