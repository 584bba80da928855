#pragma once
// JSON forms of the wire types. Encoding writes keys in table order and leaves out optional
// fields when empty; decoding is strict about types and lenient about missing keys.
#include <string>
#include <string_view>

#include "base/json.h"
#include "protocol/types.h"

namespace protocol {

using base::json::Json;
using base::json::OJson;

OJson ToJSON(const Output& v);
OJson ToJSON(const Asset& v);
OJson ToJSON(const AgentFile& v);
OJson ToJSON(const AgentRelease& v);
OJson ToJSON(const Message& v);
OJson ToJSON(const PlayEvent& v);
OJson ToJSON(const PairStartRequest& v);
OJson ToJSON(const PairStart& v);
OJson ToJSON(const PairPollRequest& v);
OJson ToJSON(const PairPoll& v);
OJson ToJSON(const TimeAnswer& v);
OJson ToJSON(const PlaylogAnswer& v);

base::Status FromJSON(const Json& j, Output& out);
base::Status FromJSON(const Json& j, Asset& out);
base::Status FromJSON(const Json& j, AgentFile& out);
base::Status FromJSON(const Json& j, AgentRelease& out);
base::Status FromJSON(const Json& j, Message& out);
base::Status FromJSON(const Json& j, PlayEvent& out);
base::Status FromJSON(const Json& j, PairStartRequest& out);
base::Status FromJSON(const Json& j, PairStart& out);
base::Status FromJSON(const Json& j, PairPollRequest& out);
base::Status FromJSON(const Json& j, PairPoll& out);
base::Status FromJSON(const Json& j, TimeAnswer& out);
base::Status FromJSON(const Json& j, PlaylogAnswer& out);

// Field readers shared with other wire records. Absent or null keys leave out unchanged; an empty
// text counts as absent for the optional form.
base::Status ReadUUID(const Json& obj, std::string_view key, base::UUID& out);
base::Status ReadUUID(const Json& obj, std::string_view key, std::optional<base::UUID>& out);
base::Status ReadAny(const Json& obj, std::string_view key, base::AnyJSON& out);
using base::json::EncodeList;
using base::json::ReadList;

// Text forms.
template <class T>
base::Result<T> Decode(std::string_view text) {
  auto j = base::json::Parse(text);
  if (!j) return j.error();
  T v{};
  if (auto st = FromJSON(*j, v); !st) return st.error();
  return v;
}

template <class T>
std::string Encode(const T& v) {
  return ToJSON(v).dump();
}

}  // namespace protocol
