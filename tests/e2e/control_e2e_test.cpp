// The local control API of the real agent process: found through control.json, driven with curl,
// its effects seen on mpv's IPC and in the uploaded plays; reachable by another user while the
// rest of the data directory is not.
#include <stdio.h>

#include "agent/control/control.h"
#include "paired_agent.h"

namespace {

using namespace e2e;

struct Answer {
  int status = 0;
  json body;
  std::string text;
};

// Runs a shell command line; its standard output and exit status.
std::pair<std::string, int> run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = ::pclose(p);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }  // our texts hold no quote

class ControlE2E : public PairedAgentE2E {
 protected:
  agent::ControlInfo info;

  // Waits for the control.json of a new agent process and reads it.
  void readControl() {
    const int before = info.pid;
    ASSERT_TRUE(waitFor(
        [&] {
          auto got = agent::ReadControl(dir.string());
          return got && got->pid != before;
        },
        15s));
    info = *agent::ReadControl(dir.string());
  }

  // curl against the API, as root or (prefix "runuser -u nobody --") another user.
  Answer curl(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& prefix = "") {
    std::string cmd = prefix + " curl -s -m 10 -o - -w '\\n%{http_code}' -X " + method + " -H " +
                      quoted("Authorization: Bearer " + info.token);
    if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary " + quoted(body);
    cmd += " " + quoted("http://127.0.0.1:" + std::to_string(info.port) + path);
    auto [out, st] = run(cmd);
    Answer a;
    auto nl = out.rfind('\n');
    if (st != 0 || nl == std::string::npos) return a;
    a.status = std::atoi(out.c_str() + nl + 1);
    a.text = out.substr(0, nl);
    // Every answer ends with a line feed; the text is without it.
    if (a.text.ends_with('\n'))
      a.text.pop_back();
    else
      a.status = -a.status;
    a.body = json::parse(a.text, nullptr, false);
    return a;
  }
  json volume() { return mpvGet(dir / "mpv-audio-main.sock", "volume"); }
};

TEST_F(ControlE2E, StaffActsOnTheRunningAgent) {
  serve(ThreeTracks({{"staff.mute_max_minutes", 15}}), T("2026-03-10T09:59:59Z"));
  startAgent();
  readControl();

  // A track plays: the status shows it, at the base volume.
  ASSERT_TRUE(waitFor([&] { return volume() == 50.0; }, 15s));
  Answer st;
  ASSERT_TRUE(waitFor(
      [&] {
        st = curl("GET", "/status");
        return st.status == 200 && st.body["outputs"][0].value("role", "") == "music";
      },
      10s))
      << st.text;
  EXPECT_EQ(st.body["outputs"][0]["volume"], 50);
  EXPECT_EQ(st.body["outputs"][0]["mode"], "schedule");
  EXPECT_FALSE(st.body["outputs"][0].value("title", "").empty());
  EXPECT_EQ(st.body["paired"], true);
  EXPECT_EQ(st.body["player_id"], kPlayer);

  // Louder: stored and applied by mpv.
  Answer v = curl("POST", "/volume", R"({"delta": 10})");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.text, R"({"audio-main":60})");
  EXPECT_TRUE(waitFor([&] { return volume() == 60.0; }, 5s)) << volume();

  // Muted at once (the mute wakes the volume loop), then back.
  EXPECT_EQ(curl("POST", "/mute", R"({"minutes": 5})").status, 200);
  EXPECT_TRUE(waitFor([&] { return volume() == 0.0; }, 5s)) << volume();
  EXPECT_EQ(curl("POST", "/mute", R"({"minutes": 0})").body["muted_until"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(waitFor([&] { return volume() == 60.0; }, 5s)) << volume();
  EXPECT_EQ(curl("POST", "/mute", R"({"minutes": 16})").status, 403);

  // Another user reads control.json and the status, and nothing else of the data directory.
  const std::string nobody = "runuser -u nobody --";
  EXPECT_EQ(run(nobody + " cat " + quoted((dir / "control.json").string()) + " >/dev/null 2>&1").second, 0);
  EXPECT_EQ(curl("GET", "/status", "", nobody).status, 200);
  for (const char* name : {"agent.db", "agent.log"}) {
    EXPECT_NE(run(nobody + " cat " + quoted((dir / name).string()) + " >/dev/null 2>&1").second, 0) << name;
  }
  EXPECT_NE(run(nobody + " ls " + quoted(dir.string()) + " >/dev/null 2>&1").second, 0);

  // The skipped track is recorded as such.
  Answer sk = curl("POST", "/skip");
  EXPECT_EQ(sk.text, R"({"skipped":1})");

  // Restart: the answer first, then the process ends with status 3.
  Answer r = curl("POST", "/restart");
  EXPECT_EQ(r.text, R"({"ok":true})");
  EXPECT_EQ(proc.WaitExit(15s), 3);
  EXPECT_FALSE(fs::exists(dir / "control.json"));

  // The next process uploads the skipped play at its start, with a new token.
  const std::string oldToken = info.token;
  startAgent();
  readControl();
  EXPECT_NE(info.token, oldToken);
  ASSERT_TRUE(waitFor(
      [&] {
        for (const auto& [id, e] : uploaded())
          if (e.Result == "skipped" && e.Role == "music") return true;
        return false;
      },
      15s));
  EXPECT_EQ(curl("GET", "/status").status, 200);

  // A stop removes control.json.
  ASSERT_EQ(::kill(info.pid, SIGTERM), 0);
  EXPECT_EQ(proc.WaitExit(15s), 0);
  EXPECT_FALSE(fs::exists(dir / "control.json"));
}

}  // namespace
