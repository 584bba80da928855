/*
 * Wraps an ordered JSON value behind a shared pointer to const, where a null pointer stands for
 * absent and reads as null.
 */
#include "base/any_json.h"

#include <nlohmann/json.hpp>

namespace base {

AnyJSON::AnyJSON(const nlohmann::ordered_json& v) : v_(std::make_shared<const nlohmann::ordered_json>(v)) {}
AnyJSON::AnyJSON(nlohmann::ordered_json&& v) : v_(std::make_shared<const nlohmann::ordered_json>(std::move(v))) {}
AnyJSON::AnyJSON(const nlohmann::json& v) : v_(std::make_shared<const nlohmann::ordered_json>(v)) {}

bool AnyJSON::IsNull() const { return !v_ || v_->is_null(); }

bool AnyJSON::IsEmpty() const {
  if (IsNull()) return true;
  // Numbers and booleans are never empty, not even 0 or false.
  if (v_->is_object() || v_->is_array() || v_->is_string()) return v_->empty();
  return false;
}

const nlohmann::ordered_json& AnyJSON::Value() const {
  static const nlohmann::ordered_json null;
  return v_ ? *v_ : null;
}

std::string AnyJSON::Dump() const { return Value().dump(); }

// Absent equals an explicit null; ordered_json compares objects as sequences, so key order counts.
bool operator==(const AnyJSON& a, const AnyJSON& b) { return a.Value() == b.Value(); }

}  // namespace base
