/*
 * Builds error values as links of a chain. Each failed error points to a shared, read-only record,
 * and wrapping makes a new record whose cause is the inner one, so copies are cheap and an inner
 * error lives as long as anything refers to it. Success is the null pointer, which the queries
 * handle without a special case.
 */
#include "common/error.h"

#include <cctype>
#include <cstring>

namespace vorlix {

Error Error::New(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error Error::Tagged(const ErrorTag& tag, std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->tag = &tag;
  return Error(std::move(rep));
}

Error Error::Wrap(std::string_view context, const Error& inner) {
  // Without this test, wrapping a success would create a record and so turn it into a failure.
  if (inner.ok()) return Error();
  std::string text;
  text.reserve(context.size() + 2 + inner.rep_->message.size());
  text.append(context).append(": ").append(inner.rep_->message);
  return WithCause(std::move(text), inner);
}

Error Error::WithCause(std::string message, const Error& cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->cause = cause.rep_;
  return Error(std::move(rep));
}

Error Error::FromErrno(int errnum, std::string_view what) {
  char buf[256];
  // GNU strerror_r: may return a static string instead of filling buf.
  std::string reason = strerror_r(errnum, buf, sizeof(buf));
  if (!reason.empty()) {
    // tolower() is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  auto rep = std::make_shared<Rep>();
  if (!what.empty()) rep->message.append(what).append(": ");
  rep->message.append(reason);
  rep->errnum = errnum;
  return Error(std::move(rep));
}

const std::string& Error::message() const {
  // Never destroyed, so it stays valid for code running during exit.
  static const std::string* const kEmpty = new std::string();
  return rep_ ? rep_->message : *kEmpty;
}

int Error::errnum() const {
  // Walks from the outermost error inwards and takes the first non-zero number. A wrapper made by
  // Wrap() has 0, so the number of the inner error is found.
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->errnum != 0) return r->errnum;
  }
  return 0;
}

bool Error::Is(const ErrorTag& tag) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->tag == &tag) return true;
  }
  return false;
}

}  // namespace vorlix
