#pragma once
// How systemd and a desktop session read the command lines we write, so that tests check what
// would run rather than how it was escaped. A character that would be expanded (a specifier, a
// variable, a field code) fails the read: no value of ours may carry one through.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

// The words of a unit's ExecStart= value: specifiers first ("%%" only), then quotes (double or
// single, also within a word) and C escapes, then variables ("$$" only).
inline std::optional<std::vector<std::string>> execStartWords(std::string_view v) {
  std::string line;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      line += v[i];
      continue;
    }
    if (i + 1 >= v.size() || v[i + 1] != '%') return std::nullopt;
    line += '%';
    ++i;
  }
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string w;
    char quote = 0;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if ((c == '"' || c == '\'') && (!quote || quote == c)) {
        quote = quote ? 0 : c;
        continue;
      }
      if (c == ' ' && !quote) break;
      if (c == '\\') {
        if (++i >= line.size()) return std::nullopt;
        char e = line[i];
        if (e == 'n')
          w += '\n';
        else if (e == 'x' && i + 2 < line.size()) {
          w += char(std::stoi(std::string(line.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else
          w += e;
        continue;
      }
      w += c;
    }
    if (quote) return std::nullopt;
    std::string out;
    for (size_t k = 0; k < w.size(); ++k) {
      if (w[k] != '$') {
        out += w[k];
        continue;
      }
      if (k + 1 >= w.size() || w[k + 1] != '$') return std::nullopt;
      out += '$';
      ++k;
    }
    words.push_back(out);
  }
  return words;
}

// The words of a desktop entry's Exec= value as written in the file: the string escapes of the
// format, then the quoting rules of the key, then field codes ("%%" only).
inline std::optional<std::vector<std::string>> desktopExecWords(std::string_view v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\') {
      s += v[i];
      continue;
    }
    if (++i >= v.size()) return std::nullopt;
    switch (v[i]) {
      case 's':
        s += ' ';
        break;
      case 'n':
        s += '\n';
        break;
      case 't':
        s += '\t';
        break;
      case 'r':
        s += '\r';
        break;
      case '\\':
        s += '\\';
        break;
      default:
        return std::nullopt;
    }
  }
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    std::string w;
    if (s[i] == '"') {
      for (++i;; ++i) {
        if (i >= s.size()) return std::nullopt;
        char c = s[i];
        if (c == '"') break;
        if (c == '\\') {
          if (++i >= s.size()) return std::nullopt;
          c = s[i];
          if (c != '"' && c != '`' && c != '$' && c != '\\') return std::nullopt;
        } else if (c == '`' || c == '$') {
          return std::nullopt;
        }
        w += c;
      }
      ++i;
    } else {
      for (; i < s.size() && s[i] != ' '; ++i) {
        if (std::string_view("\"'\\><~|&;$*?#()`").find(s[i]) != std::string_view::npos) return std::nullopt;
        w += s[i];
      }
    }
    std::string out;
    for (size_t k = 0; k < w.size(); ++k) {
      if (w[k] != '%') {
        out += w[k];
        continue;
      }
      if (k + 1 >= w.size() || w[k + 1] != '%') return std::nullopt;
      out += '%';
      ++k;
    }
    words.push_back(out);
  }
  return words;
}

}  // namespace testutil
