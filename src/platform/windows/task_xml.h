#pragma once
// The session task as Windows' Task Scheduler reads it, and the tray's Run-key value.
#include <string>
#include <string_view>

#include "platform/session.h"

namespace platform::windows {

inline constexpr char kTaskName[] = "Mirvane Player";
inline constexpr char kTrayValue[] = "Mirvane Tray";
inline constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// s as XML text: & < > " ' tab, line feed and carriage return as character references.
std::string XmlEscape(std::string_view s);

// The console host that starts a program without a window: <windir>\System32\conhost.exe.
std::string ConsoleHost(const std::string& windir);

// The task (version 1.2): at t.user's log-on, in that user's session with the least privilege,
// `conhost --headless "exe" watch -data "data" -server "server" -mpv "mpv"`, one instance, no
// time limit, restarted a minute after a failure up to 999 times.
std::string RenderTaskXml(const TaskSpec& t, const std::string& conhost);

// text as UTF-16 little-endian with its byte-order mark, as the Task Scheduler wants the file.
std::string Utf16File(std::string_view text);

// The tray's Run-key data: "conhost" --headless "exe" tray.
std::string TrayRunValue(const std::string& conhost, const std::string& exe);

}  // namespace platform::windows
