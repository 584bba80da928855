// The real `mirvane-agent setup` in a terminal (tmux): the program, data, unit and autostart
// directories and systemctl redirected into a temporary tree, a fake management server handing out
// a pairing code, and the command the written unit would run started as its service manager would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/setup.h"
#include "base/fs.h"
#include "fakes/fake_server.h"
#include "platform/process.h"
#include "support/exec_line.h"
#include "support/helpers.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string slurp(const fs::path& p) {
  auto r = base::ReadFile(p.string());
  return r ? *r : "";
}

std::string keyOf(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One tmux server of its own; every command forces UTF-8 so the three languages read back whole.
class Tmux {
 public:
  explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
  ~Tmux() { (void)run({"kill-server"}); }

  std::string run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-u", "-S", socket_});
    auto r = platform::RunCaptured("tmux", args, 20s);
    return r ? r->output : "";
  }
  void start(const std::string& name, const std::string& command) {
    run({"new-session", "-d", "-x", "200", "-y", "60", "-s", name, command});
    run({"set-option", "-t", name, "remain-on-exit", "on"});
  }
  std::string screen(const std::string& name) { return run({"capture-pane", "-p", "-J", "-t", name}); }
  void keys(const std::string& name, const std::string& text) {
    if (!text.empty()) run({"send-keys", "-t", name, "-l", text});
    run({"send-keys", "-t", name, "Enter"});
  }
  bool dead(const std::string& name) { return run({"list-panes", "-t", name, "-F", "#{pane_dead}"}) == "1\n"; }

 private:
  std::string socket_;
};

// A child started the way a service manager would start the unit's command; killed if still alive.
struct Started {
  pid_t pid = -1;
  ~Started() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  bool start(const std::vector<std::string>& words, const fs::path& out) {
    std::vector<std::string> args = words;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0;
  }
  // Whether it has ended; reaps it.
  bool ended() {
    if (pid <= 0) return true;
    if (::waitpid(pid, nullptr, WNOHANG) != pid) return false;
    pid = -1;
    return true;
  }
};

struct Case {
  const char* lang;
  std::string answer;  // typed at the prompt
  bool session;        // the answer installs the session unit, else the system service
  bool mpvOnPath;
  // The account that asked for the rights (sudo's SUDO_UID); none: a root shell.
  const char* sudoUid = nullptr;
};

// Owned by root and writable by no one else.
::testing::AssertionResult rootsAlone(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return ::testing::AssertionFailure() << p << " is missing";
  if (st.st_uid != 0 || (st.st_mode & 022) != 0)
    return ::testing::AssertionFailure() << p << ": owner " << st.st_uid << ", mode " << std::oct
                                         << (st.st_mode & 07777);
  return ::testing::AssertionSuccess();
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.lang << ", answer \"" << c.answer << "\""; }

class SetupE2E : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the wizard installs as root; run the tests as root (as CI does)";
    fakes::PairingScript p;
    p.code = "482913";
    p.pollsUntilPaired = 1 << 30;
    server.SetPairing(p);
    // Spaces, quotes and the characters systemd and shells expand, in every path the wizard writes.
    root = fs::path(tmp.path()) / "shop's \"PC\" $HOME %h";
    fs::create_directories(root / "bin");
    for (const char* tool : {"systemctl", "systemd-run"}) {
      std::ofstream s(root / "bin" / tool);
      s << "#!/bin/sh\necho \"" << tool << " $*\" >> " << shellQuote((root / "calls").string()) << "\n";
      s.close();
      fs::permissions(root / "bin" / tool, fs::perms::owner_all);
    }
    programDir = root / "program files" / "Mirvane";
    dataDir = root / "program data" / "Mirvane";
    installed = programDir / "mirvane-agent";
  }

  // The wizard's environment: every directory and tool it touches redirected into the tree.
  std::vector<std::pair<std::string, std::string>> environment(const Case& c) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"LANGUAGE", c.lang},
        {"ProgramFiles", (root / "program files").string()},
        {"ProgramData", (root / "program data").string()},
        {"LOCALAPPDATA", (root / "local").string()},
        {"MIRVANE_SYSTEMD_DIR", (root / "system").string()},
        {"MIRVANE_SYSTEMD_USER_DIR", (root / "user").string()},
        {"MIRVANE_AUTOSTART_DIR", (root / "autostart").string()},
        {"MIRVANE_SYSTEMCTL", (root / "bin" / "systemctl").string()},
        {"MIRVANE_SYSTEMD_RUN", (root / "bin" / "systemd-run").string()},
        {"PATH", c.mpvOnPath ? "/usr/local/bin:/usr/bin:/bin" : (root / "bin").string()},
    };
    if (c.sudoUid) env.emplace_back("SUDO_UID", c.sudoUid);
    return env;
  }

  std::string command(const Case& c) {
    std::string cmd = "exec /usr/bin/env -u SUDO_UID -u PKEXEC_UID";
    for (const auto& [k, v] : environment(c)) cmd += " " + shellQuote(k + "=" + v);
    return cmd + " " + shellQuote(MIRVANE_AGENT_EXE) + " setup -server " + shellQuote(server.URL());
  }

  // Waits until the screen shows text; the screen when it does not.
  ::testing::AssertionResult shows(const std::string& name, const std::string& text,
                                   std::chrono::milliseconds limit = 20s) {
    std::string last;
    if (testutil::eventually([&] { return (last = tmux.screen(name)).find(text) != std::string::npos; }, limit))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no " << text << " on the screen:\n"
                                         << last << "\ncalls:\n"
                                         << slurp(root / "calls");
  }

  testutil::TempDir tmp{"setup-e2e"};
  fakes::FakeServer server;
  fs::path root, programDir, dataDir, installed;
  Tmux tmux{tmp / "tmux.sock"};
};

TEST_P(SetupE2E, InstallsShowsTheCodeAndRemovesAllButTheData) {
  const Case& c = GetParam();
  const auto& t = app::setupTexts(std::string(c.lang).substr(0, 2));

  tmux.start("install", command(c));
  ASSERT_TRUE(shows("install", "  1 — " + t.at("mode_service")));
  ASSERT_TRUE(shows("install", t.at("choose") + " [1]:"));
  tmux.keys("install", c.answer);

  const fs::path unit =
      c.session ? root / "user" / "mirvane-player.service" : root / "system" / "mirvane-agent.service";
  const std::string started = c.session ? "systemctl --user -M nobody@ restart mirvane-player.service"
                                        : "systemctl start mirvane-agent.service";
  ASSERT_TRUE(testutil::eventually([&] { return slurp(root / "calls").find(started) != std::string::npos; }, 20s))
      << tmux.screen("install") << slurp(root / "calls");

  // The executable is copied whole, and the unit runs it with the wizard's values intact.
  EXPECT_EQ(slurp(installed), slurp(MIRVANE_AGENT_EXE));
  EXPECT_FALSE(fs::exists(installed.string() + ".new"));
  // The tray's desktop module goes with it, and what root may run belongs to root alone, also
  // when the session's user runs the agent.
  const fs::path module = fs::path(MIRVANE_AGENT_EXE).parent_path() / "mirvane-tray-gtk.so";
  if (fs::exists(module)) {
    EXPECT_EQ(slurp(programDir / "mirvane-tray-gtk.so"), slurp(module));
    EXPECT_TRUE(rootsAlone(programDir / "mirvane-tray-gtk.so"));
  }
  EXPECT_TRUE(rootsAlone(programDir));
  EXPECT_TRUE(rootsAlone(installed));
  if (c.session) {
    struct stat st {};
    ASSERT_EQ(::stat(dataDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << "the session's user writes the data";
  }
  auto words = testutil::execStartWords(keyOf(slurp(unit), "ExecStart"));
  ASSERT_TRUE(words.has_value()) << slurp(unit);
  const std::string mpv = c.mpvOnPath ? *platform::LookPath("mpv") : "mpv";
  std::vector<std::string> want = {
      installed.string(), c.session ? "watch" : "run", "-data", dataDir.string(), "-server", server.URL(), "-mpv", mpv};
  if (!c.session) want.insert(want.end(), {"-mpv-args", ""});
  EXPECT_EQ(*words, want);
  auto entry = testutil::desktopExecWords(keyOf(slurp(root / "autostart" / "mirvane-tray.desktop"), "Exec"));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(*entry, (std::vector<std::string>{installed.string(), "tray"}));
  if (!c.mpvOnPath) {
    EXPECT_TRUE(shows("install", t.at("no_mpv")));
  }

  // What the service manager would now run shows the pairing code through the wizard.
  Started agent;
  ASSERT_TRUE(agent.start(*words, tmp / "agent.out"));
  ASSERT_TRUE(shows("install", "\n  " + t.at("code") + "\n\n      4 8 2 9 1 3\n\n  " + t.at("code_hint")));
  tmux.keys("install", "");
  ASSERT_TRUE(testutil::eventually([&] { return tmux.dead("install"); }, 10s)) << tmux.screen("install");

  // Again: the default is the installed mode; answer 3 ends the agent and removes everything else.
  fs::remove(root / "calls");
  tmux.start("remove", command(c));
  ASSERT_TRUE(shows("remove", t.at("choose") + " [" + (c.session ? "2" : "1") + "]:"));
  tmux.keys("remove", "3");
  ASSERT_TRUE(shows("remove", t.at("removed")));
  EXPECT_TRUE(testutil::eventually([&] { return agent.ended(); }, 10s)) << "the installed agent still runs";
  EXPECT_FALSE(fs::exists(programDir));
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::exists(root / "autostart" / "mirvane-tray.desktop"));
  EXPECT_TRUE(fs::exists(dataDir / "agent.db"));
  const std::string calls = slurp(root / "calls");
  EXPECT_NE(calls.find(c.session ? "systemctl --global disable mirvane-player.service"
                                 : "systemctl disable mirvane-agent.service"),
            std::string::npos)
      << calls;
  tmux.keys("remove", "");
  EXPECT_TRUE(testutil::eventually([&] { return tmux.dead("remove"); }, 10s)) << tmux.screen("remove");
}

INSTANTIATE_TEST_SUITE_P(Languages, SetupE2E,
                         ::testing::Values(Case{"en", "2", true, true, "65534"}, Case{"uk_UA", "1", false, true},
                                           Case{"ru", "", false, false}),
                         [](const auto& param) { return std::string(param.param.lang).substr(0, 2); });

// A wrong answer ends the wizard with `bad_choice` and changes nothing; Enter closes it.
TEST_F(SetupE2E, AWrongAnswerChangesNothing) {
  tmux.start("wrong", command({"en", "", false, true}));
  ASSERT_TRUE(shows("wrong", "Choose [1]:"));
  tmux.keys("wrong", "12");
  ASSERT_TRUE(shows("wrong", "1, 2 or 3 expected\n\n  Enter…"));
  EXPECT_FALSE(fs::exists(programDir));
  EXPECT_FALSE(fs::exists(root / "calls"));
  tmux.keys("wrong", "");
  ASSERT_TRUE(testutil::eventually([&] { return tmux.dead("wrong"); }, 10s)) << tmux.screen("wrong");
}

// The end of the input (Ctrl+D) at the prompt is no answer: the wizard fails with `bad_choice`
// and exit status 1 instead of installing the default.
TEST_F(SetupE2E, EndOfInputInstallsNothing) {
  for (const auto& [k, v] : environment({"en", "", false, true})) ::setenv(k.c_str(), v.c_str(), 1);
  ::unsetenv("SUDO_UID");
  ::unsetenv("PKEXEC_UID");
  auto r = platform::RunCaptured(MIRVANE_AGENT_EXE, {"setup", "-server", server.URL()}, 20s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 1);
  EXPECT_NE(r->output.find("Choose [1]: "), std::string::npos) << r->output;
  EXPECT_FALSE(fs::exists(programDir));
  EXPECT_FALSE(fs::exists(root / "calls"));
}

// Sound and screens from a root shell (su -, no sudo): no desktop user can be named, so the wizard
// says how to run it and stops nothing, writes nothing.
TEST_F(SetupE2E, ASessionFromARootShellChangesNothing) {
  for (const char* lang : {"en", "uk", "ru"}) {
    const auto& more = app::setupExtras(app::setupTexts(lang));
    const std::string name = std::string("root-") + lang;
    tmux.start(name, command({lang, "", false, true}));
    ASSERT_TRUE(shows(name, "[1]:"));
    tmux.keys(name, "2");
    ASSERT_TRUE(shows(name, more.at("no_desktop_user").substr(0, 40)));
    EXPECT_EQ(tmux.screen(name).find(app::setupTexts(lang).at("stopping")), std::string::npos);
    EXPECT_FALSE(fs::exists(programDir));
    EXPECT_FALSE(fs::exists(root / "calls")) << slurp(root / "calls");
    tmux.keys(name, "");
    ASSERT_TRUE(testutil::eventually([&] { return tmux.dead(name); }, 10s)) << tmux.screen(name);
  }
}

// The code screen stays until Enter and says when the staff have entered the code.
TEST_F(SetupE2E, TheCodeScreenSaysWhenPairingCompletes) {
  fakes::PairingScript p;
  p.code = "482913";
  p.pollsUntilPaired = 2;
  server.SetPairing(p);
  const Case c{"en", "1", false, true};
  tmux.start("pair", command(c));
  ASSERT_TRUE(shows("pair", "Choose [1]:"));
  tmux.keys("pair", "1");
  const fs::path unit = root / "system" / "mirvane-agent.service";
  ASSERT_TRUE(testutil::eventually([&] { return fs::exists(unit); }, 20s)) << tmux.screen("pair");
  auto words = testutil::execStartWords(keyOf(slurp(unit), "ExecStart"));
  ASSERT_TRUE(words.has_value());
  Started agent;
  ASSERT_TRUE(agent.start(*words, tmp / "agent.out"));
  ASSERT_TRUE(shows("pair", "4 8 2 9 1 3"));
  ASSERT_TRUE(shows("pair", app::setupExtras(app::setupTexts("en")).at("paired_now"), 40s));
  tmux.keys("pair", "");
  ASSERT_TRUE(testutil::eventually([&] { return tmux.dead("pair"); }, 10s)) << tmux.screen("pair");
}

}  // namespace
