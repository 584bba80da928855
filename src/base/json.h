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
#include "base/time.h"

namespace base::json {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Parses a document; syntax errors become an Error.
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
Status Read(const Json& obj, std::string_view key, std::map<std::string, std::string>& out);

// RFC 3339 text of t as a JSON value (see FormatRFC3339Nano).
inline std::string TimeText(const Time& t) { return FormatRFC3339Nano(t); }

}  // namespace base::json
