#include "platform/windows/command_line.h"

namespace platform::windows {

std::string QuoteArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes count only before a quote: there they are doubled, and the quote escaped.
    out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  // Doubled before the closing quote, so that they do not escape it.
  out.append(2 * slashes, '\\');
  out += '"';
  return out;
}

std::string CommandLine(const std::string& program, const std::vector<std::string>& args) {
  // The program's name ends at the next quote (quoted) or blank, escapes or not.
  std::string line =
      program.find_first_of(" \t") == std::string::npos && !program.empty() ? program : "\"" + program + "\"";
  for (const auto& a : args) line += " " + QuoteArgument(a);
  return line;
}

}  // namespace platform::windows
