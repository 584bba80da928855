/*
 * Builds chains of error values and searches them from the outermost error inward. Wrapping copies
 * the current error into a shared, constant cause, so the copy outlives the original. Sentinels
 * are matched by the address of their kind, not by their text.
 */
#include "base/error.h"

namespace base {

Error Error::Wrap(std::string_view prefix) const {
  std::string t(prefix);
  t += ": ";
  t += text_;
  return WrapAs(std::move(t));
}

Error Error::WrapAs(std::string text) const {
  Error e(std::move(text));
  // The new error carries no code or kind of its own; both are found by walking to this cause.
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

std::error_code Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->code_) return e->code_;
  }
  return {};
}

Error Error::OfKind(const ErrorKind& kind, std::string text) {
  Error e(std::move(text));
  e.kind_ = &kind;
  return e;
}

namespace {
constexpr ErrorKind kUnauthorized{"unauthorized"};
constexpr ErrorKind kPairingGone{"pairing gone"};
constexpr ErrorKind kCanceled{"canceled"};
}  // namespace

const Error& Unauthorized() {
  static const Error e = Error::OfKind(kUnauthorized, "unauthorized");
  return e;
}

const Error& PairingGone() {
  static const Error e = Error::OfKind(kPairingGone, "pairing gone");
  return e;
}

const Error& Canceled() {
  static const Error e = Error::OfKind(kCanceled, "context canceled");
  return e;
}

bool Is(const Error& err, const Error& target) {
  // Ordinary errors have a null kind, so without this check two unrelated ones would match.
  if (target.Kind() == nullptr) return false;
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() == target.Kind()) return true;
  }
  return false;
}

bool Is(const Error& err, std::errc code) { return err.code() == code; }

}  // namespace base
