/*
 * Decodes members of a parsed JSON tree into typed C++ values. Parse builds the tree by running
 * the streaming parser into a tree frame. The Read overloads then look a key up, check the JSON
 * type and store the value; a mismatch comes back as an error naming the key and the wanted type.
 * Lists and maps are gathered in a local first, so a failing element leaves the caller's value as
 * it was.
 */
#include "base/json.h"

#include "base/json_stream.h"

namespace base::json {

Result<Json> Parse(std::string_view text) {
  Json j;
  // The frame writes straight into j, so j must outlive it. Stream reports faults of the text, and
  // building a tree adds none of its own.
  auto tree = TreeFrame(j);
  if (auto st = Stream(text, *tree); !st) return st.error();
  return j;
}

namespace {
const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// A non-object, an absent key and an explicit null all give a null pointer, which callers take as
// nothing to read. Any other result points into obj and is valid only as long as that value stays
// in place.
const Json* field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}
}  // namespace

Error TypeError(const Json& v, std::string_view key, std::string_view want) {
  return TypeError(std::string_view(typeName(v)), key, want);
}

Status ExpectObject(const Json& v, std::string_view what) {
  if (v.is_null() || v.is_object()) return Ok();
  return TypeError(v, what, "object");
}

Status Read(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = field(obj, key);
  if (!v) return Ok();
  if (!v->is_string()) return TypeError(*v, key, "string");
  out = v->get<std::string>();
  return Ok();
}

Status Read(const Json& obj, std::string_view key, bool& out) {
  const Json* v = field(obj, key);
  if (!v) return Ok();
  if (!v->is_boolean()) return TypeError(*v, key, "bool");
  out = v->get<bool>();
  return Ok();
}

Status Read(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = field(obj, key);
  if (!v) return Ok();
  // Unsigned first: is_number_integer() is true for unsigned numbers too, which would let the
  // ones beyond INT64_MAX wrap around to negative values.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    // 9223372036854775807 still passes, while 9223372036854775808 is refused.
    if (u > static_cast<uint64_t>(INT64_MAX)) return TypeError(*v, key, "int64");
    out = static_cast<int64_t>(u);
    return Ok();
  }
  // From parsed text only negative integers get here, since the library stores the others as
  // unsigned. A float falls through to the error, even a whole one such as 1.0.
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return Ok();
  }
  return TypeError(*v, key, "int");
}

Status Read(const Json& obj, std::string_view key, int& out) {
  // Starting from the current value keeps out unchanged when the key is absent or null.
  int64_t wide = out;
  if (auto st = Read(obj, key, wide); !st) return st;
  // The starting value fits an int, so a number out of range, such as 2147483648, proves that the
  // key is present and that field returns no null here.
  if (wide < INT32_MIN || wide > INT32_MAX) return TypeError(*field(obj, key), key, "int");
  out = static_cast<int>(wide);
  return Ok();
}

Status Read(const Json& obj, std::string_view key, double& out) {
  const Json* v = field(obj, key);
  if (!v) return Ok();
  if (!v->is_number()) return TypeError(*v, key, "float64");
  out = v->get<double>();
  return Ok();
}

Status Read(const Json& obj, std::string_view key, Time& out) {
  const Json* v = field(obj, key);
  if (!v) return Ok();
  if (!v->is_string()) return TypeError(*v, key, "time");
  auto t = ParseRFC3339(v->get<std::string>());
  if (!t) return t.error();
  out = *t;
  return Ok();
}

Status Read(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = field(obj, key);
  if (!v) return Ok();
  if (!v->is_array()) return TypeError(*v, key, "[]string");
  std::vector<std::string> r;
  for (const auto& e : *v) {
    // A null element becomes an empty string instead of being dropped, so the others keep their
    // positions.
    if (e.is_null()) {
      r.emplace_back();
      continue;
    }
    if (!e.is_string()) return TypeError(e, key, "string");
    r.push_back(e.get<std::string>());
  }
  out = std::move(r);
  return Ok();
}

Status Read(const Json& obj, std::string_view key, SharedText& out) {
  const Json* v = field(obj, key);
  if (!v) return Ok();
  if (!v->is_string()) return TypeError(*v, key, "string");
  out = TextPool::Make(v->get_ref<const std::string&>());
  return Ok();
}

Status Read(const Json& obj, std::string_view key, std::vector<SharedText>& out) {
  std::vector<std::string> r;
  if (auto st = Read(obj, key, r); !st) return st;
  out.assign(r.begin(), r.end());
  return Ok();
}

Status Read(const Json& obj, std::string_view key, std::map<std::string, std::string>& out) {
  const Json* v = field(obj, key);
  if (!v) return Ok();
  if (!v->is_object()) return TypeError(*v, key, "map[string]string");
  std::map<std::string, std::string> r;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) {
      r[it.key()] = "";
      continue;
    }
    if (!it->is_string()) return TypeError(*it, key, "string");
    r[it.key()] = it->get<std::string>();
  }
  out = std::move(r);
  return Ok();
}

}  // namespace base::json
