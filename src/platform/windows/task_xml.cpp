/*
 * Builds the texts that make Windows start the program without a window: the task's definition and
 * the tray's command line. For the task, the path from ConsoleHost goes into RenderTaskXml, whose
 * UTF-8 result Utf16File turns into the bytes of the file. Values pass through XmlEscape on their
 * way into the XML, while the Run value is a plain command line and is not escaped. The functions
 * share no state.
 */
#include "platform/windows/task_xml.h"

#include "platform/windows/wide.h"

namespace platform::windows {

std::string XmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the "&" of a reference just written is not escaped again: a<b
  // gives a&lt;b. Bytes of multi-byte UTF-8 characters match no case and pass unchanged.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      // An XML parser would turn a bare carriage return into a line feed; the reference keeps it.
      case '\r':
        out += "&#xD;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string ConsoleHost(const std::string& windir) { return windir + "\\System32\\conhost.exe"; }

std::string RenderTaskXml(const TaskSpec& t, const std::string& conhost) {
  const std::string user = XmlEscape(t.user.name);
  // Quotes keep a path with spaces one argument. The line is escaped as a whole further down, and
  // the Task Scheduler gets the quotes back when it parses the XML.
  const std::string args =
      "--headless \"" + t.exe + "\" watch -data \"" + t.data + "\" -server \"" + t.server + "\" -mpv \"" + t.mpv + "\"";
  std::string x;
  // The declared encoding becomes true only after Utf16File; the string built here is still UTF-8.
  x += "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  x += "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n";
  x += "  <RegistrationInfo><Description>Mirvane Player: sound and screens in the user's "
       "session</Description></RegistrationInfo>\n";
  // Without the UserId, the trigger would fire at any user's log-on.
  x += "  <Triggers><LogonTrigger><Enabled>true</Enabled><UserId>" + user + "</UserId></LogonTrigger></Triggers>\n";
  x += "  <Principals><Principal id=\"Author\"><UserId>" + user +
       "</UserId><LogonType>InteractiveToken</LogonType><RunLevel>LeastPrivilege</RunLevel></Principal></Principals>\n";
  x += "  <Settings>\n";
  x += "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n";
  x += "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n";
  x += "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n";
  // Zero means no limit; leaving the element out would give the default of three days.
  x += "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n";
  x += "    <RestartOnFailure><Interval>PT1M</Interval><Count>999</Count></RestartOnFailure>\n";
  x += "    <Enabled>true</Enabled>\n";
  x += "  </Settings>\n";
  x += "  <Actions Context=\"Author\"><Exec><Command>" + XmlEscape(conhost) + "</Command><Arguments>" +
       XmlEscape(args) + "</Arguments></Exec></Actions>\n";
  x += "</Task>";
  return x;
}

std::string Utf16File(std::string_view text) {
  std::wstring w = Wide(text);
  std::string out = "\xFF\xFE";
  out.reserve(2 + w.size() * 2);
  // Low byte first: U+00E9 is written as E9 00. A character beyond U+FFFF is two units in w, each
  // written the same way.
  for (wchar_t c : w) {
    out += char(c & 0xFF);
    out += char((c >> 8) & 0xFF);
  }
  return out;
}

std::string TrayRunValue(const std::string& conhost, const std::string& exe) {
  return "\"" + conhost + "\" --headless \"" + exe + "\" tray";
}

}  // namespace platform::windows
