#pragma once
// Windows passes a child one command line, which the child splits itself; programs built with
// the usual runtimes split it as CommandLineToArgvW does.
#include <string>
#include <string_view>
#include <vector>

namespace platform::windows {

// One argument written so that CommandLineToArgvW gives it back unchanged.
std::string QuoteArgument(std::string_view arg);
// argv[0] (a path, which takes no backslash escapes) and the arguments after it.
std::string CommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform::windows
