/*
 * Tests the systemd unit text and the manager that installs, queries, controls and removes a
 * service, without touching the machine's own systemd. A shell script stands in for systemctl and
 * appends its arguments to a file, so a test can check which calls were made and in what order.
 * The unit directory is temporary too, and an installed unit shows up there as a plain file. Two
 * tests overwrite the script to make it hang or fail, so the time limit and the error text are
 * checked against a real child process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "platform/service.h"
#include "support/helpers.h"

namespace fs = std::filesystem;

namespace {

// A temporary unit directory and a stand-in systemctl that records its arguments and answers
// "is-active" with a scripted state.
struct FakeSystemd {
  // Must stay the first member: dir is initialised from it, and members are initialised in the
  // order they are declared.
  testutil::TempDir tmp{"svc"};
  fs::path dir = tmp.path();
  platform::SystemdPaths paths;
  FakeSystemd() {
    fs::create_directories(dir / "units");
    paths.unitDir = (dir / "units").string();
    paths.systemctl = (dir / "systemctl").string();
    std::ofstream s(paths.systemctl);
    // Appending keeps one line per call, in call order. "is-active" exits with 3 whatever the
    // state file says, even for "active", so the Running check passes only if the manager goes by
    // the printed word and not by the exit status.
    s << "#!/bin/sh\necho \"$@\" >> '" << (dir / "calls").string() << "'\n"
      << "if [ \"$1\" = is-active ]; then cat '" << (dir / "state").string() << "'; exit 3; fi\n"
      << "exit 0\n";
    // Closing flushes the script, and Linux refuses to execute a file that is still open for
    // writing.
    s.close();
    // A file made by ofstream has no execute bit. Tests that later truncate the script keep the
    // mode set here.
    fs::permissions(paths.systemctl, fs::perms::owner_all);
    setActive("inactive");
  }
  // The temporary stream closes at the end of the statement, so the new state is on disk before
  // the next Status call reads it.
  void setActive(const std::string& s) { std::ofstream(dir / "state") << s << "\n"; }
  // Gives an empty string when the script has not run yet, because the file does not exist until
  // the first call.
  std::string calls() {
    std::ifstream f(dir / "calls");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

// The space in the executable's path and the quotes inside the last argument are there for the
// escaping checks.
platform::ServiceConfig config() {
  platform::ServiceConfig c;
  c.name = "mirvane-agent";
  c.displayName = "Mirvane Player";
  c.description = "Background music, ads and announcements player (mirvane.net).";
  c.executable = "/opt/Mirvane Player/mirvane-agent";
  c.arguments = {"run",          "-data",     "/var/lib/Mirvane",
                 "-server",      "https://s", "-mpv",
                 "/usr/bin/mpv", "-mpv-args", "--ao=alsa --audio-device=\"alsa/hw:1\""};
  return c;
}

}  // namespace

TEST(Service, UnitFileCarriesTheCommandLineAsSeparateEscapedArguments) {
  std::string u = platform::RenderUnitFile(config());
  EXPECT_NE(u.find("Description=Background music, ads and announcements player (mirvane.net).\n"), std::string::npos);
  // A condition takes its path as it stands: an escape there would name another file.
  EXPECT_NE(u.find("ConditionFileIsExecutable=/opt/Mirvane Player/mirvane-agent\n"), std::string::npos);
  // The two kinds of escaping differ: a space in the program path becomes \x20, while each
  // argument is put in double quotes and its own quotes get a backslash.
  EXPECT_NE(
      u.find("ExecStart=/opt/Mirvane\\x20Player/mirvane-agent \"run\" \"-data\" \"/var/lib/Mirvane\" \"-server\" "
             "\"https://s\" \"-mpv\" \"/usr/bin/mpv\" \"-mpv-args\" \"--ao=alsa --audio-device=\\\"alsa/hw:1\\\"\"\n"),
      std::string::npos)
      << u;
  // With RestartSec=3, a program that dies at once uses up its 50 starts in about 150 seconds,
  // inside the 300-second window, so systemd does stop retrying. The "-" before the
  // EnvironmentFile path lets the unit start when that file is absent.
  for (const char* line : {"After=network-online.target sound.target\n", "Wants=network-online.target\n",
                           "StartLimitIntervalSec=300\n", "StartLimitBurst=50\n", "Restart=always\n", "RestartSec=3\n",
                           "EnvironmentFile=-/etc/sysconfig/mirvane-agent\n", "WantedBy=multi-user.target\n"}) {
    EXPECT_NE(u.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(u.find("WorkingDirectory="), std::string::npos);
  EXPECT_EQ(u.find("User="), std::string::npos);
  auto c = config();
  // In ExecStart systemd expands % specifiers and $ variables; doubling each character passes it
  // through literally.
  c.arguments = {"100%", "$HOME"};
  u = platform::RenderUnitFile(c);
  EXPECT_NE(u.find("\"100%%\" \"$$HOME\""), std::string::npos) << u;
}

TEST(Service, InstallStatusControlAndUninstall) {
  FakeSystemd sd;
  auto m = platform::NewSystemdManager(config(), sd.paths);
  auto st = m->Status();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "the service is not installed");
  // Neither the Status call above nor this start reaches systemctl: the recorded calls at the end
  // begin with "enable".
  EXPECT_FALSE(m->Control("start").has_value());

  ASSERT_TRUE(m->Control("install").has_value());
  EXPECT_TRUE(fs::exists(sd.paths.unitDir + "/mirvane-agent.service"));
  auto again = m->Control("install");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "service mirvane-agent already exists");

  EXPECT_EQ(*m->Status(), platform::ServiceState::Stopped);
  sd.setActive("active");
  EXPECT_EQ(*m->Status(), platform::ServiceState::Running);
  // A state between stopped and running is reported as Unknown, not as an error.
  sd.setActive("activating");
  EXPECT_EQ(*m->Status(), platform::ServiceState::Unknown);

  ASSERT_TRUE(m->Control("restart").has_value());
  auto bad = m->Control("frobnicate");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "Unknown action frobnicate");
  ASSERT_TRUE(m->Control("uninstall").has_value());
  EXPECT_FALSE(fs::exists(sd.paths.unitDir + "/mirvane-agent.service"));
  // The exact list also proves what was not called: the early start, the second install and the
  // unknown action leave no line, and the three is-active lines match the three Status calls made
  // while installed.
  EXPECT_EQ(sd.calls(),
            "enable mirvane-agent.service\ndaemon-reload\nis-active mirvane-agent.service\n"
            "is-active mirvane-agent.service\nis-active mirvane-agent.service\nrestart mirvane-agent.service\n"
            "disable mirvane-agent.service\ndaemon-reload\n");
}

TEST(Service, SystemctlThatNeverAnswersIsKilledAtTheLimit) {
  FakeSystemd sd;
  {
    std::ofstream s(sd.paths.systemctl, std::ios::trunc);
    // exec replaces the shell with sleep in the same process, so the pid written beforehand is the
    // pid of the program that hangs.
    s << "#!/bin/sh\necho $$ > '" << (sd.dir / "hung").string() << "'\nexec sleep 600\n";
  }
  sd.paths.callLimit = std::chrono::milliseconds(200);
  auto m = platform::NewSystemdManager(config(), sd.paths);
  // Runs on its own thread so that wait_for can bound it. 30 seconds is 150 times the 200 ms
  // limit, so a slow machine is not mistaken for a missing limit.
  auto install = std::async(std::launch::async, [&] { return m->Control("install"); });
  ASSERT_EQ(install.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "systemctl ran without a limit";
  auto st = install.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "\"" + sd.paths.systemctl + " enable\": no answer within 200ms");
  int pid = 0;
  std::ifstream(sd.dir / "hung") >> pid;
  // Pid 0 would make the kill below address the test's own process group and succeed.
  ASSERT_GT(pid, 0);
  // Signal 0 only asks whether the process exists. A killed child that nobody has waited for still
  // exists, so this also requires the manager to reap it.
  EXPECT_NE(::kill(pid, 0), 0) << "the hung systemctl was left running";
}

// Uninstalling what is not installed (as the wizard does before every installation): systemctl's
// complaint goes into the error, never onto the wizard's terminal.
TEST(Service, WhatSystemctlSaysStaysOffTheTerminal) {
  FakeSystemd sd;
  {
    std::ofstream s(sd.paths.systemctl, std::ios::trunc);
    s << "#!/bin/sh\necho 'Failed to disable unit: Unit file mirvane-agent.service does not exist.' >&2\nexit 1\n";
  }
  fs::permissions(sd.paths.systemctl, fs::perms::owner_all);
  testutil::StderrToFile terminal((sd.dir / "terminal").string());
  auto st = platform::NewSystemdManager(config(), sd.paths)->Uninstall();
  EXPECT_EQ(terminal.Text(), "");
  ASSERT_FALSE(st.has_value());
  // The error joins the verb, the exit status and what the script wrote to stderr, without its
  // final newline.
  EXPECT_EQ(st.error().Text(),
            "\"systemctl disable\" failed: exit status 1: Failed to disable unit: Unit file mirvane-agent.service does "
            "not exist.");
}
