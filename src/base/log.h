#pragma once
// The process logger: one JSON object per line with "time", "level", "msg", "version" and then
// the record's attributes in order. Debug records are dropped.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace base {

class SharedText;

// A pre-encoded JSON value (objects, lists), written as it stands.
struct RawJSON {
  std::string text;
};

class Attr {
 public:
  Attr(std::string key, std::string v);
  Attr(std::string key, std::string_view v) : Attr(std::move(key), std::string(v)) {}
  Attr(std::string key, const char* v) : Attr(std::move(key), std::string(v)) {}
  Attr(std::string key, const SharedText& v);
  Attr(std::string key, int v) : Attr(std::move(key), static_cast<long long>(v)) {}
  Attr(std::string key, long v) : Attr(std::move(key), static_cast<long long>(v)) {}
  Attr(std::string key, long long v);
  Attr(std::string key, unsigned v) : Attr(std::move(key), static_cast<long long>(v)) {}
  Attr(std::string key, unsigned long v);
  Attr(std::string key, unsigned long long v) : Attr(std::move(key), static_cast<unsigned long>(v)) {}
  Attr(std::string key, double v);
  Attr(std::string key, bool v);
  Attr(std::string key, const Error& v);
  Attr(std::string key, std::chrono::nanoseconds v);  // integer nanoseconds
  template <class R, class P>
  Attr(std::string key, std::chrono::duration<R, P> v)
      : Attr(std::move(key), std::chrono::duration_cast<std::chrono::nanoseconds>(v)) {}
  Attr(std::string key, const Time& v);
  Attr(std::string key, RawJSON v);

  const std::string& key() const { return key_; }
  // The value as JSON text.
  const std::string& json() const { return json_; }

 private:
  std::string key_;
  std::string json_;
};

// JSON string literal of s (quotes included).
std::string JSONString(std::string_view s);

enum class Level { Debug, Info, Warn, Error };

// Returns true when the whole line was written.
using LogWriter = std::function<bool(std::string_view)>;

class Logger {
 public:
  // The record goes to each writer in order; a failing writer never stops the next.
  Logger(std::string version, std::vector<LogWriter> writers);
  // A logger that writes nowhere (tests, tools).
  static std::shared_ptr<Logger> Discard();

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs);
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs);
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Error, msg, attrs); }

  // The line that Log would write at time t (without the line break).
  std::string Format(const Time& t, Level level, std::string_view msg, const Attr* attrs, size_t n) const;

 private:
  std::string version_;
  std::mutex mu_;  // one record at a time
  std::vector<LogWriter> writers_;
};

// Wraps a writer, ignoring whatever it reports (standard output under a service manager).
LogWriter BestEffort(LogWriter w);

}  // namespace base
