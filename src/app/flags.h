#pragma once
// The command line of the one executable: the role word and the flags of the flag set "agent",
// with the usual single-dash syntax (-f v, -f=v, --f v; parsing stops at the first non-flag or "--").
#include <string>
#include <vector>

namespace app {

struct Flags {
  std::string data;
  std::string server;
  std::string mpv;
  std::string mpvArgs;
  std::string svg;  // plan only
};

struct CommandLine {
  std::string word;
  Flags flags;
  // The arguments after the word, as they stood (the supervisor passes them on).
  std::vector<std::string> afterWord;
  // The arguments after the point where flag parsing stopped.
  std::vector<std::string> rest;
};

enum class ParseOutcome { Ok, Help, Error };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::Ok;
  CommandLine line;
  // For Error: the error line; for Help and Error the caller prints Usage() after it.
  std::string error;
};

// The defaults of the flags; data depends on the environment.
Flags DefaultFlags();
std::string DefaultDataDir();
// Parses the arguments without the program name.
ParseResult ParseCommandLine(const std::vector<std::string>& args);
// "Usage of agent:" and every flag with its help text and default.
std::string Usage();
// Splits a text at runs of white space.
std::vector<std::string> SplitFields(const std::string& s);

}  // namespace app
