#pragma once
// Errors are values. An Error keeps its text and, when it wraps another error, that cause, so the
// two sentinels (unauthorized, pairing gone) stay recognisable through any depth of wrapping.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  // "prefix: cause", keeping this error as the cause (the %w of the conventions).
  Error wrap(std::string_view prefix) const;
  // A new error with the given text whose cause is this one.
  Error wrapAs(std::string text) const;
  const Error* cause() const { return cause_.get(); }
  // Identity of a sentinel; 0 for ordinary errors.
  int sentinel() const { return sentinel_; }

  static Error sentinelError(int id, std::string text);

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  int sentinel_ = 0;
};

// The sentinels.
const Error& Unauthorized();  // "unauthorized"
const Error& PairingGone();   // "pairing gone"
const Error& Canceled();      // "context canceled": a context ended without a cause

// True when err is target or wraps it at any depth. Only sentinels compare equal.
bool Is(const Error& err, const Error& target);

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const Error& e) : std::expected<T, Error>(std::unexpect, e) {}
  Result(Error&& e) : std::expected<T, Error>(std::unexpect, std::move(e)) {}
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace base
