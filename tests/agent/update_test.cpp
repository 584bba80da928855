// The update loop's steps against the fake server: staging with its refusals, the install and
// what a kill at each of its steps leaves, the trial check, and the "update" command.
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/commands/commands.h"
#include "agent/link/manifest_store.h"
#include "agent/update/update.h"
#include "agent/update/update_state.h"
#include "base/crypto.h"
#include "platform/process.h"
#include "release/release.h"
#include "server_link_fixture.h"
#include "support/version_of.h"

namespace agent_test {
namespace {

using json = nlohmann::json;

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A program that prints the given text whatever its arguments are, which is enough to stand for a
// build asked for its version. The text is put in single quotes, so it must not contain one.
std::string script(const std::string& prints) { return "#!/bin/sh\necho '" + prints + "'\n"; }

// The stream is closed before the mode is set and before anyone runs the file; Linux refuses to
// execute a file that is still open for writing.
void putExe(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc) << text;
  fs::permissions(p, fs::perms(0755));
}

using testutil::versionOf;

// Sets up an agent of version 0.1.2 whose exe is a real script, a server that hands out a build,
// and an updater with short periods on the fixture's clock. A test offers a manifest, runs a step
// of the updater, then looks at the files, the status, the log and the stop request.
class UpdateTest : public LinkTest {
 protected:
  // The agent trusts this key alone. The stranger's signatures are well formed but made with a key
  // it does not know.
  release::KeyPair key = *release::GenerateKey();
  release::KeyPair stranger = *release::GenerateKey();
  std::string exe = (dir / "bin" / "mirvane-agent").string();
  // What the manifest describes and signs. Tests change body, not this, to make the server send
  // something else.
  std::string build = script("0.2.0");
  std::string body = build;  // what the server sends
  agent::UpdatePeriods up;
  std::unique_ptr<agent::Updater> u;

  void SetUp() override {
    LinkTest::SetUp();
    {
      // The agent object was made after the test clock was read; the trial's age counts from it.
      std::lock_guard lk(clocks.mu);
      clocks.pc = base::Now().Add(1s);
    }
    putExe(exe, script("0.1.2"));
    a->Given().exe = exe;
    a->Given().releaseKeys = {key.publicKey};
    // A manifest counts as received from the start, so in the trial tests the missing connection
    // is what holds back the confirmation.
    a->Status().SetManifestOK(base::Now());
    // No waiting period, so a trial can be confirmed at the first check that finds its conditions
    // met.
    up.confirmAfter = 0s;
    // The handler reads body at each request, so a test can change the reply after SetUp.
    server.Handle("GET", "/builds/agent", [this](const fakes::RecordedRequest&) { return fakes::Reply::Bytes(body); });
    u = std::make_unique<agent::Updater>(*a, dir.string(), up, clocks.clocks());
  }
  void TearDown() override {
    // The updater was built on the agent, so it goes before the base fixture is torn down.
    u.reset();
    LinkTest::TearDown();
  }

  // The signature covers the version, the platform and the hash together. A test that offers
  // another version must therefore pass it here too, or the signature will not match the manifest.
  // The platform signed is always linux-amd64, whatever key the entry is later filed under.
  json file(const std::string& bytes, const release::KeyPair& signer, std::string version = "0.2.0") {
    std::string sha = base::Sha256Hex(bytes);
    return {{"url", server.URL() + "/builds/agent"},
            {"sha256", sha},
            {"size", bytes.size()},
            {"sig", *release::Sign(signer.privateKey, version, "linux-amd64", sha)}};
  }
  // Puts the manifest straight into the agent's store, with no fetch from the server, so only
  // build downloads show up in the request count.
  void offer(const json& files, const std::string& version = "0.2.0", json settings = json::object()) {
    json m = {{"timezone", "UTC"}, {"settings", settings}, {"agent", {{"version", version}, {"files", files}}}};
    auto st = a->Manifests().Store(m.dump(), "\"e1\"");
    ASSERT_TRUE(st) << st.error().Text();
  }
  void offerGood() { offer({{"linux-amd64", file(build, key)}}); }
  size_t downloads() { return server.Count("GET", "/builds/agent"); }
  // Null when no update status is set, which lets a test tell a cleared status from a failed one.
  json status() {
    auto s = a->Status().Snapshot();
    return s.contains("update") ? json::parse(s["update"].dump()) : json();
  }
  // Has three outcomes: a path and version when a build is ready, err when staging failed, and all
  // empty when there is nothing to do.
  agent::Updater::Staged stage(bool force = false) {
    std::lock_guard lk(mu);
    return u->StagedUpdate(base::Context::Background(), force);
  }
  std::mutex mu;
};

TEST_F(UpdateTest, StagesTheSignedBuildOnceAndDropsOlderOnes) {
  // A leftover from an earlier version, which staging 0.2.0 must remove.
  fs::create_directories(dir / "updates" / "0.1.9");
  offerGood();
  auto s = stage();
  ASSERT_FALSE(s.err) << s.err->Text();
  EXPECT_EQ(s.version, "0.2.0");
  EXPECT_EQ(s.path, (dir / "updates" / "0.2.0" / "mirvane-agent").string());
  EXPECT_EQ(slurp(s.path), build);
  EXPECT_FALSE(fs::exists(dir / "updates" / "0.1.9"));
  EXPECT_EQ(status()["state"], "ready");
  EXPECT_EQ(status()["version"], "0.2.0");
  EXPECT_EQ(logLines("update downloaded").size(), 1u);

  // Kept between passes, also when the manifest writes the hash in capitals.
  json f = file(build, key);
  // The staged file is checked against the manifest's hash again on the next pass. If letter case
  // counted, the same build would be downloaded a second time.
  std::string upper = f["sha256"];
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  f["sha256"] = upper;
  offer({{"linux-amd64", f}});
  EXPECT_FALSE(stage().err);
  EXPECT_EQ(downloads(), 1u);

  // Offering the running version drops the staged build and the "ready" status.
  offer({{"linux-amd64", file(build, key, "0.1.2")}}, "0.1.2");
  // The offered version is the running one, so the result is empty without being an error, and the
  // whole updates directory goes.
  auto none = stage();
  EXPECT_TRUE(none.version.empty() && none.path.empty() && !none.err);
  EXPECT_FALSE(fs::exists(dir / "updates"));
  EXPECT_TRUE(status().is_null());
}

// Covers refusals before and after the download. Each must set the failed status with its exact
// error, leave neither a partial nor a finished file in the staging directory, and leave exe and
// the process alone.
TEST_F(UpdateTest, RefusalsFailTheStepAndLeaveTheRunningBuild) {
  // fetched says whether the build URL should have been requested: signature, platform and URL are
  // checked first, so a bad entry costs no download.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string err;
    bool fetched;
  };
  std::vector<Case> cases = {
      {"unknown key",
       [&] {
         offer({{"linux-amd64", file(build, stranger)}});
       },
       "bad signature", false},
      {"signature not base64",
       [&] {
         json f = file(build, key);
         f["sig"] = "!!!";
         offer({{"linux-amd64", f}});
       },
       "bad signature", false},
      {"other platform only",
       [&] {
         // The entry itself is valid but filed under another platform. The error names the
         // platform that was looked for.
         offer({{"windows-amd64", file(build, key)}});
       },
       "no build for linux-amd64", false},
      {"ftp",
       [&] {
         json f = file(build, key);
         f["url"] = "ftp://127.0.0.1/agent";
         offer({{"linux-amd64", f}});
       },
       R"(bad build URL "ftp://127.0.0.1/agent")", false},
      {"scheme in capitals",
       [&] {
         json f = file(build, key);
         // The scheme is compared exactly, so capitals are refused even though URL schemes ignore
         // case in general.
         f["url"] = "HTTP://127.0.0.1/agent";
         offer({{"linux-amd64", f}});
       },
       R"(bad build URL "HTTP://127.0.0.1/agent")", false},
      {"body one byte longer",
       [&] {
         offerGood();
         // The signed size is one byte less than what arrives; the error is still the one for the
         // hash.
         body = build + "x";
       },
       "downloaded build does not match its hash", true},
      {"body one byte shorter",
       [&] {
         offerGood();
         body = build.substr(0, build.size() - 1);
       },
       "downloaded build does not match its hash", true},
      {"hash of other bytes",
       [&] {
         offerGood();
         // Both scripts have the same length, so the size agrees and only the hash can tell them
         // apart.
         body = script("0.2.1");
       },
       "downloaded build does not match its hash", true},
      {"not found",
       [&] {
         json f = file(build, key);
         // A request is made here, but to another path than the one downloads() counts, so fetched
         // is false.
         f["url"] = server.URL() + "/builds/missing";
         offer({{"linux-amd64", f}});
       },
       "download: HTTP 404", false},
  };
  for (const auto& c : cases) {
    // Undoes what the previous case did to the reply and the request log; otherwise a wrong body
    // or an old download would carry over.
    body = build;
    server.ClearRequests();
    c.setup();
    EXPECT_FALSE(u->UpdateStep(base::Context::Background())) << c.name;
    EXPECT_EQ(status()["state"], "failed") << c.name;
    EXPECT_EQ(status()["error"], c.err) << c.name;
    EXPECT_EQ(downloads() > 0, c.fetched) << c.name;
    EXPECT_FALSE(fs::exists(dir / "updates" / "0.2.0" / "mirvane-agent.part")) << c.name;
    EXPECT_FALSE(fs::exists(dir / "updates" / "0.2.0" / "mirvane-agent")) << c.name;
    EXPECT_EQ(versionOf(exe), "0.1.2") << c.name;
    EXPECT_EQ(a->StopRequested(), agent::StopCause::None) << c.name;
  }
  // At least as many update lines as cases, so refusals are not silent.
  EXPECT_GE(logLines("update").size(), cases.size());
}

// One step goes all the way from the offer to the swapped files. It returns true together with a
// stop request, and the exit status 3 is the one shared by stops that expect a restart.
TEST_F(UpdateTest, StepInstallsAtAQuietMomentAndEndsTheProcess) {
  offerGood();
  ASSERT_TRUE(u->UpdateStep(base::Context::Background()));
  EXPECT_EQ(a->StopRequested(), agent::StopCause::Update);
  EXPECT_EQ(agent::ExitStatus(a->StopRequested()), 3);
  EXPECT_EQ(versionOf(exe), "0.2.0");
  // The old build is kept under its version so that a rollback has something to put back.
  EXPECT_EQ(versionOf(exe + ".old-0.1.2"), "0.1.2");
  EXPECT_FALSE(fs::exists(exe + ".new"));
  auto st = agent::loadUpdate(dir.string());
  EXPECT_EQ(st.phase, agent::UpdatePhase::Trial);
  EXPECT_EQ(st.from, "0.1.2");
  EXPECT_EQ(st.to, "0.2.0");
  EXPECT_EQ(st.old, exe + ".old-0.1.2");
  // The install counts no start; the start-up check of the new build raises the count.
  EXPECT_EQ(st.starts, 0);
  EXPECT_EQ(status()["state"], "installing");
  EXPECT_EQ(logLines("update installed: restarting into the new build").size(), 1u);

  // On trial: nothing is staged.
  offer({{"linux-amd64", file(script("0.3.0"), key, "0.3.0")}}, "0.3.0");
  auto s = stage();
  EXPECT_TRUE(s.path.empty() && !s.err);
}

// The run role's umask 077 stays out of the installed build: the desktop user's tray and `status`
// run it too.
TEST_F(UpdateTest, TheInstalledBuildIsRunnableByEveryoneWhateverTheUmask) {
  // 077 would turn a file created as 0755 into 0700, so the mode has to be set explicitly after
  // creation. 022 alone would not show the difference.
  for (unsigned mask : {077u, 022u, 027u}) {
    std::string staged = (dir / ("staged-" + std::to_string(mask))).string();
    putExe(staged, script("0.2.0"));
    // The staged file is private as well, so a 0755 result cannot have been copied from it.
    fs::permissions(staged, fs::perms(0700));
    // The umask belongs to the whole process, so it is put back before any assertion can leave the
    // test.
    const mode_t before = ::umask(static_cast<mode_t>(mask));
    auto st = u->Install("0.2.0", staged);
    ::umask(before);
    ASSERT_TRUE(st) << mask << ": " << st.error().Text();
    struct stat info {};
    ASSERT_EQ(::stat(exe.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u) << "umask " << std::oct << mask;
    // Clears the trial that this round recorded, so each mask starts from the same state.
    fs::remove(dir / "update.json");
  }
}

TEST_F(UpdateTest, NoInstallWhileTheShopIsOpenOutsideTheWindow) {
  // Open all day, and a download window that never holds the corrected clock's minute.
  auto now = base::Now().UTC().Wall();
  // Minutes since midnight UTC. The window below opens two hours later and closes after three,
  // with hm wrapping past midnight: at 23:00 this is 1380, and 1500 and 1560 become 01:00 and
  // 02:00.
  int m =
      int(std::chrono::duration_cast<std::chrono::minutes>(now - std::chrono::floor<std::chrono::days>(now)).count());
  auto hm = [](int minute) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d:%02d", (minute / 60) % 24, minute % 60);
    return std::string(b);
  };
  // No opening hours are set, and without them the shop counts as open.
  offer({{"linux-amd64", file(build, key)}}, "0.2.0",
        {{"network.download_window_start", hm(m + 120)}, {"network.download_window_end", hm(m + 180)}});
  EXPECT_FALSE(u->QuietMoment());
  EXPECT_FALSE(u->UpdateStep(base::Context::Background()));
  // The download is not held back, only the install: the build stays staged for a later step.
  EXPECT_EQ(status()["state"], "ready");
  EXPECT_EQ(versionOf(exe), "0.1.2");
}

// The staged program is run and its output compared with the expected version before anything is
// changed. The match is exact, so a leading v is enough to refuse. The error shows what was
// printed and how the program ended, with <nil> for a normal exit.
TEST_F(UpdateTest, InstallRefusesABuildThatDoesNotStartAsItsVersion) {
  for (auto [prints, want] : {std::pair<std::string, std::string>{"v0.2.0", R"(("v0.2.0", <nil>))"}}) {
    std::string staged = (dir / "staged").string();
    putExe(staged, script(prints));
    auto st = u->Install("0.2.0", staged);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "the new build does not start as 0.2.0 " + want);
  }
  std::string crashing = (dir / "crashing").string();
  // Prints nothing and exits with 4, so the error carries an empty output and the exit status.
  putExe(crashing, "#!/bin/sh\nexit 4\n");
  auto st = u->Install("0.2.0", crashing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), R"(the new build does not start as 0.2.0 ("", exit status 4))");
  EXPECT_EQ(versionOf(exe), "0.1.2");
  // The refusal comes before the trial is recorded, so a failed install leaves no record for the
  // next start-up check to act on.
  EXPECT_FALSE(fs::exists(dir / "update.json"));
  // A trailing line feed is trimmed.
  std::string fine = (dir / "fine").string();
  putExe(fine, "#!/bin/sh\nprintf '0.2.0\\n\\n'\n");
  EXPECT_TRUE(u->Install("0.2.0", fine));
}

// A kill -9 after any step of the install: the next start finds a runnable build at exe and an
// update.json that it reads, and its start-up check makes sense of them.
TEST_F(UpdateTest, AKillAtEveryStepOfTheInstallLeavesARunnableInstallation) {
  offerGood();
  auto s = stage();
  ASSERT_FALSE(s.err);
  std::vector<std::string> steps;
  // Install calls this after each of its steps. The snapshot is numbered before the step is added,
  // so snap-0 belongs to steps[0].
  u->afterStep = [&](const char* step) {
    // What the disk holds at that instant is what a kill there leaves behind.
    fs::path snap = dir / ("snap-" + std::to_string(steps.size()));
    fs::create_directories(snap);
    fs::copy(dir / "bin", snap / "bin", fs::copy_options::recursive);
    // The path recorded in update.json still points into the real directory, not the snapshot.
    // This does not matter as long as the checks below do not roll back, which they assert.
    if (fs::exists(dir / "update.json")) fs::copy_file(dir / "update.json", snap / "update.json");
    steps.push_back(step);
  };
  ASSERT_TRUE(u->Install("0.2.0", s.path));
  // The order is what makes a kill survivable: the trial is recorded before any binary changes,
  // and the old build is kept before the new one takes its name.
  ASSERT_EQ(steps, (std::vector<std::string>{"trial recorded", "copied", "kept", "swapped"}));
  for (size_t i = 0; i < steps.size(); ++i) {
    fs::path snap = dir / ("snap-" + std::to_string(i));
    std::string installed = (snap / "bin" / "mirvane-agent").string();
    std::string running = versionOf(installed);
    ASSERT_TRUE(running == "0.1.2" || running == "0.2.0") << steps[i] << ": " << running;
    std::string text = slurp(snap / "update.json");
    ASSERT_TRUE(json::accept(text)) << steps[i];
    base::Logger quiet("test", {});
    // False for both builds, since neither case needs the files swapped back at this start.
    EXPECT_FALSE(agent::CheckUpdate(snap.string(), installed, running, quiet)) << steps[i];
    auto st = agent::loadUpdate(snap.string());
    // The new build counts its start; the old one sees that it runs instead of the new.
    EXPECT_EQ(st.phase, running == "0.2.0" ? agent::UpdatePhase::Trial : agent::UpdatePhase::RolledBack) << steps[i];
    // The check has only updated the record; the binary in the snapshot is the same as before.
    EXPECT_EQ(versionOf(installed), running) << steps[i];
  }
  EXPECT_EQ(versionOf(exe), "0.2.0");
}

// Marked bad 23 hours ago, so an hour of the wait is left. The unforced pass makes no request at
// all, while force stages the same offer at once.
TEST_F(UpdateTest, RolledBackVersionWaitsADayUnlessForced) {
  agent::UpdateState st;
  st.phase = agent::UpdatePhase::RolledBack;
  st.bad["0.2.0"] = base::Now().Add(-23h);
  ASSERT_TRUE(agent::saveUpdate(dir.string(), st));
  offerGood();
  auto s = stage();
  EXPECT_TRUE(s.path.empty() && !s.err);
  EXPECT_EQ(downloads(), 0u);
  EXPECT_FALSE(stage(true).path.empty());
}

// The running version equals the one on trial. Manifest and period are already satisfied by SetUp,
// so the first check stops only at the connection and the second confirms.
TEST_F(UpdateTest, TrialConfirmedOnceConnectedWithAManifest) {
  putExe(exe + ".old-0.1.1", "x");
  // A leftover of an unrelated version: confirming cleans all set-aside builds, not just the one
  // this trial kept.
  putExe(exe + ".bad-0.3.0", "x");
  agent::UpdateState st;
  st.from = "0.1.1";
  st.to = "0.1.2";
  st.old = exe + ".old-0.1.1";
  st.phase = agent::UpdatePhase::Trial;
  st.startedAt = base::Now();
  ASSERT_TRUE(agent::saveUpdate(dir.string(), st));
  EXPECT_FALSE(u->CheckTrial());
  EXPECT_EQ(agent::loadUpdate(dir.string()).phase, agent::UpdatePhase::Trial);  // not connected yet
  a->Status().SetConnected(true);
  // False here means that the process goes on running; the trial ended well and needs no restart.
  EXPECT_FALSE(u->CheckTrial());
  auto done = agent::loadUpdate(dir.string());
  EXPECT_EQ(done.phase, agent::UpdatePhase::Done);
  // The path is cleared because the file it named is deleted, so nothing can later try to roll
  // back to it.
  EXPECT_TRUE(done.old.empty());
  EXPECT_EQ(done.from, "0.1.1");
  EXPECT_FALSE(fs::exists(exe + ".old-0.1.1"));
  EXPECT_FALSE(fs::exists(exe + ".bad-0.3.0"));
  EXPECT_EQ(status()["state"], "done");
  EXPECT_EQ(logLines("update confirmed").size(), 1u);
}

TEST_F(UpdateTest, TrialNotConfirmedInTimeRollsBack) {
  // A real script, so that running exe afterwards proves which build was put back.
  putExe(exe + ".old-0.1.1", script("0.1.1"));
  agent::UpdateState st;
  st.from = "0.1.1";
  st.to = "0.1.2";
  st.old = exe + ".old-0.1.1";
  st.phase = agent::UpdatePhase::Trial;
  // One check is enough: sixteen minutes is past the limit and the agent never connected. True
  // tells the caller that the files were swapped and the process must end.
  st.startedAt = base::Now().Add(-16min);
  ASSERT_TRUE(agent::saveUpdate(dir.string(), st));
  EXPECT_TRUE(u->CheckTrial());
  EXPECT_EQ(a->StopRequested(), agent::StopCause::Rollback);
  EXPECT_EQ(agent::ExitStatus(a->StopRequested()), 3);
  EXPECT_EQ(versionOf(exe), "0.1.1");
  EXPECT_EQ(agent::loadUpdate(dir.string()).reason, "not confirmed in time");
  EXPECT_EQ(logLines("update rolled back: not confirmed in time").size(), 1u);
}

TEST_F(UpdateTest, LoopOffForBuildsThatCannotUpdate) {
  // Each case breaks one condition and keeps the others good, so the log line can be tied to its
  // cause.
  struct Case {
    std::string version, exe;
    bool keys;
  } cases[] = {{"dev", exe, true},
               {"0.1.2-dirty", exe, true},
               {"0.1.2", "", true},
               {"0.1.2", exe, false},
               // A session's agent may not replace root's program: it fetches no build it cannot install.
               {"0.1.2", (dir / "not-writable" / "mirvane-agent").string(), true}};
  for (const auto& c : cases) {
    a->Given().version = c.version;
    a->Given().exe = c.exe;
    a->Given().releaseKeys =
        c.keys ? std::vector<release::PublicKey>{key.publicKey} : std::vector<release::PublicKey>{};
    // The context is never cancelled, so Run has to return by itself at once; if the loop started,
    // the test would hang.
    EXPECT_TRUE(u->Run(base::Context::Background())) << c.version;
    auto r = u->Command(base::Context::Background());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result.Value()["error"], "updates_off");
  }
  // One line per case, in the order of the table, so off[2] is the empty exe, off[3] the missing
  // keys and off[4] the directory that cannot be written.
  auto off = logLines("automatic updates off for this build");
  ASSERT_EQ(off.size(), 5u);
  EXPECT_NE(off[2].find(R"("exe":false,"keys":1)"), std::string::npos) << off[2];
  EXPECT_NE(off[3].find(R"("exe":true,"keys":0)"), std::string::npos) << off[3];
  EXPECT_NE(off[4].find(R"("exe":true,"keys":1,"writable":false)"), std::string::npos) << off[4];
}

// The steps build on each other: no offer, an offer with a bad signature, a good one that
// installs, and a repeat that meets the trial just recorded. The version in an error is the
// running one when there is no release, and the offered one otherwise.
TEST_F(UpdateTest, CommandStagesAndInstalls) {
  auto none = u->Command(base::Context::Background());
  EXPECT_EQ(none.result.Value().dump(), R"({"error":"no_release","version":"0.1.2"})");
  offer({{"linux-amd64", file(build, stranger)}});
  auto bad = u->Command(base::Context::Background());
  EXPECT_EQ(bad.result.Value().dump(), R"({"error":"update","version":"0.2.0","detail":"bad signature"})");
  offerGood();
  auto r = u->Command(base::Context::Background());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.result.Value().dump(), R"({"from":"0.1.2","to":"0.2.0","restarting":true})");
  EXPECT_EQ(versionOf(exe), "0.2.0");
  auto trial = u->Command(base::Context::Background());
  EXPECT_EQ(trial.result.Value().dump(), R"({"error":"trial_running","version":"0.2.0"})");
}

// The opening minute is included and the closing minute is not. A closing time before the opening
// one runs over midnight: with 22:00 to 06:00, 23:30 and 05:59 are open and 06:00 is closed. Equal
// times mean open all day, 24:00 is accepted as the end of the day, and hours that cannot be read
// count as open.
TEST(MarketOpen, Hours) {
  struct Case {
    const char *open, *close, *at;
    bool want;
  } cases[] = {
      {"08:00", "22:00", "2026-12-15T07:59:00Z", false}, {"08:00", "22:00", "2026-12-15T08:00:00Z", true},
      {"08:00", "22:00", "2026-12-15T22:00:00Z", false}, {"22:00", "06:00", "2026-12-15T23:30:00Z", true},
      {"22:00", "06:00", "2026-12-15T05:59:00Z", true},  {"22:00", "06:00", "2026-12-15T06:00:00Z", false},
      {"09:00", "09:00", "2026-12-15T03:00:00Z", true},  {"bad", "22:00", "2026-12-15T03:00:00Z", true},
      {"08:00", "24:00", "2026-12-15T23:59:00Z", true},
  };
  for (const auto& c : cases) {
    base::AnyJSON s(nlohmann::ordered_json{{"hours.open", c.open}, {"hours.close", c.close}});
    // With no zone given, the hours are compared with the time in UTC.
    EXPECT_EQ(agent::marketOpen(s, nullptr, *base::ParseRFC3339(c.at)), c.want)
        << c.open << "-" << c.close << " " << c.at;
  }
  // An hour given as a number instead of text is treated like an unreadable one, so the result is
  // open whatever the current time is.
  EXPECT_TRUE(agent::marketOpen(base::AnyJSON(nlohmann::ordered_json{{"hours.open", 8}}), nullptr, base::Now()));
  // In the shop's zone: 07:30 UTC is 09:30 in Kyiv.
  base::AnyJSON s(nlohmann::ordered_json{{"hours.open", "09:00"}, {"hours.close", "18:00"}});
  EXPECT_TRUE(agent::marketOpen(s, *base::LoadZone("Europe/Kyiv"), *base::ParseRFC3339("2026-12-15T07:30:00Z")));
}

}  // namespace
}  // namespace agent_test
