// The mpv player against a scripted IPC peer: the wire format, reply matching, time-outs, the
// restarts and the command line a (re)started mpv gets.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>

#include <tlhelp32.h>

#include "platform/windows/wide.h"
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "fake_mpv.h"
#include "helpers.h"
#include "player/ipc.h"
#include "player/mpv.h"

namespace player {
namespace {

using namespace std::chrono_literals;
using testutil::FakeMpv;

// Splits mpv in two: the player starts the script bin_ as its process, but talks to fake_, which
// listens on the path the player derives from the same folder and output name. Killing the process
// therefore leaves the server up, and a restarted player finds it again. The folder is declared
// first so that it is destroyed last, after the server and the log.
class FakeMpvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = testutil::writeFakeMpvScript(dir_.path());
    fake_ = std::make_unique<FakeMpv>(IPCPath(dir_.path(), "out-1"));
  }

  std::shared_ptr<MpvPlayer> make(MpvTiming t = fastTiming()) {
    return newMPV(bin_, {"--extra=1"}, dir_.path(), "out-1", false, logs_.logger(), t);
  }

  // Short limits keep the time-out tests quick. The 300ms also appears word for word in the
  // expected error texts, so the two must change together.
  static MpvTiming fastTiming() {
    MpvTiming t;
    t.request = 300ms;
    t.screenshot = 300ms;
    t.stopWait = 200ms;
    return t;
  }

  // The fake answers on the socket at once, so the script may note its start a moment later.
  std::vector<std::string> starts(size_t atLeast = 0) {
    // On a time-out the lines found so far are returned, so the caller's size check fails with the
    // real count.
    std::vector<std::string> s;
    testutil::eventually([&] {
      s = testutil::readLines(dir_ / "starts");
      return s.size() >= atLeast;
    });
    return s;
  }
  // The pid of the n-th start (from 1).
  int pid(size_t n) {
    // Gives -1 when that start is not noted in time. The n-th line belongs to the n-th start only
    // if every earlier start lived long enough to write its pid, so tests fetch a pid before they
    // kill or restart.
    std::vector<std::string> pids;
    testutil::eventually([&] {
      pids = testutil::readLines(dir_ / "pids");
      return pids.size() >= n;
    });
    return pids.size() >= n ? std::stoi(pids[n - 1]) : -1;
  }
  // On POSIX an exited child still counts as running until its parent has waited for it, so this
  // also shows that the player reaped its mpv.
  static bool gone(int pid) {
    return testutil::eventually([pid] { return !testutil::processRunning(pid); });
  }

  testutil::TempDir dir_;
  testutil::LogCapture logs_;
  std::string bin_;
  std::unique_ptr<FakeMpv> fake_;
};

TEST_F(FakeMpvTest, PlaySendsStartThenLoadfileWithGrowingIDs) {
  struct Case {
    Duration offset;
    std::string start;
  };
  // An offset of one second or less, or a negative one, starts from the beginning; 1001ms is the
  // first to seek. The seconds carry exactly three decimals, so 83250ms becomes "+83.250".
  const Case cases[] = {
      {0s, "none"}, {1s, "none"}, {1001ms, "+1.001"}, {83250ms, "+83.250"}, {-5s, "none"}, {3600s, "+3600.000"},
  };
  auto p = make();
  for (const auto& c : cases) {
    ASSERT_TRUE(p->Play("/media/a b.mp3", c.offset)) << c.start;
  }
  auto lines = fake_->lines();
  // Two lines for each Play, so six cases give twelve lines.
  ASSERT_EQ(lines.size(), 2 * std::size(cases));
  int64_t id = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The start is set before every loadfile, even to "none", or the offset of the previous file
    // would still hold. The IDs run on across calls: the second case uses 3 and 4.
    EXPECT_EQ(lines[2 * i], R"({"command":["set_property","start",")" + cases[i].start + R"("],"request_id":)" +
                                std::to_string(++id) + "}");
    EXPECT_EQ(lines[2 * i + 1],
              R"({"command":["loadfile","/media/a b.mp3","replace"],"request_id":)" + std::to_string(++id) + "}");
  }
  EXPECT_EQ(starts(1).size(), 1u) << "one mpv for all commands";
}

TEST_F(FakeMpvTest, CommandsOnTheWire) {
  auto p = make();
  ASSERT_TRUE(p->SetVolume(40));
  // The quotes must arrive escaped, and the duration as a whole number of milliseconds.
  ASSERT_TRUE(p->ShowText("Mirvane \"lobby\"", 2500ms));
  ASSERT_TRUE(p->Screenshot("/tmp/shot.png"));
  ASSERT_TRUE(p->SetAudioDevice("alsa/hw:1"));
  ASSERT_TRUE(p->Stop());
  auto lines = fake_->lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], R"({"command":["set_property","volume",40],"request_id":1})");
  EXPECT_EQ(lines[1], R"({"command":["show-text","Mirvane \"lobby\"",2500],"request_id":2})");
  EXPECT_EQ(lines[2], R"({"command":["screenshot-to-file","/tmp/shot.png","video"],"request_id":3})");
  EXPECT_EQ(lines[3], R"({"command":["set_property","audio-device","alsa/hw:1"],"request_id":4})");
  EXPECT_EQ(lines[4], R"({"command":["stop"],"request_id":5})");
}

TEST_F(FakeMpvTest, CommandLineCarriesStoredVolumeAndDevice) {
  auto p = make();
  const std::string fixed =
      "--idle=yes --no-terminal --keep-open=no --input-ipc-server=" + IPCPath(dir_.path(), "out-1") +
      " --image-display-duration=inf --really-quiet --no-video --force-window=no --extra=1";
  // Each start is awaited before the next Restart, or the script might die before noting it.
  ASSERT_TRUE(p->Stop());
  starts(1);
  // Both values go to the running mpv and must also be remembered, which shows in the arguments of
  // the next start.
  ASSERT_TRUE(p->SetVolume(40));
  ASSERT_TRUE(p->SetAudioDevice("alsa/hw:1"));
  p->Restart();
  ASSERT_TRUE(p->Stop());
  starts(2);
  // "auto" and the empty name both clear the stored device, so the argument disappears while the
  // volume stays.
  ASSERT_TRUE(p->SetAudioDevice("auto"));
  p->Restart();
  ASSERT_TRUE(p->Stop());
  starts(3);
  ASSERT_TRUE(p->SetAudioDevice(""));
  p->Restart();
  ASSERT_TRUE(p->Stop());
  auto s = starts(4);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0], fixed);
  EXPECT_EQ(s[1], fixed + " --volume=40 --audio-device=alsa/hw:1");
  EXPECT_EQ(s[2], fixed + " --volume=40");
  EXPECT_EQ(s[3], fixed + " --volume=40");

  // This player is never started; its arguments are looked at directly. No volume or device was
  // set on it, so neither is listed.
  auto video = newMPV(bin_, {}, dir_.path(), "screen", true, logs_.logger());
  const std::vector<std::string> want = {"--idle=yes",
                                         "--no-terminal",
                                         "--keep-open=no",
#ifdef _WIN32
                                         R"(--input-ipc-server=\\.\pipe\mirvane-mpv-screen)",
#else
                                         "--input-ipc-server=" + dir_.path() + "/mpv-screen.sock",
#endif
                                         "--image-display-duration=inf",
                                         "--really-quiet",
                                         "--fs",
                                         "--force-window=yes"};
  EXPECT_EQ(video->args(), want);
}

TEST_F(FakeMpvTest, VolumeIsStoredEvenWhenTheRequestFails) {
  // The command starts mpv and then gets no answer. The value must survive that failure and reach
  // the next mpv through its command line.
  fake_->SetAutoReply(false);
  auto p = make();
  auto st = p->SetVolume(40);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mpv set_property: no reply in 300ms");
  p->Restart();
  // Switched back before the next command, or that Stop would time out as well.
  fake_->SetAutoReply(true);
  ASSERT_TRUE(p->Stop());
  auto s = starts(2);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NE(s[1].find(" --volume=40"), std::string::npos) << s[1];
}

TEST_F(FakeMpvTest, RepliesAreMatchedByIDWhenAnsweredOutOfOrder) {
  fake_->SetAutoReply(false);
  auto p = make();
  // Position blocks until it is answered, so it runs on a thread of its own. Waiting for its
  // request before asking for the devices fixes which of the two gets the lower ID.
  auto pos = std::async(std::launch::async, [&] { return p->Position(); });
  auto first = fake_->NextRequest();
  ASSERT_TRUE(first);
  auto devs = std::async(std::launch::async, [&] { return p->AudioDevices(); });
  auto second = fake_->NextRequest();
  ASSERT_TRUE(second);
  ASSERT_EQ(first->json["command"][1], "playback-time");
  ASSERT_EQ(second->json["command"][1], "audio-device-list");
  EXPECT_LT(first->id, second->id);

  // The later request is answered first, and with data of another shape, so a mix-up would fail
  // both calls. The second device has no description and must decode with an empty one.
  fake_->reply(second->id, R"([{"name":"auto","description":"Autoselect device"},{"name":"alsa/hw:1"}])");
  fake_->reply(first->id, "12.5");

  auto d = devs.get();
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(*d, (std::vector<AudioDevice>{{"auto", "Autoselect device"}, {"alsa/hw:1", ""}}));
  auto p1 = pos.get();
  ASSERT_TRUE(p1) << p1.error().Text();
  EXPECT_TRUE(p1->playing);
  EXPECT_EQ(p1->position, 12500ms);
}

TEST_F(FakeMpvTest, EventLinesAndStrayRepliesAreIgnored) {
  fake_->SetAutoReply(false);
  auto p = make();
  auto pos = std::async(std::launch::async, [&] { return p->Position(); });
  auto req = fake_->NextRequest();
  ASSERT_TRUE(req);
  const std::string id = std::to_string(req->id);
  // Carries the right ID, but the "event" key marks it as no reply. Each stray line has a number
  // of its own, so a wrong position would tell which line was taken.
  fake_->send(R"({"event":"property-change","request_id":)" + id + R"(,"data":99,"error":"success"})");
  fake_->send("not json at all");
  fake_->send(R"({"error":"success","data":77})");                             // no request ID
  fake_->send(R"({"error":"success","data":55,"request_id":"x"})");            // wrong type
  // The digits are appended to the ID: 1 becomes 1999.
  fake_->send(R"({"error":"success","data":66,"request_id":)" + id + "999}");  // nobody asked
  fake_->reply(req->id, "3.25");
  auto r = pos.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->position, 3250ms);
  EXPECT_TRUE(r->playing);
}

TEST_F(FakeMpvTest, SilentPeerTimesOutAndALateReplyIsDropped) {
  fake_->SetAutoReply(false);
  auto p = make();
  auto play = std::async(std::launch::async, [&] { return p->Play("/media/x.mp3", 0s); });
  auto start = fake_->NextRequest();
  ASSERT_TRUE(start);
  // Play sends two requests. The first is answered so that the time-out falls on loadfile, whose
  // name the error must carry.
  fake_->reply(start->id, "null");
  auto load = fake_->NextRequest();
  ASSERT_TRUE(load);
  auto st = play.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mpv loadfile: no reply in 300ms");
  // Only an error that mpv itself reports counts as an mpv error; silence does not.
  EXPECT_FALSE(isMpvError(st.error()));

  // The late reply must not be taken for the next request's.
  auto pos = std::async(std::launch::async, [&] { return p->Position(); });
  auto next = fake_->NextRequest();
  ASSERT_TRUE(next);
  // Both replies go over the same connection, the old one first, so only the ID can keep 1.0 from
  // being taken as the position.
  fake_->reply(load->id, "1.0");
  fake_->reply(next->id, "2.0");
  auto r = pos.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->position, 2s);
  EXPECT_EQ(starts(1).size(), 1u) << "a silent mpv is left alone";
}

TEST_F(FakeMpvTest, MpvErrorsAreToldApartFromTransportFailures) {
  fake_->SetAutoReply(false);
  auto p = make();
  struct Case {
    std::string error, data;
    bool playing;
    Duration position;
  };
  // An mpv error, null and data that is no number all mean that nothing is playing, not that the
  // call failed. The last case shows that fractions of a nanosecond are cut off, not rounded:
  // 1.9ns becomes 1ns.
  const Case positions[] = {
      {"property unavailable", "null", false, 0s},
      {"success", "null", false, 0s},
      {"success", R"("soon")", false, 0s},
      {"success", "7.0000000019", true, 7s + 1ns},
  };
  for (const auto& c : positions) {
    auto pos = std::async(std::launch::async, [&] { return p->Position(); });
    auto req = fake_->NextRequest();
    ASSERT_TRUE(req);
    fake_->reply(req->id, c.data, c.error);
    auto r = pos.get();
    ASSERT_TRUE(r) << c.error << " " << c.data;
    EXPECT_EQ(r->playing, c.playing) << c.data;
    EXPECT_EQ(r->position, c.position) << c.data;
  }

  auto stop = std::async(std::launch::async, [&] { return p->Stop(); });
  auto req = fake_->NextRequest();
  ASSERT_TRUE(req);
  fake_->reply(req->id, "null", "error running command");
  auto st = stop.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mpv: error running command");
  EXPECT_TRUE(isMpvError(st.error()));
  // Wrapping the error with more text must not lose the mark.
  EXPECT_TRUE(isMpvError(st.error().Wrap("stop")));

  // A hung mpv is a transport failure for Position.
  auto r = p->Position();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "mpv get_property: no reply in 300ms");
}

TEST_F(FakeMpvTest, AudioDeviceListThatDoesNotDecodeIsAnError) {
  // The first entry is good and the second has a number for its name; one bad entry must fail the
  // whole list, not just be left out.
  fake_->SetAnswer("get_property", R"([{"name":"auto"},{"name":5}])");
  auto p = make();
  auto r = p->AudioDevices();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("audio devices"), std::string::npos) << r.error().Text();
}

TEST_F(FakeMpvTest, ExitedMpvIsRestartedByTheNextCommand) {
  auto p = make();
  ASSERT_TRUE(p->SetVolume(25));
  int pid = this->pid(1);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(testutil::killProcess(pid));
  ASSERT_TRUE(gone(pid));
  // The waiter notices the exit a moment later; the next command then starts a fresh mpv.
  ASSERT_TRUE(testutil::eventually([&] {
    (void)p->Stop();
    // Read directly, since starts(2) would itself wait in every round. Stop's result is ignored
    // because it may fail until the exit has been noticed.
    return testutil::readLines(dir_ / "starts").size() == 2;
  }));
  EXPECT_TRUE(logs_.contains(R"("msg":"mpv exited, restarting","version":"test","output":"out-1")"));
  // The volume set before the kill is passed on to the new mpv.
  EXPECT_NE(starts(2)[1].find("--volume=25"), std::string::npos);
  EXPECT_NE(this->pid(2), pid);
}

// The exit hook tells an mpv that ended by itself at once, and only such an end: the player's own
// Restart and Close are no news.
TEST_F(FakeMpvTest, AnExitNotAskedForIsToldAtOnce) {
  auto p = make();
  // Atomic, because the hook may run on another thread while the test polls the count.
  std::atomic<int> told{0};
  p->OnExit([&] { ++told; });
  ASSERT_TRUE(p->Play("/media/x.mp3", 0s));
  ASSERT_TRUE(testutil::killProcess(pid(1)));
  ASSERT_TRUE(testutil::eventually([&] { return told == 1; }));

  ASSERT_TRUE(p->Play("/media/x.mp3", 0s));  // a fresh mpv
  // Waits until the script has noted its pid. A Restart before that could kill it unrecorded, and
  // pid(3) below would then wait for a line that does not come.
  int second = pid(2);
  p->Restart();
  EXPECT_TRUE(gone(second));
  ASSERT_TRUE(p->Play("/media/x.mp3", 0s));
  int third = pid(3);
  ASSERT_TRUE(p->Close());
  EXPECT_TRUE(gone(third));
  // Still the one from the kill: the hook was in place during Restart and Close and must have
  // stayed silent.
  EXPECT_EQ(told, 1);

  // A removed hook is not called.
  auto q = newMPV(bin_, {}, dir_.path(), "out-1", false, logs_.logger(), fastTiming());
  // Takes over the socket name of p, which is closed by now. Its first Stop makes the fourth start
  // in the shared files.
  q->OnExit([&] { ++told; });
  q->OnExit({});
  ASSERT_TRUE(q->Stop());
  ASSERT_TRUE(testutil::killProcess(pid(4)));
  EXPECT_TRUE(gone(pid(4)));
  ASSERT_TRUE(testutil::eventually([&] {
    (void)q->Stop();
    // The fifth start proves that q noticed the exit, so an unchanged count really means that the
    // removed hook was not called.
    return testutil::readLines(dir_ / "starts").size() == 5;
  }));
  EXPECT_EQ(told, 1);
}

TEST_F(FakeMpvTest, RequestInFlightWhenMpvDiesIsRetriedOnAFreshOne) {
  fake_->SetAutoReply(false);
  MpvTiming t = fastTiming();
  // Long enough that the death of mpv, not a time-out, ends the wait for the first reply.
  t.request = 3s;
  auto p = make(t);
  auto stop = std::async(std::launch::async, [&] { return p->Stop(); });
  auto req = fake_->NextRequest();
  ASSERT_TRUE(req);
  // The first request is already queued and stays unanswered; from here on the retry gets its
  // reply by itself.
  fake_->SetAutoReply(true);
  ASSERT_TRUE(testutil::killProcess(pid(1)));
  auto st = stop.get();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(starts(2).size(), 2u);
  auto lines = fake_->lines();
  ASSERT_EQ(lines.size(), 2u);
  // The same command goes out again under a new ID, so an answer to the first attempt could not be
  // mistaken for this one.
  EXPECT_EQ(lines[1], R"({"command":["stop"],"request_id":2})");
}

TEST_F(FakeMpvTest, BrokenWriteRestartsMpvAndRetriesOnce) {
  fake_->SetHangUpAfterReply(true);
  auto p = make();
  ASSERT_TRUE(p->Stop());
  // The peer has hung up: the next write breaks, mpv is killed and the command goes to a new one.
  fake_->SetHangUpAfterReply(false);
  // The reply is sent before the hang-up, so Stop may return while the connection is still open.
  // Without this wait the next write could still succeed. Switching the option off just above is
  // no race, as the fake reads it before it replies.
  ASSERT_TRUE(testutil::eventually([&] { return fake_->HangUps() == 1; }));
  int first = pid(1);
  auto st = p->Stop();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(starts(2).size(), 2u);
  // The server outlives the killed script, so the second connection comes from the restarted
  // player.
  EXPECT_EQ(fake_->connections(), 2);
  EXPECT_TRUE(gone(first));
}

TEST_F(FakeMpvTest, RestartWithoutProcessDoesNothing) {
  auto p = make();
  p->Restart();
  // Asks for no minimum, so it looks once and does not wait.
  EXPECT_TRUE(starts().empty());
  ASSERT_TRUE(p->Play("/media/x.mp3", 0s));
  EXPECT_EQ(starts(1).size(), 1u);
}

TEST_F(FakeMpvTest, RestartKillsAndTheNextCommandStartsAgain) {
  auto p = make();
  ASSERT_TRUE(p->Stop());
  int first = pid(1);
  p->Restart();
  EXPECT_TRUE(gone(first));
  EXPECT_EQ(starts(1).size(), 1u) << "Restart itself starts nothing";
  ASSERT_TRUE(p->Stop());
  EXPECT_EQ(starts(2).size(), 2u);
  // That message is for an mpv that ended by itself, not for a restart that was asked for.
  EXPECT_FALSE(logs_.contains("mpv exited, restarting"));
}

TEST_F(FakeMpvTest, CloseAsksToQuitKillsAndRefusesLaterCommands) {
  auto p = make();
  ASSERT_TRUE(p->Stop());
  int pid = this->pid(1);
  ASSERT_TRUE(p->Close());
  // The quit has no request ID, so the fake queues it instead of answering, although auto-reply is
  // on.
  auto quit = fake_->NextRequest();
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->line, R"({"command":["quit"]})");
  EXPECT_TRUE(gone(pid)) << "the fake ignores quit, so it is killed after the wait";

  auto st = p->Play("/media/x.mp3", 0s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "player closed");
  EXPECT_EQ(starts(1).size(), 1u);
  ASSERT_TRUE(p->Close()) << "closing twice is fine";
}

// Close waits for mpv to exit; other calls on the player must not queue behind that wait.
TEST_F(FakeMpvTest, CallsDuringClosesWaitAreAnsweredAtOnce) {
  MpvTiming t = fastTiming();
  t.stopWait = 60s;  // the fake ignores quit: Close waits until the test kills it
  auto p = make(t);
  ASSERT_TRUE(p->Stop());
  const int mpv = pid(1);
  auto closing = std::async(std::launch::async, [&] { return p->Close(); });
  // Once the quit has reached the server, Close has done its asking and still has the wait for the
  // process ahead of it.
  ASSERT_TRUE(testutil::eventually([&] {
    for (const auto& l : fake_->lines()) {
      if (l == R"({"command":["quit"]})") return true;
    }
    return false;
  }));
  auto pos = p->Position();
  // A wait of zero only asks for the state: the time-out means that Close was still waiting when
  // Position came back.
  EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout) << "Position waited for Close";
  ASSERT_FALSE(pos);
  EXPECT_EQ(pos.error().Text(), "player closed");
  // Ends the wait; otherwise Close would sit out the full 60 seconds.
  testutil::killProcess(mpv);
  EXPECT_TRUE(closing.get());
}

// The number of this process's threads with the given name.
#ifdef _WIN32
int tasksNamed(const std::string& name) {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Looked up at run time, once, and kept for later calls.
  static const auto get = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (!get) return -1;
  // The snapshot holds the threads of the whole system whatever process ID is passed, hence the
  // filter in the loop.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  int n = 0;
  THREADENTRY32 e{};
  // Thread32First fails unless the size is set.
  e.dwSize = sizeof e;
  for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID != GetCurrentProcessId()) continue;
    HANDLE t = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, e.th32ThreadID);
    if (!t) continue;
    PWSTR text = nullptr;
    if (SUCCEEDED(get(t, &text)) && text) {
      n += platform::windows::Narrow(text) == name;
      // GetThreadDescription allocates the text and leaves it to the caller to free.
      LocalFree(text);
    }
    CloseHandle(t);
  }
  CloseHandle(snap);
  return n;
}
#else
// Linux lists each thread as a folder here, with its name in comm. The kernel keeps at most 15
// characters, so longer names would not match. A thread that ends during the walk reads as an
// empty name and is not counted.
int tasksNamed(const std::string& name) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::ifstream(e.path() / "comm") >> comm;
    n += comm == name;
  }
  return n;
}
#endif

TEST_F(FakeMpvTest, RestartAndCloseJoinEveryTaskOfTheirMpv) {
  auto p = make();
  ASSERT_TRUE(p->Stop());
  // Each task names itself as it starts.
  EXPECT_TRUE(testutil::eventually([] { return tasksNamed("mpv-reader") == 1 && tasksNamed("mpv-reaper") == 1; }));
  p->Restart();
  // Checked at once, not with eventually: the threads must already be joined when Restart returns.
  EXPECT_EQ(tasksNamed("mpv-reader") + tasksNamed("mpv-reaper"), 0) << "Restart left tasks behind";
  ASSERT_TRUE(p->Stop());
  ASSERT_TRUE(p->Close());
  EXPECT_EQ(tasksNamed("mpv-reader") + tasksNamed("mpv-reaper"), 0) << "Close left tasks behind";
}

#ifdef _WIN32
// Asked to, the fake mpv.exe serves its pipe alone, as runs of the whole agent use it.
TEST_F(FakeMpvTest, TheFakeProgramServesItsOwnPipeWhenAsked) {
  // The started program inherits this process's environment, so the variable must be set before
  // SetVolume, which launches it. It is cleared right after, so that later tests get a fake that
  // leaves the pipe to them.
  _wputenv_s(L"MIRVANE_FAKE_MPV_SERVE", L"1");
  // The output name differs from the fixture's "out-1", so the test's own server is not on this
  // pipe.
  auto p = newMPV(bin_, {}, dir_.path(), "alone", false, logs_.logger(), fastTiming());
  auto st = p->SetVolume(30);
  _wputenv_s(L"MIRVANE_FAKE_MPV_SERVE", L"");
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(p->Play("/media/x.mp3", 0s));
  const int mpv = pid(1);
  ASSERT_TRUE(p->Close());
  EXPECT_TRUE(gone(mpv));
  EXPECT_EQ(testutil::readLines(dir_ / "quits").size(), 1u) << "it ended on quit, not by a kill";
  EXPECT_TRUE(fake_->lines().empty()) << "the test's server heard nothing";
}
#endif

TEST_F(FakeMpvTest, MpvThatCannotStartOrNeverListens) {
  MpvTiming t = fastTiming();
  // Three tries 20ms apart make the player give up quickly on a socket where nobody answers.
  t.dialAttempts = 3;
  t.dialPause = 20ms;
  auto missing = newMPV(dir_ / "no-such-mpv", {}, dir_.path(), "out-1", false, logs_.logger(), t);
  auto st = missing->Stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("start mpv: ")) << st.error().Text();

  // The script runs but nobody listens on this output's socket.
  auto deaf = newMPV(bin_, {}, dir_.path(), "out-2", false, logs_.logger(), t);
  st = deaf->Stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("mpv ipc: ")) << st.error().Text();
  // The missing program wrote no pid, so the first line belongs to the deaf one.
  EXPECT_TRUE(gone(pid(1))) << "a started mpv without IPC is killed";
}

}  // namespace
}  // namespace player
