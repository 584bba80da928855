#pragma once
// The `tray` word: the notification-area application of the logged-in user.
#include <string>

#include "app/flags.h"
#include "app/variant.h"

namespace app {

// The exit status of the tray (its desktop module sits beside executable).
int RunTray(const CommandLine& line, const Variant& variant, const std::string& executable);

}  // namespace app
