/*
 * Turns log calls into single-line JSON records and hands each finished line to a list of writers.
 * An Attr encodes its value as JSON text when it is built, so Format only joins ready pieces. Log
 * drops debug records, formats the line, then holds the mutex while the writers run one after
 * another.
 */
#include "base/log.h"

#include <cmath>
#include <cstdio>

#include "base/shared_text.h"

namespace base {

// Bytes from 0x80 up are copied unchanged, so UTF-8 text stays as it is. Escaping line breaks is
// what keeps a record on one line.
std::string JSONString(std::string_view s) {
  std::string out = "\"";
  char buf[8];
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {
// A value from outside (a command's name, a server's answer) can be of any length; a log line
// stays readable and the log's disk use bounded.
constexpr size_t kMaxValueBytes = 2048;

// The limit counts raw bytes before escaping, so the encoded text can be longer. A value of
// exactly 2048 bytes is kept whole.
std::string boundedJSON(std::string_view v) {
  if (v.size() <= kMaxValueBytes) return JSONString(v);
  // v[cut] is the first byte dropped. If a three-byte character starts at 2047, v[2048] is a
  // continuation byte, so cut steps back to 2047 and the whole character goes.
  size_t cut = kMaxValueBytes;
  while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return JSONString(std::string(v.substr(0, cut)) + "… (" + std::to_string(v.size()) + " bytes)");
}
}  // namespace

Attr::Attr(std::string key, std::string v) : key_(std::move(key)), json_(boundedJSON(v)) {}
Attr::Attr(std::string key, const SharedText& v) : key_(std::move(key)), json_(boundedJSON(v.view())) {}
Attr::Attr(std::string key, long long v) : key_(std::move(key)), json_(std::to_string(v)) {}
Attr::Attr(std::string key, unsigned long v) : key_(std::move(key)), json_(std::to_string(v)) {}
Attr::Attr(std::string key, double v) : key_(std::move(key)) {
  // JSON has no number for these values, so they are written as strings.
  if (std::isnan(v) || std::isinf(v)) {
    json_ = JSONString(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
  } else {
    char buf[32];
    // Shortest text that reads back as the same double.
    for (int p = 1; p <= 17; ++p) {
      // 17 significant digits are enough for any double, so the loop ends with an exact text.
      // 100.0 already matches at p = 1, as 1e+02.
      std::snprintf(buf, sizeof buf, "%.*g", p, v);
      if (std::strtod(buf, nullptr) == v) break;
    }
    json_ = buf;
  }
}
Attr::Attr(std::string key, bool v) : key_(std::move(key)), json_(v ? "true" : "false") {}
Attr::Attr(std::string key, const base::Error& v) : key_(std::move(key)), json_(boundedJSON(v.Text())) {}
Attr::Attr(std::string key, std::chrono::nanoseconds v) : key_(std::move(key)), json_(std::to_string(v.count())) {}
Attr::Attr(std::string key, const Time& v) : key_(std::move(key)), json_(JSONString(FormatRFC3339Nano(v))) {}
// The text is not checked or escaped: it must be one complete JSON value without line breaks, or
// the whole record becomes unreadable.
Attr::Attr(std::string key, RawJSON v) : key_(std::move(key)), json_(std::move(v.text)) {}

Logger::Logger(std::string version, std::vector<LogWriter> writers)
    : version_(std::move(version)), writers_(std::move(writers)) {}

std::shared_ptr<Logger> Logger::Discard() { return std::make_shared<Logger>("", std::vector<LogWriter>{}); }

std::string Logger::Format(const Time& t, Level level, std::string_view msg, const Attr* attrs, size_t n) const {
  // Indexed by the value of Level, so the order must match the enum.
  static const char* names[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  std::string line = "{\"time\":";
  line += JSONString(FormatRFC3339Nano(t));
  line += ",\"level\":\"";
  line += names[static_cast<int>(level)];
  line += "\",\"msg\":";
  line += JSONString(msg);
  line += ",\"version\":";
  line += JSONString(version_);
  for (size_t i = 0; i < n; ++i) {
    line += ',';
    line += JSONString(attrs[i].key());
    line += ':';
    line += attrs[i].json();
  }
  line += '}';
  return line;
}

// The line is built before the lock is taken, so concurrent records may be written in a different
// order from their times.
void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level == Level::Debug) return;
  std::string line = Format(Now(), level, msg, attrs.begin(), attrs.size()) + "\n";
  std::lock_guard lk(mu_);
  for (auto& w : writers_) w(line);
}

// For attributes gathered at run time; it follows the same steps as the overload above, so change
// both together.
void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) {
  if (level == Level::Debug) return;
  std::string line = Format(Now(), level, msg, attrs.data(), attrs.size()) + "\n";
  std::lock_guard lk(mu_);
  for (auto& w : writers_) w(line);
}

LogWriter BestEffort(LogWriter w) {
  return [w = std::move(w)](std::string_view s) {
    w(s);
    return true;
  };
}

}  // namespace base
