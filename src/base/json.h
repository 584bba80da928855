#pragma once
// Strict JSON decoding: missing keys and null give zero values, unknown keys are ignored, and a
// value of the wrong JSON type fails the whole document. Include only where JSON is handled.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/shared_text.h"
#include "base/time.h"

namespace base::json {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Parses a document; syntax errors, nesting deeper than 256 levels and NUL bytes become an Error.
Result<Json> Parse(std::string_view text);

// The error for a value of the wrong type under key.
Error TypeError(const Json& v, std::string_view key, std::string_view want);

// Fails unless v is an object (or null, which decodes as an empty object).
Status ExpectObject(const Json& v, std::string_view what);

// Each reads obj[key] into out. Absent or null keys leave out unchanged.
Status Read(const Json& obj, std::string_view key, std::string& out);
Status Read(const Json& obj, std::string_view key, bool& out);
Status Read(const Json& obj, std::string_view key, int64_t& out);  // integers only
Status Read(const Json& obj, std::string_view key, int& out);      // integers only
Status Read(const Json& obj, std::string_view key, double& out);   // any number
Status Read(const Json& obj, std::string_view key, Time& out);     // RFC 3339 text
Status Read(const Json& obj, std::string_view key, std::vector<std::string>& out);
Status Read(const Json& obj, std::string_view key, SharedText& out);
Status Read(const Json& obj, std::string_view key, std::vector<SharedText>& out);
Status Read(const Json& obj, std::string_view key, std::map<std::string, std::string>& out);

// A JSON list of records (null: empty), each decoded by the FromJSON(const Json&, T&) of T's own
// namespace; the first failing element fails the list and leaves out unchanged.
template <class T>
Status DecodeList(const Json& j, std::vector<T>& out) {
  if (j.is_null()) {
    out.clear();
    return Ok();
  }
  if (!j.is_array()) return TypeError(j, "list", "array");
  std::vector<T> r;
  r.reserve(j.size());
  for (const auto& e : j) {
    T v{};
    if (auto st = FromJSON(e, v); !st) return st;
    r.push_back(std::move(v));
  }
  out = std::move(r);
  return Ok();
}

// obj[key] as such a list; an absent or null key leaves out unchanged.
template <class T>
Status ReadList(const Json& obj, std::string_view key, std::vector<T>& out) {
  auto it = obj.is_object() ? obj.find(key) : obj.end();
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_array()) return TypeError(*it, key, "list");
  return DecodeList(*it, out);
}

// Each element through the ToJSON of T's own namespace.
template <class T>
OJson EncodeList(const std::vector<T>& v) {
  OJson a = OJson::array();
  for (const auto& e : v) a.push_back(ToJSON(e));
  return a;
}

// RFC 3339 text of t as a JSON value (see FormatRFC3339Nano).
inline std::string TimeText(const Time& t) { return FormatRFC3339Nano(t); }

}  // namespace base::json
