// The session task as handed to Windows: the task's XML, the schtasks and icacls command lines
// (through a stand-in that records them), and the tray's Run-key value. Wine's own schtasks and
// registry are exercised in a prefix of their own (tests/e2e/wine_service_test.cpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "platform/process.h"
#include "platform/session.h"
#include "platform/windows/task_xml.h"
#include "support/helpers.h"

namespace {

namespace fs = std::filesystem;
using platform::SessionPaths;
using platform::TaskSpec;
namespace win = platform::windows;

// The user's name is the only thing that varies; an empty one stands for the account running the
// test. The blanks in the program paths make the quoting of the command line visible.
platform::TaskSpec spec(const std::string& user) {
  TaskSpec t;
  t.exe = R"(C:\Program Files\Mirvane\mirvane-agent.exe)";
  t.data = R"(C:\ProgramData\Mirvane)";
  t.server = "https://connect.example.org";
  t.mpv = R"(C:\Program Files\Mirvane\mpv\mpv.exe)";
  t.user.name = user;
  return t;
}

TEST(TaskXml, IsTheSchedulersTaskInItsLayout) {
  // Compared as a whole, so a change in layout fails as well. PT0S means no time limit; without it
  // the scheduler would end a long-running task after its default limit. IgnoreNew keeps a second
  // logon from starting a second instance. The quotes around the paths belong to the command line
  // and appear escaped in the XML.
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <RegistrationInfo><Description>Mirvane Player: sound and screens in the user's "
      "session</Description></RegistrationInfo>\n"
      "  <Triggers><LogonTrigger><Enabled>true</Enabled><UserId>SHOP\\kasa</UserId></LogonTrigger></Triggers>\n"
      "  <Principals><Principal id=\"Author\"><UserId>SHOP\\kasa</UserId><LogonType>InteractiveToken</LogonType>"
      "<RunLevel>LeastPrivilege</RunLevel></Principal></Principals>\n"
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
      "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
      "    <RestartOnFailure><Interval>PT1M</Interval><Count>999</Count></RestartOnFailure>\n"
      "    <Enabled>true</Enabled>\n"
      "  </Settings>\n"
      "  <Actions Context=\"Author\"><Exec><Command>C:\\Windows\\System32\\conhost.exe</Command>"
      "<Arguments>--headless &#34;C:\\Program Files\\Mirvane\\mirvane-agent.exe&#34; watch -data "
      "&#34;C:\\ProgramData\\Mirvane&#34; -server &#34;https://connect.example.org&#34; -mpv &#34;C:\\Program "
      "Files\\Mirvane\\mpv\\mpv.exe&#34;</Arguments></Exec></Actions>\n"
      "</Task>";
  EXPECT_EQ(win::RenderTaskXml(spec("SHOP\\kasa"), win::ConsoleHost(R"(C:\Windows)")), want);
}

TEST(TaskXml, EscapesTheAccountCommandAndArguments) {
  // The carriage return has to be a numeric reference, since an XML parser reads a raw one back as
  // a line feed.
  EXPECT_EQ(win::XmlEscape("a&b<c>d\"e'f\tg\nh\ri"), "a&amp;b&lt;c&gt;d&#34;e&#39;f&#x9;g&#xA;h&#xD;i");
  TaskSpec t = spec(R"(R&D\O'Neil "x")");
  // A path with blanks is quoted for the command line first and escaped for XML after, so its
  // quotes turn into &#34; along with the rest.
  t.data = R"(C:\Data & <more>)";
  const std::string xml = win::RenderTaskXml(t, R"(C:\Win&dows\System32\conhost.exe)");
  EXPECT_NE(xml.find("<UserId>R&amp;D\\O&#39;Neil &#34;x&#34;</UserId>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<Command>C:\\Win&amp;dows\\System32\\conhost.exe</Command>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("-data &#34;C:\\Data &amp; &lt;more&gt;&#34;"), std::string::npos) << xml;
}

TEST(TaskXml, FileIsUtf16WithItsMark) {
  // The mark FF FE says little-endian: A becomes 41 00, and D0 B6, which is U+0436, becomes 36 04.
  // The length 6 is given because the text holds a zero byte. The literal is split after the mark
  // because A is a hex digit and would be read as part of the escape before it.
  EXPECT_EQ(win::Utf16File("A\xD0\xB6"), std::string("\xFF\xFE"
                                                     "A\0\x36\x04",
                                                     6));
}

// Both paths are quoted, the one without blanks too. With --headless the console host runs the
// program without showing a console window.
TEST(TrayRunValue, StartsTheTrayThroughTheConsoleHost) {
  EXPECT_EQ(win::TrayRunValue(R"(C:\Windows\System32\conhost.exe)", R"(C:\Program Files\Mirvane\mirvane-agent.exe)"),
            R"("C:\Windows\System32\conhost.exe" --headless "C:\Program Files\Mirvane\mirvane-agent.exe" tray)");
}

// schtasks and icacls stood in for by args_recorder.exe, which writes its calls to calls.txt.
class SessionTask : public ::testing::Test {
 protected:
  // The recorder must lie beside the test program. It is told what to do through environment
  // variables, which the tools started by the code under test inherit.
  void SetUp() override {
    auto self = platform::ExecutablePath();
    ASSERT_TRUE(self);
    recorder_ = (fs::path(*self).parent_path() / "args_recorder.exe").string();
    ASSERT_TRUE(fs::exists(recorder_)) << recorder_;
    record_ = tmp_.path() + "/calls.txt";
    _putenv_s("MIRVANE_RECORD", record_.c_str());
    // An empty value removes the variable. A test that sets it leaves it behind for the next one
    // in the same process, as TearDown doesn't clear it.
    _putenv_s("MIRVANE_RECORD_FAIL", "");
    paths_.schtasks = recorder_;
    paths_.icacls = recorder_;
  }
  void TearDown() override { _putenv_s("MIRVANE_RECORD", ""); }

  // One line per call, each argument in brackets. If nothing was recorded there is no file and the
  // list is empty.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream f(record_);
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  // Where the task's XML lies while schtasks reads it. The name is fixed, so tests can check that
  // it has been removed.
  static std::string taskFile() { return (fs::temp_directory_path() / "mirvane-task.xml").string(); }

  testutil::TempDir tmp_{"session-task"};
  std::string recorder_, record_;
  SessionPaths paths_;
};

// Only the data directory is the user's: the program directory stays the administrators'.
TEST_F(SessionTask, GrantsTheDataDirectoryCreatesAndRunsTheTask) {
  auto r = platform::installTask(paths_, spec("SHOP\\kasa"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  auto c = calls();
  ASSERT_EQ(c.size(), 3u);
  // Grants the user the right to modify, inherited by files and directories made later; /T applies
  // it to what is there already.
  EXPECT_EQ(c[0], R"([C:\ProgramData\Mirvane][/grant][SHOP\kasa:(OI)(CI)M][/T])");
  // Only the two ends are compared, as the temporary directory between them differs from system to
  // system.
  EXPECT_TRUE(c[1].starts_with("[/Create][/TN][Mirvane Player][/XML][")) << c[1];
  EXPECT_TRUE(c[1].ends_with("mirvane-task.xml][/F]")) << c[1];
  EXPECT_EQ(c[2], "[/Run][/TN][Mirvane Player]");
  // Read from the copy beside the recorder's log, because the task file itself is gone once
  // installTask returns.
  auto xml = base::ReadFile(record_ + ".xml");
  ASSERT_TRUE(xml);
  EXPECT_EQ(*xml, win::Utf16File(win::RenderTaskXml(spec("SHOP\\kasa"), win::ConsoleHost(std::getenv("windir")))));
  EXPECT_FALSE(fs::exists(taskFile()));
}

TEST_F(SessionTask, AFailedCreateSaysWhatSchtasksSaidAndLeavesNoFile) {
  // Makes the recorder fail the call that has this argument, and only that one.
  _putenv_s("MIRVANE_RECORD_FAIL", "/Create");
  auto r = platform::installTask(paths_, spec("SHOP\\kasa"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "schtasks: ERROR: refused /Create");
  auto c = calls();
  // The grant and the refused /Create are recorded; /Run must not follow.
  ASSERT_EQ(c.size(), 2u);  // not run
  EXPECT_FALSE(fs::exists(taskFile()));
}

TEST_F(SessionTask, FailedGrantsDoNotStopTheInstallation) {
  // A program that doesn't exist leaves no record, so only /Create and /Run are counted below.
  paths_.icacls = tmp_.path() + "/no-such-icacls.exe";
  auto r = platform::installTask(paths_, spec("SHOP\\kasa"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(calls().size(), 2u);
}

// An empty name in the definition must lead to the same account that InvokingUser reports, in the
// form DOMAIN\name, which the grant then uses.
TEST_F(SessionTask, TheCurrentAccountWhenNoneIsGiven) {
  auto user = platform::InvokingUser({});
  ASSERT_TRUE(user) << user.error().Text();
  EXPECT_NE(user->name.find('\\'), std::string::npos) << user->name;
  ASSERT_TRUE(platform::installTask(paths_, spec("")));
  EXPECT_EQ(calls().at(0), "[C:\\ProgramData\\Mirvane][/grant][" + user->name + ":(OI)(CI)M][/T]");
}

// Whether the task exists is read from the success of /Query alone, so failing that call flips the
// answer. Two queries, /End and /Delete make four calls, which also shows that removeTask doesn't
// ask first whether the task exists.
TEST_F(SessionTask, QueriesEndsAndDeletesTheTask) {
  EXPECT_TRUE(platform::taskExists(paths_));
  _putenv_s("MIRVANE_RECORD_FAIL", "/Query");
  EXPECT_FALSE(platform::taskExists(paths_));
  platform::removeTask(paths_);
  auto c = calls();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], "[/Query][/TN][Mirvane Player]");
  EXPECT_EQ(c[2], "[/End][/TN][Mirvane Player]");
  EXPECT_EQ(c[3], "[/Delete][/TN][Mirvane Player][/F]");
}

}  // namespace
