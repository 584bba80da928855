/*
 * Compares two manifest decoders on one input, plans the manifest when it decodes, then runs the
 * same bytes through the remaining decoders, whose results are dropped because only a crash
 * matters there.
 */
#include "fuzz/fuzz_input.h"

#include <cstdio>
#include <cstdlib>

#include "agent/playback/dayplan.h"
#include "playout/records_json.h"
#include "protocol/codec.h"
#include "protocol/manifest.h"
#include "protocol/tree_decode.h"

namespace fuzz {

namespace {

[[noreturn]] void disagree(const std::string& got, const std::string& want) {
  std::fprintf(stderr, "streaming decode: %s\ntree decode:      %s\n", got.c_str(), want.c_str());
  std::abort();
}

// Errors are compared by their text too, so both decoders must reject an input with the same
// message.
std::string outcome(const base::Result<protocol::Manifest>& m) {
  return m ? "ok " + protocol::EncodeManifest(*m) : "error " + m.error().Text();
}

template <class... T>
void decodeEach(std::string_view data) {
  ((void)protocol::Decode<T>(data), ...);
}

}  // namespace

void CheckInput(std::string_view data) {
  auto got = protocol::DecodeManifest(data);
  auto want = protocol::reference::TreeDecode(data);
  if (std::string g = outcome(got), w = outcome(want); g != w) disagree(g, w);
  if (got) {
    // A fixed time rather than the clock, so that an input is planned for the same moment on every
    // run.
    static const base::Time now = *base::ParseRFC3339("2024-06-10T12:00:00+03:00");
    auto in = agent::PlanInput(*got, now, {}, std::nullopt);
    (void)playout::ToJSON(agent::BuildTwoDays(in, now)).dump();
  }
  decodeEach<protocol::Message, protocol::PlayEvent, protocol::PairStart, protocol::PairPoll, protocol::TimeAnswer,
             protocol::PlaylogAnswer, protocol::AgentRelease>(data);
  if (auto j = base::json::Parse(data)) (void)base::AnyJSON(*j).Dump();
}

}  // namespace fuzz
