#include "base/error.h"

namespace base {

Error Error::wrap(std::string_view prefix) const {
  std::string t(prefix);
  t += ": ";
  t += text_;
  return wrapAs(std::move(t));
}

Error Error::wrapAs(std::string text) const {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

Error Error::sentinelError(int id, std::string text) {
  Error e(std::move(text));
  e.sentinel_ = id;
  return e;
}

const Error& Unauthorized() {
  static const Error e = Error::sentinelError(1, "unauthorized");
  return e;
}

const Error& PairingGone() {
  static const Error e = Error::sentinelError(2, "pairing gone");
  return e;
}

const Error& Canceled() {
  static const Error e = Error::sentinelError(3, "context canceled");
  return e;
}

bool Is(const Error& err, const Error& target) {
  if (target.sentinel() == 0) return false;
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sentinel() == target.sentinel()) return true;
  }
  return false;
}

}  // namespace base
