#pragma once
// Well-known directories: the environment variable when it is set, otherwise the usual place
// on this system.
#include <string>

namespace platform {

// ProgramFiles, else /opt.
std::string ProgramFilesDir();
// ProgramData, else /var/lib.
std::string ProgramDataDir();
// LOCALAPPDATA, else XDG_DATA_HOME, else ~/.local/share.
std::string LocalAppDataDir();

}  // namespace platform
