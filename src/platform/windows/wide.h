#pragma once
// Text conversions and error codes shared by the Windows backends. The program's strings are
// UTF-8; Windows' own calls take UTF-16.
#include <windows.h>
// windows.h names CopyFile as a macro; platform::CopyFile is ours.
#undef CopyFile

#include <string>
#include <string_view>

namespace platform::windows {

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// The errno value whose text matches a Windows error code, so that errors read as on Linux
// ("no such file or directory").
int ErrnoOf(DWORD err);

}  // namespace platform::windows
