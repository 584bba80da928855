#pragma once
// A free-form JSON value (settings, command arguments, status objects) that can sit in widely
// included records without pulling the whole JSON library into every file. Copies share one
// immutable value. Code that looks inside includes <nlohmann/json.hpp> itself.
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace base {

class AnyJSON {
 public:
  // Absent (encodes as null).
  AnyJSON() = default;
  AnyJSON(const nlohmann::ordered_json& v);
  AnyJSON(nlohmann::ordered_json&& v);
  AnyJSON(const nlohmann::json& v);

  // True when absent or null.
  bool IsNull() const;
  // True when absent, null, or an empty object, list or string.
  bool IsEmpty() const;
  // The value; a shared null when absent.
  const nlohmann::ordered_json& Value() const;
  // Compact JSON text ("null" when absent).
  std::string Dump() const;

  friend bool operator==(const AnyJSON& a, const AnyJSON& b);

 private:
  std::shared_ptr<const nlohmann::ordered_json> v_;
};

}  // namespace base
