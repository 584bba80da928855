#pragma once
// Values written into systemd unit files, escaped so that no specifier, variable or quote in
// them changes what systemd runs.
#include <string>

#include "base/error.h"

namespace platform::unit {

// One argument of ExecStart: quoted, with the characters systemd treats specially escaped.
std::string execArg(const std::string& s);

// A word of ExecStart outside quotes: blanks, quotes and specifiers escaped.
std::string pathArg(const std::string& s);

// A value that systemd takes as it stands apart from specifiers, such as a condition's path.
std::string specifierArg(const std::string& s);

}  // namespace platform::unit
