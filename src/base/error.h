#pragma once
// Errors are values. An Error keeps its text, the system's code when the operating system gave
// one, and, when it wraps another error, that cause; so a kind (unauthorized, pairing gone…) and a
// code ("was it ENOENT") stay recognisable through any depth of wrapping.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace base {

// What makes an error a sentinel: each kind is one static object, compared by its address.
struct ErrorKind {
  std::string_view name;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, std::error_code code) : text_(std::move(text)), code_(code) {}

  const std::string& Text() const { return text_; }
  // "prefix: cause", keeping this error as the cause (the %w of the conventions).
  Error Wrap(std::string_view prefix) const;
  // A new error with the given text whose cause is this one.
  Error WrapAs(std::string text) const;
  const Error* Cause() const { return cause_.get(); }
  // The system's code of this error or of its nearest cause that has one; empty when none has.
  std::error_code code() const;
  // The kind of a sentinel; null for ordinary errors.
  const ErrorKind* Kind() const { return kind_; }

  static Error OfKind(const ErrorKind& kind, std::string text);

 private:
  std::string text_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
  const ErrorKind* kind_ = nullptr;
};

// The sentinels.
const Error& Unauthorized();  // "unauthorized"
const Error& PairingGone();   // "pairing gone"
const Error& Canceled();      // "context canceled": a context ended without a cause

// True when err is of target's kind or wraps such an error at any depth. Only sentinels compare
// equal.
bool Is(const Error& err, const Error& target);
// True when the system's code of err (see Error::code) is code.
bool Is(const Error& err, std::errc code);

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
