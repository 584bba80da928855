/*
 * Escapes strings for three kinds of place in a unit file, copying byte by byte and doubling each
 * % so that it starts no specifier.
 */
#include "platform/linux/unit_text.h"

namespace platform::unit {

// The text 50% "x" becomes "50%% \"x\"", with the outer quotes included; an empty string becomes
// "" and so remains an argument.
std::string execArg(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// /opt/My App becomes /opt/My\x20App, which systemd reads as one word.
std::string pathArg(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      // Outside quotes a blank would end the word and a quote would open a quoted part.
      case ' ':
        out += "\\x20";
        break;
      case '"':
        out += "\\x22";
        break;
      case '\'':
        out += "\\x27";
        break;
      case '\t':
        out += "\\x09";
        break;
      case '\n':
        out += "\\x0a";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Blanks stay as they are, because a condition takes the rest of its line as the path.
std::string specifierArg(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

}  // namespace platform::unit
