/*
 * Turns the command line into a command word, flag values and remaining arguments, and prints the
 * matching usage text. One table ties each flag name to its help and its field, and both the
 * parser and the usage text work from it. Parsing starts from the defaults and overwrites them
 * flag by flag, so a repeated flag keeps its last value.
 */
#include "app/flags.h"

#include <cstdlib>

#include "app/build_config.h"
#include "base/text.h"

namespace app {

namespace {
// The member pointer lets one loop read or set the field of whichever Flags object is at hand; it
// can only point at string fields.
struct FlagDef {
  const char* name;
  const char* help;
  std::string Flags::*field;
};

// Sorted by name, the order of the usage text.
const FlagDef kFlags[] = {
    {"data", "state and log directory", &Flags::data},
    {"mpv", "mpv executable", &Flags::mpv},
    {"mpv-args", "extra mpv arguments, e.g. \"--audio-device=alsa/hw:1\"", &Flags::mpvArgs},
    {"server", "bootstrap URL", &Flags::server},
    {"svg", "plan: draw the timeline into this SVG file (\"-\": standard output) instead of printing JSON",
     &Flags::svg},
};

const FlagDef* find(const std::string& name) {
  for (const auto& f : kFlags)
    if (name == f.name) return &f;
  return nullptr;
}
}  // namespace

std::string DefaultDataDir() {
  // ProgramData's counterpart: the variable when set, else /var/lib.
  const char* pd = std::getenv("ProgramData");
  // An empty variable counts as unset. Trailing slashes are then cut, so "/srv//" gives
  // "/srv/Mirvane".
  std::string base = (pd && *pd) ? pd : "/var/lib";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/Mirvane";
}

Flags DefaultFlags() {
  Flags f;
  f.data = DefaultDataDir();
  f.server = kDefaultServer;
  f.mpv = "mpv";
  return f;
}

std::string Usage() {
  Flags def = DefaultFlags();
  std::string out = "Usage of agent:\n";
  for (const auto& f : kFlags) {
    out += "  -";
    out += f.name;
    out += " string\n    \t";
    out += f.help;
    const std::string& d = def.*(f.field);
    // A flag whose default is empty is listed without one.
    if (!d.empty()) out += " (default " + base::Quote(d) + ")";
    out += "\n";
  }
  return out;
}

ParseResult ParseCommandLine(const std::vector<std::string>& args) {
  ParseResult r;
  r.line.flags = DefaultFlags();
  // No arguments at all means "setup"; arguments that begin with a flag mean "run". For {"plan",
  // "--svg=-", "x"} the word is "plan", svg is "-" and rest holds "x".
  r.line.word = args.empty() ? "setup" : "run";
  size_t i = 0;
  if (!args.empty() && !args[0].empty() && args[0][0] != '-') {
    r.line.word = args[0];
    i = 1;
  }
  // This copy is taken before the flags are parsed, so it still contains them.
  r.line.afterWord.assign(args.begin() + static_cast<long>(i), args.end());
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // "" and "-" are not flags
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    // Rejects forms such as "---x" and "-=x"; a lone "--" has already ended the loop.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      r.outcome = ParseOutcome::Error;
      r.error = "bad flag syntax: " + a;
      return r;
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // The first "=" splits, so "-mpv-args=--a=b" gives the value "--a=b". With "-data=" the value
    // is empty but present, and the next argument is not consumed.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const FlagDef* def = find(name);
    if (!def) {
      // Help is tried after the table, so a defined flag of that name would win.
      if (name == "h" || name == "help") {
        r.outcome = ParseOutcome::Help;
        return r;
      }
      r.outcome = ParseOutcome::Error;
      r.error = "flag provided but not defined: -" + name;
      return r;
    }
    if (!hasValue) {
      if (i >= args.size()) {
        r.outcome = ParseOutcome::Error;
        r.error = "flag needs an argument: -" + name;
        return r;
      }
      // The next argument is taken whatever it looks like, so "-svg -" works.
      value = args[i++];
    }
    r.line.flags.*(def->field) = value;
  }
  r.line.rest.assign(args.begin() + static_cast<long>(i), args.end());
  return r;
}

// Splits at runs of whitespace and yields no empty fields; quotes have no special meaning, so a
// quoted text with a space becomes two fields.
std::vector<std::string> SplitFields(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace app
