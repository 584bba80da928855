/*
 * Tests the setup wizard from its small parts up to whole runs. What the wizard needs from its
 * surroundings is handed in as streams, callbacks and paths, so a test scripts the answers and
 * then checks the printed text, the recorded calls and the files left behind. Whole runs work in a
 * temporary tree where shell scripts replace systemctl and systemd-run, and marker files in that
 * tree switch their failures on. Tests that install or change owners need root and are skipped
 * without it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/setup.h"
#include "support/helpers.h"
#include "tray/tray_core.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SetupTexts, EveryLanguageHasTheSameEighteenKeys) {
  const auto& en = app::setupTexts("en");
  EXPECT_EQ(en.size(), 18u);
  for (const char* lang : {"uk", "ru"}) {
    // Equal sizes together with every English key being present mean the key sets are identical,
    // so a surplus key in a translation fails too.
    const auto& t = app::setupTexts(lang);
    ASSERT_EQ(t.size(), en.size()) << lang;
    for (const auto& [k, v] : en) EXPECT_TRUE(t.count(k)) << lang << " " << k;
  }
  EXPECT_EQ(app::setupTexts("uk").at("choose"), "Оберіть");
  EXPECT_EQ(app::setupTexts("ru").at("bad_choice"), "нужно 1, 2 или 3");
  // A language without texts of its own falls back to English.
  EXPECT_EQ(app::setupTexts("de").at("code"), "PAIRING CODE:");
}

// A blank answer, also one of spaces and tabs alone, takes the default. Anything else is trimmed
// and must then be exactly one ASCII digit from 1 to 3: "2\r" with default 1 gives 2, while "1 2",
// "12" and a full-width 2 are refused. End of input is refused as well and does not take the
// default.
TEST(SetupChoice, AnswerTable) {
  const auto& t = app::setupTexts("en");
  struct Case {
    std::optional<std::string> line;
    char def;
    char want;  // 0: bad_choice
  } cases[] = {
      {"", '1', '1'},    {"", '2', '2'}, {"  \t", '2', '2'},     {"1", '2', '1'}, {"2\r", '1', '2'},
      {" 3 ", '1', '3'}, {"4", '1', 0},  {"0", '1', 0},          {"12", '1', 0},  {"x", '1', 0},
      {"1 2", '1', 0},   {"２", '1', 0}, {std::nullopt, '1', 0},
  };
  for (const auto& c : cases) {
    auto r = app::parseChoice(c.line, c.def, t);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.line.value_or("<eof>");
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.line.value_or("<eof>");
      EXPECT_EQ(r.error().Text(), "1, 2 or 3 expected");
    }
  }
}

TEST(SetupSpaced, OneSpaceBetweenCharacters) {
  EXPECT_EQ(app::spaced("482913"), "4 8 2 9 1 3");
  // Six characters and five spaces make 11, so there is no space after the last one.
  EXPECT_EQ(app::spaced("482913").size(), 11u);
  // The split goes by characters, not bytes: each of these letters takes two bytes in UTF-8.
  EXPECT_EQ(app::spaced("КОД"), "К О Д");
  EXPECT_EQ(app::spaced("A"), "A");
  EXPECT_EQ(app::spaced(""), "");
}

namespace {

// Runs the wait for a pairing code against a temporary data directory. The code file and the
// status are set before run() and stay the same for all attempts, so the outcome depends on the
// attempt count alone and not on timing.
struct CodeWaitFixture {
  testutil::TempDir dir{"codewait"};
  std::ostringstream out;
  // Counts status requests, which shows at which attempt the wait ended.
  int asked = 0;
  std::optional<tray::TrayStatus> status;

  // Writes the text as given, so a test chooses whether the file ends with a newline.
  void code(const std::string& text) { std::ofstream(dir / "pairing-code.txt") << text; }
  std::string run() {
    // The short interval keeps a full wait of 30 attempts to some tens of milliseconds.
    // offlineFrom is below attempts, so the offline ending can be told from the final timeout by
    // its count.
    app::CodeWait w{.every = 1ms, .attempts = 30, .offlineFrom = 20};
    app::waitForCode(app::setupTexts("en"), out, dir.path(), "1.2.3", w, [this] {
      ++asked;
      return status;
    });
    return out.str();
  }
};

tray::TrayStatus agentStatus(const std::string& version, bool paired, bool online) {
  tray::TrayStatus s;
  s.version = version;
  s.paired = paired;
  s.online = online;
  return s;
}

}  // namespace

TEST(SetupCodeWait, ASixCharacterCodeIsShownSpacedBetweenItsTexts) {
  CodeWaitFixture f;
  // The trailing newline does not count as a character of the code: the file holds seven bytes and
  // is still accepted as six characters.
  f.code("482913\n");
  EXPECT_EQ(f.run(),
            "\n  PAIRING CODE:\n\n      4 8 2 9 1 3\n\n  "
            "Enter it in the admin: Players → Connect a player, and choose the zone.\n");
}

// A code of five or seven characters is ignored and the wait runs through all 30 attempts. A
// status counts only if it comes from the expected version and is paired: online, it ends the wait
// at the first ask; offline, the wait goes on until attempt 21, the first after the 20 set by
// offlineFrom. The "40 seconds" is fixed wording in the message and is not computed from the
// attempts and the interval used here.
TEST(SetupCodeWait, WhatEndsTheWait) {
  struct Case {
    const char* name;
    std::optional<std::string> code;
    std::optional<tray::TrayStatus> status;
    std::string endsWith;
    int asked;
  } cases[] = {
      {"short code", "48291", std::nullopt, "did not answer within 40 seconds. Log:\n  ", 30},
      {"long code", "4829130", std::nullopt, "did not answer within 40 seconds. Log:\n  ", 30},
      {"paired and online", std::nullopt, agentStatus("1.2.3", true, true), "no code needed.\n", 1},
      {"paired, offline", std::nullopt, agentStatus("1.2.3", true, false), "(internet?). Log:\n  ", 21},
      {"an old agent", std::nullopt, agentStatus("1.0.0", true, true), "did not answer within 40 seconds. Log:\n  ",
       30},
      {"not paired yet", std::nullopt, agentStatus("1.2.3", false, true), "did not answer within 40 seconds. Log:\n  ",
       30},
  };
  for (const auto& c : cases) {
    CodeWaitFixture f;
    if (c.code) f.code(*c.code);
    f.status = c.status;
    std::string out = f.run();
    std::string tail = c.endsWith;
    // Endings that stop after two spaces are followed by the log's path, which differs per case
    // because each fixture has its own directory.
    if (tail.ends_with("  ")) tail += f.dir.path() + "/agent.log";
    EXPECT_TRUE(out.ends_with(tail + (c.endsWith.ends_with("  ") ? "\n" : ""))) << c.name << ": " << out;
    EXPECT_EQ(f.asked, c.asked) << c.name;
  }
}

// Exit status 126 from pkexec means the dialog was dismissed, and like a missing pkexec it leads
// on to sudo. Status 1 comes from the wizard that pkexec did start, so trying sudo would run the
// wizard a second time. "sudo -v" only checks the user's right to use sudo; the wizard is started
// by a separate call after that succeeds, and a refusal leads to the advice.
TEST(SetupElevate, PkexecThenSudoThenTheAdvice) {
  struct Case {
    const char* name;
    std::vector<std::optional<int>> answers;  // nullopt: the program is missing
    std::vector<std::string> calls;
    bool advice;
  } cases[] = {
      {"pkexec runs it", {0}, {"pkexec /opt/x setup -server https://s"}, false},
      {"the wizard itself failed under pkexec", {1}, {"pkexec /opt/x setup -server https://s"}, false},
      {"pkexec dismissed, sudo accepted",
       {126, 0, 0},
       {"pkexec /opt/x setup -server https://s", "sudo -v", "sudo -- /opt/x setup -server https://s"},
       false},
      {"no pkexec, sudo refuses", {std::nullopt, 1}, {"pkexec /opt/x setup -server https://s", "sudo -v"}, true},
      {"neither", {std::nullopt, std::nullopt}, {"pkexec /opt/x setup -server https://s", "sudo -v"}, true},
  };
  for (const auto& c : cases) {
    // Holds the single Enter that the advice waits for.
    std::istringstream in("\n");
    std::ostringstream out;
    app::SetupIO io{in, out};
    std::vector<std::string> calls;
    app::elevate(app::setupTexts("en"), io, "/opt/x", "https://s", [&](const std::vector<std::string>& argv) {
      std::string line;
      for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
      calls.push_back(line);
      // at() throws when elevate makes more calls than the case has answers, so an unexpected
      // extra call fails the test.
      auto a = c.answers.at(calls.size() - 1);
      // A program that could not be started is an Error, kept apart from one that ran and returned
      // a nonzero status.
      if (!a) return base::Result<int>(base::Error("not found"));
      return base::Result<int>(*a);
    });
    EXPECT_EQ(calls, c.calls) << c.name;
    if (c.advice) {
      EXPECT_EQ(out.str(), app::setupTexts("en").at("need_admin") + "\n\n  Enter…") << c.name;
      EXPECT_TRUE(in.eof() || in.peek() == EOF) << c.name << ": the advice waits for Enter";
    } else {
      EXPECT_EQ(out.str(), "") << c.name;
    }
  }
}

TEST(SetupCopySelf, CopiesThroughNewAndLeavesItselfAlone) {
  testutil::TempDir d{"copyself"};
  std::ofstream(d / "self") << "build 2";
  std::ofstream(d / "installed") << "build 1";
  ASSERT_TRUE(app::copySelf(d / "self", d / "installed").has_value());
  std::ifstream f(d / "installed");
  std::string got((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(got, "build 2");
  // The copy is written under the name with ".new" and then takes the final name, so nothing may
  // remain under the temporary one.
  EXPECT_FALSE(fs::exists(d / "installed.new"));
  // The source was created without an execute bit, so the copy must have set it itself.
  EXPECT_EQ(fs::status(d / "installed").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  // Run from the destination itself (also through another spelling of its path): nothing is done.
  auto before = fs::last_write_time(d / "installed");
  ASSERT_TRUE(app::copySelf(d / "installed", d.path() + "/./installed").has_value());
  EXPECT_EQ(fs::last_write_time(d / "installed"), before);
  EXPECT_FALSE(fs::exists(d / "installed.new"));

  // A destination that cannot be written fails with the reason.
  std::ofstream(d / "file") << "x";
  // The parent of this path is a regular file, which makes opening it fail for root too; a
  // read-only directory would not stop root.
  auto st = app::copySelf(d / "self", d / "file/installed");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("file/installed.new"), std::string::npos) << st.error().Text();
}

// Besides having the same keys, each translated text must differ from the English one, so an entry
// left untranslated fails here.
TEST(SetupExtras, EveryLanguageHasTheSameKeysAndItsOwnWords) {
  const auto& en = app::setupExtras(app::setupTexts("en"));
  for (const char* key : {"removed_package", "no_desktop_user", "tray_next_login", "session_next_login", "paired_now"})
    EXPECT_TRUE(en.count(key)) << key;
  for (const char* lang : {"uk", "ru"}) {
    const auto& t = app::setupExtras(app::setupTexts(lang));
    ASSERT_EQ(t.size(), en.size()) << lang;
    for (const auto& [k, v] : en) {
      ASSERT_TRUE(t.count(k)) << lang << " " << k;
      EXPECT_NE(t.at(k), v) << lang << " " << k;
    }
  }
  // The command has to be typed as it stands, so it stays the same inside a translated sentence.
  EXPECT_NE(app::setupExtras(app::setupTexts("uk")).at("removed_package").find("apt-get remove mirvane-agent"),
            std::string::npos);
  // Compares addresses: for a language without its own texts the very same English map is
  // returned, not an equal copy.
  EXPECT_EQ(&app::setupExtras(app::setupTexts("de")), &en);
}

// A build without the tray module is a normal case: the copy succeeds and only the executable
// arrives.
TEST(SetupCopyProgram, TheTrayModuleGoesWithTheExecutableWhenTheBuildHasOne) {
  for (bool withModule : {true, false}) {
    testutil::TempDir d{"copyprogram"};
    fs::create_directories(d / "build");
    fs::create_directories(d / "program");
    std::ofstream(d / "build/mirvane-agent") << "agent";
    if (withModule) std::ofstream(d / "build/mirvane-tray-gtk.so") << "module";
    ASSERT_TRUE(app::copyProgram(d / "build/mirvane-agent", d / "program").has_value()) << withModule;
    EXPECT_TRUE(fs::exists(d / "program/mirvane-agent"));
    EXPECT_EQ(fs::exists(d / "program/mirvane-tray-gtk.so"), withModule);
  }
}

namespace {

// An input that has no line until released: the technician who has not pressed Enter yet.
class HeldInput : public std::streambuf {
 public:
  // May be called repeatedly, as Reader does on each write once its text is there: released_ is
  // never set back.
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 protected:
  // Blocks the reading side until Release, and hands out one newline in total; later reads get end
  // of input. The 20-second limit turns a prompt that is never answered into end of input, so a
  // broken test fails instead of hanging.
  int_type underflow() override {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 20s, [&] { return released_; }) || given_) return traits_type::eof();
    given_ = true;
    line_ = '\n';
    // underflow must leave its character unread, so the read position is at the start of the
    // one-byte buffer. Once that byte is consumed the next read comes back here and finds given_
    // set.
    setg(&line_, &line_, &line_ + 1);
    return traits_type::to_int_type(line_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool given_ = false;
  char line_ = '\n';
};

// An output that presses Enter on held once its text holds `when`: the technician who reads it.
class Reader : public std::stringbuf {
 public:
  Reader(HeldInput& held, std::string when) : held_(held), when_(std::move(when)) {}

 protected:
  // Stores the text first and then searches everything written so far, not just s, so `when` is
  // found even if it arrives in several pieces.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    auto r = std::stringbuf::xsputn(s, n);
    if (str().find(when_) != std::string::npos) held_.Release();
    return r;
  }

 private:
  // Only a reference: the HeldInput has to be declared before the Reader and outlive it.
  HeldInput& held_;
  std::string when_;
};

}  // namespace

// Being paired is enough for the message, online or not, but the status must come from the
// expected version. Without such a status the pause shows only its prompt and ends at Enter.
TEST(SetupPauseUntilPaired, SaysWhenTheAgentOfThisVersionIsPairedAndEndsAtEnter) {
  struct Case {
    const char* name;
    std::vector<std::optional<tray::TrayStatus>> answers;  // the last one repeats
    bool said;
  } cases[] = {
      {"paired on the third ask",
       {std::nullopt, agentStatus("1.2.3", false, false), agentStatus("1.2.3", true, false)},
       true},
      {"an old agent that is paired", {agentStatus("1.0.0", true, true)}, false},
      {"never paired", {agentStatus("1.2.3", false, true)}, false},
  };
  for (const auto& c : cases) {
    const std::string paired = app::setupExtras(app::setupTexts("en")).at("paired_now");
    HeldInput held;
    std::istream in(&held);
    // Waits for the repeated prompt as well as the sentence, so Enter is not pressed while the
    // message is still being written.
    Reader read(held, paired + "\n\n  Enter…");
    std::ostream out(&read);
    app::SetupIO io{in, out};
    size_t asked = 0;
    app::pauseUntilPaired(app::setupTexts("en"), io, "1.2.3", 1ms, [&]() -> std::optional<tray::TrayStatus> {
      // The index stops at the last answer, so asking more often repeats it. With a single answer,
      // Enter is pressed at the sixth ask, which ends the cases where the message never comes.
      auto a = c.answers[std::min(asked, c.answers.size() - 1)];
      // Enter comes long after the agent had every chance to answer.
      if (++asked == c.answers.size() + 5) held.Release();
      return a;
    });
    if (c.said) {
      // The carriage return goes back to the start of the prompt's line, so the message is written
      // over it and the prompt is then printed again below.
      EXPECT_EQ(read.str(), "\n  Enter…\r  " + paired + "\n\n  Enter…") << c.name;
    } else {
      EXPECT_EQ(read.str(), "\n  Enter…") << c.name;
    }
  }
}

namespace {

// The wizard after its question, in a temporary tree: systemctl and systemd-run record their
// calls, the tray's start and the package check are stand-ins.
struct WizardFixture {
  testutil::TempDir tmp{"wizard"};
  fs::path root = tmp.path();
  std::map<std::string, std::string> env;
  bool fromPackage = false;
  bool trayFails = false;
  std::ostringstream out;

  WizardFixture() {
    fs::create_directories(root / "bin");
    for (const char* tool : {"systemctl", "systemd-run"}) {
      std::ofstream s(root / "bin" / tool);
      // Both tools append to one file, each line starting with the tool's name, so the order
      // between them is kept. A call is recorded before any scripted failure, so failed calls are
      // visible too.
      s << "#!/bin/sh\necho \"" << tool << " $*\" >> '" << (root / "calls").string() << "'\n";
      // Every systemd-run call fails while the no-bus file exists.
      if (std::string(tool) == "systemd-run") s << "[ -e '" << (root / "no-bus").string() << "' ] && exit 1\n";
      // The user's own manager cannot be reached while no-user-manager exists.
      if (std::string(tool) == "systemctl")
        s << "case \"$*\" in *--user*) [ -e '" << (root / "no-user-manager").string() << "' ] && exit 1;; esac\n";
      s << "exit 0\n";
      s.close();
      fs::permissions(root / "bin" / tool, fs::perms::owner_all);
    }
  }
  // Not created by the fixture, so a test can tell whether the wizard created it.
  fs::path programDir() const { return root / "program"; }
  fs::path dataDir() const { return root / "data"; }
  std::string calls() const {
    std::ifstream f(root / "calls");
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }

  // Runs the whole wizard with one answer to its question. The options point into the temporary
  // tree, and short waits replace the real ones: two attempts at 1 ms and no settling time.
  base::Status run(const std::string& answer, const char* lang = "en") {
    app::SetupOptions o;
    o.server = "https://s";
    o.version = "1.2.3";
    // A real executable, because installing copies the program from this path.
    o.self = MIRVANE_AGENT_EXE;
    o.programDir = programDir().string();
    o.dataDir = dataDir().string();
    o.systemd = {(root / "system").string(), (root / "bin/systemctl").string()};
    o.session = {(root / "user").string(), (root / "autostart").string(), (root / "bin/systemctl").string(),
                 (root / "bin/systemd-run").string()};
    o.wait = {.every = 1ms, .attempts = 2, .offlineFrom = 1};
    o.settle = 0ms;
    o.startTray = [this](const std::string&) -> base::Status {
      if (trayFails) return base::Error("no display");
      return base::Ok();
    };
    // Answers from the map alone, so a SUDO_UID in the environment of whoever runs the tests has
    // no effect. An unset name gives nullptr, as the real getenv does.
    o.getenv = [this](const char* n) -> const char* {
      auto it = env.find(n);
      return it == env.end() ? nullptr : it->second.c_str();
    };
    // Says yes only for the installed program's path, so asking about the wizard's own executable
    // would get a no.
    o.fromPackage = [this](const std::string& exe) { return fromPackage && exe == (programDir() / "mirvane-agent"); };
    // The empty line after the answer serves a later "Enter" pause.
    std::istringstream in(answer + "\n\n");
    app::SetupIO io{in, out};
    return app::runSetup(app::setupTexts(lang), io, o);
  }
};

// Uses lstat, so a symbolic link is judged itself and not its target. A missing file gives ~0u,
// which equals neither 0 nor 65534, so an ownership check on it fails.
unsigned ownerOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : ~0u;
}
// For a missing file ~0u & 022 is 022 and not 0, so the check for write bits fails instead of
// passing by accident.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
}

}  // namespace

// A root shell names no desktop user (no PKEXEC_UID, no SUDO_UID, or root's own): the session
// installation stops nothing and writes nothing, and says how to run it.
TEST(SetupWizard, ASessionWithoutADesktopUserChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root's own shell names no desktop user";
  std::vector<std::map<std::string, std::string>> envs = {{}, {{"SUDO_UID", "0"}}, {{"PKEXEC_UID", "0"}}};
  for (const auto& e : envs) {
    for (const char* lang : {"en", "uk", "ru"}) {
      WizardFixture f;
      f.env = e;
      fs::create_directories(f.root / "autostart");
      // An entry from an earlier installation: it has to survive, which shows that the wizard gave
      // up before it began removing anything.
      std::ofstream(f.root / "autostart/mirvane-tray.desktop") << "[Desktop Entry]\n";
      auto st = f.run("2", lang);
      ASSERT_FALSE(st.has_value()) << lang;
      EXPECT_EQ(st.error().Text(), app::setupExtras(app::setupTexts(lang)).at("no_desktop_user"));
      EXPECT_EQ(f.out.str().find(app::setupTexts(lang).at("stopping")), std::string::npos) << f.out.str();
      EXPECT_EQ(f.calls(), "") << lang;
      EXPECT_FALSE(fs::exists(f.programDir()));
      EXPECT_TRUE(fs::exists(f.root / "autostart/mirvane-tray.desktop"));
    }
  }
}

// Removing an installation that came from the package ends its services and entries but leaves
// the package's files, and says how to finish; one copied by hand goes with its directory.
TEST(SetupWizard, RemovingLeavesThePackagesFilesToThePackageManager) {
  for (bool fromPackage : {true, false}) {
    WizardFixture f;
    f.fromPackage = fromPackage;
    fs::create_directories(f.programDir());
    fs::create_directories(f.root / "system");
    fs::create_directories(f.root / "autostart");
    std::ofstream(f.programDir() / "mirvane-agent") << "agent";
    std::ofstream(f.programDir() / "mirvane-tray-gtk.so") << "module";
    std::ofstream(f.root / "system/mirvane-agent.service") << "[Unit]\n";
    std::ofstream(f.root / "autostart/mirvane-tray.desktop") << "[Desktop Entry]\n";
    ASSERT_TRUE(f.run("3").has_value()) << f.out.str();
    EXPECT_EQ(fs::exists(f.programDir() / "mirvane-agent"), fromPackage);
    EXPECT_EQ(fs::exists(f.programDir() / "mirvane-tray-gtk.so"), fromPackage);
    EXPECT_FALSE(fs::exists(f.root / "system/mirvane-agent.service"));
    EXPECT_FALSE(fs::exists(f.root / "autostart/mirvane-tray.desktop"));
    // The service is disabled in both cases; only the fate of the program directory depends on the
    // package.
    EXPECT_NE(f.calls().find("systemctl disable mirvane-agent.service"), std::string::npos) << f.calls();
    const auto& en = app::setupTexts("en");
    const std::string said = fromPackage ? app::setupExtras(en).at("removed_package") : en.at("removed");
    EXPECT_NE(f.out.str().find("  " + said + "\n"), std::string::npos) << f.out.str();
  }
}

// Whatever an earlier session installation left, the program belongs to root alone; only the
// data directory goes to the session's user.
TEST(SetupWizard, TheProgramStaysRootsAndOnlyTheDataGoesToTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "the wizard installs as root";
  // Both ways of installing must take the program back from the user, whichever one was used
  // before.
  for (const std::string answer : {"2", "1"}) {
    WizardFixture f;
    f.env = {{"SUDO_UID", "65534"}};
    // What an older build's session installation left: the program given to the user.
    fs::create_directories(f.programDir() / "mpv");
    std::ofstream(f.programDir() / "mirvane-agent") << "old";
    std::ofstream(f.programDir() / "mpv/mpv") << "player";
    for (const fs::path& p :
         {f.programDir(), f.programDir() / "mirvane-agent", f.programDir() / "mpv", f.programDir() / "mpv/mpv"}) {
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
      // Mode 0777 gives the later check something to find: 0777 & 022 is 022, while the wanted
      // 0755 & 022 is 0. The nested mpv entries show that the correction reaches below the top
      // directory.
      ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
    }
    ASSERT_TRUE(f.run(answer).has_value()) << answer << f.out.str();
    for (const fs::path& p :
         {f.programDir(), f.programDir() / "mirvane-agent", f.programDir() / "mpv", f.programDir() / "mpv/mpv"}) {
      EXPECT_EQ(ownerOf(p), 0u) << answer << " " << p;
      EXPECT_EQ(modeOf(p) & 022, 0u) << answer << " " << p;
    }
    EXPECT_EQ(modeOf(f.programDir() / "mirvane-agent"), 0755u);
    // The data directory's owner is checked only for the session installation, the one that hands
    // it to the user.
    if (answer == "2") {
      EXPECT_EQ(ownerOf(f.dataDir()), 65534u);
    }
  }
}

// A tray that cannot start now starts at the next log-in, and the wizard says so in its own words.
TEST(SetupWizard, ATrayThatCannotStartNowIsLeftToTheNextLogIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "the wizard installs as root";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool fails;
  } cases[] = {
      {"this user's start fails", {}, true},
      {"the user's session bus is not up", {{"SUDO_UID", "65534"}}, true},
      {"started", {}, false},
  };
  for (const auto& c : cases) {
    WizardFixture f;
    f.env = c.env;
    f.trayFails = c.fails;
    // Together with trayFails this makes both ways of starting the tray fail, the callback and
    // systemd-run, so each failing case fails whichever way its environment selects. The run as a
    // whole must still succeed.
    if (c.fails) std::ofstream(f.root / "no-bus") << "";
    ASSERT_TRUE(f.run("1").has_value()) << c.name << f.out.str();
    const std::string next = app::setupExtras(app::setupTexts("en")).at("tray_next_login");
    // Compares two truth values, so the sentence must appear when the start fails and must be
    // absent when it works.
    EXPECT_EQ(f.out.str().find("  " + next + "\n") != std::string::npos, c.fails) << c.name << f.out.str();
    // The wizard's own sentence replaces the raw error, which must not be printed under a "tray:"
    // label.
    EXPECT_EQ(f.out.str().find("tray:"), std::string::npos) << c.name << f.out.str();
  }
}

// A session unit that the user's manager cannot start now (no one logged in) is installed and
// enabled all the same; the wizard says it starts at that user's next log-in.
TEST(SetupWizard, ASessionThatCannotStartNowStartsAtTheNextLogIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "the wizard installs as root";
  for (bool reachable : {true, false}) {
    WizardFixture f;
    f.env = {{"SUDO_UID", "65534"}};
    // This makes only calls with --user fail. "--global enable" does not match that pattern and
    // still succeeds, which is why the unit ends up enabled although it cannot be started now.
    if (!reachable) std::ofstream(f.root / "no-user-manager") << "";
    ASSERT_TRUE(f.run("2").has_value()) << reachable << f.out.str();
    EXPECT_TRUE(fs::exists(f.root / "user/mirvane-player.service"));
    EXPECT_NE(f.calls().find("systemctl --global enable mirvane-player.service"), std::string::npos) << f.calls();
    const std::string later = app::setupExtras(app::setupTexts("en")).at("session_next_login");
    EXPECT_EQ(f.out.str().find("  " + later + "\n") != std::string::npos, !reachable) << f.out.str();
  }
}
