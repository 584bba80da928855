// The command channel of the real agent process against the fake server's WebSocket listener:
// it comes up after pairing, runs each command once, restarts, re-pairs once when the token is
// refused, backs off between failing connections, and uploads a screenshot taken by a real mpv.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <atomic>
#include <csetjmp>
#include <fstream>
#include <functional>
#include <optional>

#include "agent_process.h"
#include "base/crypto.h"
#include "cache/cache.h"
#include "fakes/fake_server.h"
#include "fakes/fake_ws.h"
#include "state/state.h"
#include "support/helpers.h"

namespace {

using namespace std::chrono_literals;
using e2e::json;
using e2e::waitFor;
namespace fs = std::filesystem;

const char* kToken = "device-token-1";
const char* kPlayerID = "6f1c1b8e-4a5e-4c55-9f57-1a2b3c4d5e6f";
const char* kCmdID = "0b7c8a52-2f7e-4d7e-9d5e-3c1f2a4b5c6d";

// Without an explicit id every command carries kCmdID, so two calls with different arguments still
// make the same command sent twice.
std::string cmd(const std::string& name, json args = json::object(), const std::string& id = kCmdID) {
  return json{{"t", "cmd"}, {"cmd_id", id}, {"name", name}, {"args", args}}.dump();
}

// The width and height of a JPEG that decodes whole; nullopt when it does not.
std::optional<std::pair<int, int>> decodeJPEG(const std::string& bytes) {
  // mgr has to stay the first member: libjpeg hands back only a pointer to it, and error_exit
  // casts that pointer to the whole struct to reach the jump buffer.
  struct Err {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
  } err;
  jpeg_decompress_struct d;
  std::vector<unsigned char> row;  // outside the jump's reach: nothing is left undestroyed
  d.err = jpeg_std_error(&err.mgr);
  // The library's own handler would end the test process. This one may not return either, so it
  // jumps back to the setjmp below.
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<Err*>(c->err)->jump, 1); };
  err.mgr.output_message = [](j_common_ptr) {};
  // Zero on the first pass; an error in any of the library calls below comes back here with 1, and
  // the decoder's memory is released before nullopt is returned.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    return std::nullopt;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&d, TRUE);
  jpeg_start_decompress(&d);
  // One row of samples, for example 64 × 3 = 192 bytes for a colour picture 64 wide.
  row.resize(static_cast<size_t>(d.output_width) * d.output_components);
  // Each row overwrites the last: the pixels are not wanted, but reading them runs the decoder
  // past the header. All rows must be read before jpeg_finish_decompress, which otherwise reports
  // an error.
  while (d.output_scanline < d.output_height) {
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&d, &r, 1);
  }
  std::pair<int, int> size{static_cast<int>(d.output_width), static_cast<int>(d.output_height)};
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return size;
}

class ChannelE2E : public ::testing::Test {
 protected:
  testutil::TempDir tmp{"channel-e2e"};
  fs::path dir = tmp.path();
  fakes::FakeServer server;
  std::atomic<bool> showing{false};  // read by the channel's script until ws has stopped
  fakes::FakeWSServer ws;
  // Declared last and so destroyed first: the process is stopped while both servers and its data
  // directory still exist.
  e2e::AgentProcess agent;

  void SetUp() override {
    fakes::PairingScript pairing;
    // The pairing answer names the fake listener, so an agent that pairs afresh learns where its
    // channel is.
    pairing.endpoints = std::vector<std::string>{ws.URL()};
    server.SetPairing(pairing);
    server.SetToken(kToken);
    server.SetManifest(manifest(json::array()).dump(), "\"e2e-1\"");
  }

  static json manifest(json outputs, json slides = json::array()) {
    return {{"player_id", kPlayerID},
            {"timezone", "UTC"},
            {"settings", {{"hours.open", "00:00"}, {"hours.close", "23:59"}, {"display.image_duration_s", 3600}}},
            {"outputs", outputs},
            {"slides", slides}};
  }

  // The identity of a paired player, with the fake's channel as its endpoint.
  void paired() {
    auto st = state::OpenState(dir.string());
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE((*st)->Set("device_token", kToken));
    ASSERT_TRUE((*st)->Set("player_id", kPlayerID));
    ASSERT_TRUE((*st)->Set("endpoints", json::array({ws.URL()}).dump()));
    ASSERT_TRUE((*st)->Close());
  }

  // Without a real mpv the outputs get the silent player: the channel does not need sound.
  void start(const std::string& mpv = "/nonexistent/mpv") {
    ASSERT_TRUE(agent.start(dir, server.URL(), mpv, "--ao=null --vo=null"));
  }

  std::vector<json> acks() {
    std::vector<json> out;
    for (const auto& f : ws.Frames("ack")) out.push_back(json::parse(f.text));
    return out;
  }
  std::vector<json> logLines(const std::string& msg) { return e2e::logLines(dir, msg); }
};

TEST_F(ChannelE2E, TheChannelComesUpAfterPairing) {
  // No paired() before it, so the agent starts with an empty state and has to pair first.
  start();
  ASSERT_TRUE(waitFor([&] { return !ws.Frames("hello").empty(); }, 20s));
  EXPECT_EQ(server.Count("POST", "/agent/pair/start"), 1u);
  auto hs = ws.Handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].headers["authorization"], std::string("Bearer ") + kToken);
  auto hello = json::parse(ws.Frames("hello")[0].text);
  EXPECT_TRUE(hello["version"].is_string());
  EXPECT_TRUE(hello["capabilities"].is_object());
  // Polled, because the server may have the hello before the log line is in the file.
  EXPECT_TRUE(waitFor([&] { return logLines("command channel up").size() == 1; }, 5s));
}

TEST_F(ChannelE2E, ACommandSentTwiceRunsOnce) {
  paired();
  // Waiting for the first ack means the second command arrives when the first has finished. Both
  // have the same id but differ in value, so a second run would leave 20 behind.
  ws.OnConnect([](fakes::WSPeer& p) {
    p.ReadType("hello");
    p.Send(cmd("set_volume", {{"output", "audio-main"}, {"value", 150}}));
    p.ReadType("ack");
    p.Send(cmd("set_volume", {{"output", "audio-main"}, {"value", 20}}));
  });
  start();
  ASSERT_TRUE(waitFor([&] { return acks().size() == 2; }, 20s));
  auto got = acks();
  // The request for 150 is cut to 100, and the ack says so.
  json first = {{"t", "ack"}, {"cmd_id", kCmdID}, {"ok", true}, {"result", {{"volume", 100}, {"clamped", true}}}};
  EXPECT_EQ(got[0], first);
  // The repeat is answered with the first result, 100 and not 20, and differs only by this mark.
  first["result"]["duplicate"] = true;
  EXPECT_EQ(got[1], first);
  // Stopped before the log is counted and the state opened, so neither can change any more.
  agent.stop();
  EXPECT_EQ(logLines("command executed").size(), 1u);
  auto st = state::OpenState(dir.string());
  ASSERT_TRUE(st);
  EXPECT_EQ(**(*st)->Get("volume.audio-main"), "100");  // the second value never ran
  (void)(*st)->Close();
}

TEST_F(ChannelE2E, RestartEndsTheProcessWithThreeAfterTheAck) {
  paired();
  ws.OnConnect([](fakes::WSPeer& p) {
    p.ReadType("hello");
    p.Send(cmd("restart"));
  });
  start();
  // A 3 can only be the process's own exit status: death by a signal would give 128 or more, and a
  // process still running gives -1.
  EXPECT_EQ(agent.WaitExit(20s), 3);
  ASSERT_EQ(acks().size(), 1u);
  // Compared as a whole, so an unexpected "result" in the ack fails as well.
  EXPECT_EQ(acks()[0], (json{{"t", "ack"}, {"cmd_id", kCmdID}, {"ok", true}}));
  EXPECT_EQ(logLines("restart requested: exiting for the service manager to start a fresh process").size(), 1u);
}

TEST_F(ChannelE2E, ARefusedTokenLeadsToExactlyOneRepairing) {
  struct Case {
    const char* name;
    std::function<void(fakes::FakeWSServer&)> refuse;
  };
  // The refusal comes once, either as the answer to the upgrade or as a close after it. In the
  // second case only connection 1 is closed, so the one after re-pairing can stay up.
  const Case cases[] = {
      {"handshake 401", [](fakes::FakeWSServer& s) { s.Refuse({401}); }},
      {"close 4401",
       [](fakes::FakeWSServer& s) {
         s.OnConnect([](fakes::WSPeer& p) {
           if (p.Conn() == 1) p.Close(4401);
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own directory and servers instead of the fixture's, so the counts below
    // start from zero.
    testutil::TempDir caseDir{"channel-e2e"};
    fakes::FakeServer srv;
    fakes::FakeWSServer sock;
    fakes::PairingScript pairing;
    pairing.endpoints = std::vector<std::string>{sock.URL()};
    srv.SetPairing(pairing);
    srv.SetToken(kToken);
    srv.SetManifest(manifest(json::array()).dump(), "\"e2e-1\"");
    c.refuse(sock);
    {
      auto st = state::OpenState(caseDir.path());
      ASSERT_TRUE(st);
      ASSERT_TRUE((*st)->Set("device_token", kToken));
      ASSERT_TRUE((*st)->Set("player_id", kPlayerID));
      ASSERT_TRUE((*st)->Set("endpoints", json::array({sock.URL()}).dump()));
      ASSERT_TRUE((*st)->Close());
    }
    e2e::AgentProcess proc;
    ASSERT_TRUE(proc.start(caseDir.path(), srv.URL(), "/nonexistent/mpv", ""));
    // Up again on the second connection, with the token of the new pairing.
    ASSERT_TRUE(waitFor(
        [&] {
          // Looks at the last hello, because in the close case the first connection may have sent
          // one too. The test for an empty list must come first, as back() needs an element.
          return sock.Handshakes().size() >= 2 && !sock.Frames("hello").empty() &&
                 sock.Frames("hello").back().conn == 2;
        },
        30s));
    EXPECT_EQ(srv.Count("POST", "/agent/pair/start"), 1u);
    // Exactly two: the refused one and the one after pairing. More would mean a retry with the
    // refused token.
    EXPECT_EQ(sock.Handshakes().size(), 2u);
    proc.stop();
  }
}

TEST_F(ChannelE2E, ReconnectsBackOffFurtherAfterEachQuickFailure) {
  paired();
  // Every connection is dropped at once, so none lasts long enough to count as a success.
  ws.OnConnect([](fakes::WSPeer& p) { p.Drop(); });
  start();
  // Three waits: drawn below 1 s, 2 s and 4 s.
  ASSERT_TRUE(waitFor([&] { return ws.Handshakes().size() >= 4; }, 20s));
  agent.stop();
  auto hs = ws.Handshakes();
  auto down = logLines("command channel down, reconnecting");
  // May be more than three, as the fourth drop can be logged before the agent stops.
  ASSERT_GE(down.size(), 3u);
  auto cap = 1s;
  for (size_t i = 0; i < 3; ++i, cap *= 2) {
    SCOPED_TRACE(i);
    // The log gives the drawn wait in nanoseconds. The bound doubles with each round, from 1 s to
    // 2 s to 4 s.
    std::chrono::nanoseconds in(down[i]["in"].get<int64_t>());
    EXPECT_LT(in, cap);
    // The server saw the agent wait at least what it drew before coming back.
    EXPECT_GE(hs[i + 1].at - hs[i].at, in - 1ms);
    EXPECT_EQ(down[i]["endpoint"], ws.URL());
  }
}

TEST_F(ChannelE2E, AScreenshotOfADisplayReachesTheServerAsAJPEG) {
  // A 64×48 picture as the screen's slide (PPM: mpv reads it without a file name extension).
  std::string ppm = "P6\n64 48\n255\n";
  // Three bytes a pixel, 9216 in all after the header. The largest values are 63 × 4 = 252 and 47
  // × 5 = 235, so none overflows its byte.
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) ppm += {static_cast<char>(x * 4), static_cast<char>(y * 5), static_cast<char>(128)};
  // The cache files an asset under its hash, and the slide names it by the same hash. Placed there
  // before the start, the picture needs no download.
  std::string sha = base::Sha256Hex(ppm);
  {
    auto c = cache::Cache::Open((dir / "cache").string());
    ASSERT_TRUE(c);
    ASSERT_TRUE(cache::MakeParents((*c)->Dir(), sha));
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the agent starts. It does not create directories, hence MakeParents first.
    std::ofstream((*c)->Path(sha), std::ios::binary) << ppm;
  }
  json slide = {{"id", "00000000-0000-4000-8000-000000000301"},
                {"kind", "image"},
                {"role", "slide"},
                {"renditions", {{{"profile", "image-hd"}, {"asset", sha}}}}};
  server.SetManifest(manifest({{{"id", "screen"}, {"kind", "display"}}}, {slide}).dump(), "\"e2e-2\"");
  paired();
  ws.OnConnect([&](fakes::WSPeer& p) {
    p.ReadType("hello");
    // The script runs apart from the test, which sets showing once mpv has a picture; a command
    // sent earlier could find nothing to capture. The limit lets the script end even if that never
    // happens.
    waitFor([&] { return showing.load(); }, 20s);
    p.Send(cmd("screenshot", {{"output", "screen"}}));
  });
  start("mpv");
  // A frame has reached the (null) video output.
  ASSERT_TRUE(waitFor([&] { return e2e::mpvGet(dir / "mpv-screen.sock", "video-out-params").is_object(); }, 20s));
  showing = true;
  ASSERT_TRUE(waitFor([&] { return acks().size() == 1; }, 20s));
  auto ack = acks()[0];
  ASSERT_EQ(ack["ok"], true) << ack.dump();
  // The upload's path ends in the command's id. It must already be there when the ack arrives,
  // since the ack reports its size.
  auto ups = server.Requests("POST", std::string("/agent/screenshots/") + kCmdID);
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ack["result"]["bytes"], ups[0].body.size());
  EXPECT_EQ(ups[0].Header("Content-Type"), "image/jpeg");
  auto size = decodeJPEG(ups[0].body);
  ASSERT_TRUE(size);
  // The picture's own size, so the screenshot was not scaled.
  EXPECT_EQ(*size, (std::pair<int, int>{64, 48}));
  // No temporary screenshot file may stay behind in the data directory after the upload.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with("screenshot-"));
}

}  // namespace
