/*
 * Decodes and quotes UTF-8 text, trims spaces, and converts durations to and from text such as
 * 1h1m1.5s. Quote relies on DecodeUTF8 to tell whole characters from stray bytes, and
 * ParseDuration uses Quote to show the rejected input in its error.
 */
#include "base/text.h"

#include <cstdint>
#include <cstdio>

namespace base {

// Returns the number of bytes read, or 0 if no valid character starts at i; cp may hold a partial
// value then. The caller must keep i below s.size().
size_t DecodeUTF8(std::string_view s, size_t i, uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  size_t n = 0;
  uint32_t min = 0;
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, and lead bytes above 0xF4 would pass
  // the last code point, 0x10FFFF.
  if (b >= 0xC2 && b <= 0xDF)
    n = 2, cp = b & 0x1Fu, min = 0x80;
  else if (b >= 0xE0 && b <= 0xEF)
    n = 3, cp = b & 0x0Fu, min = 0x800;
  else if (b >= 0xF0 && b <= 0xF4)
    n = 4, cp = b & 0x07u, min = 0x10000;
  else
    return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
    cp = (cp << 6) | (c & 0x3Fu);
  }
  // Rejects characters encoded in more bytes than they need, such as E0 80 80, and the surrogate
  // range.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      // Only one byte is escaped before decoding resumes, so a valid character right after a bad
      // byte is still kept.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    if (n > 1) {
      // Line separators, C1 controls and the byte order mark are invisible or break lines, so they
      // are shown as escapes.
      if (cp == 0x2028 || cp == 0x2029 || (cp >= 0x80 && cp < 0xA0) || cp == 0xFEFF) {
        std::snprintf(buf, sizeof buf, "\\u%04x", cp);
        out += buf;
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    char c = s[i++];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

namespace {
// Writes v / 10^prec with trailing zeros of the fraction dropped.
std::string fracText(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  if (prec == 0) return digits;
  // Pads so that at least one digit stays before the point: 5000000 with prec 9 becomes
  // 0005000000, then 0.005.
  if (static_cast<int>(digits.size()) <= prec) digits.insert(0, prec - digits.size() + 1, '0');
  std::string whole = digits.substr(0, digits.size() - prec);
  std::string frac = digits.substr(digits.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude does not
  // fit in the signed type.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL)
      out = std::to_string(u) + "ns";
    else if (u < 1000000ULL)
      out = fracText(u, 3) + "\xC2\xB5s";
    else
      out = fracText(u, 6) + "ms";
  } else {
    uint64_t secNs = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    std::string s = fracText(secNs, 9) + "s";
    if (mins == 0) {
      out = s;
    } else {
      // Minutes are written even when zero once there are hours: 3600 seconds gives 1h0m0s.
      uint64_t h = mins / 60, m = mins % 60;
      out = (h > 0 ? std::to_string(h) + "h" : "") + std::to_string(m) + "m" + s;
    }
  }
  return neg ? "-" + out : out;
}

// Sums number and unit pairs in nanoseconds, so 1h30m is 3600e9 + 1800e9. Units may come in any
// order and may repeat.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  // s is consumed during parsing, so the error needs its own copy of the full input.
  std::string orig(s);
  auto bad = [&] { return Error("time: invalid duration " + Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    // One digit on either side of the point is enough: .5s and 5.s pass, a lone point does not.
    if (!digits) return bad();
    // The unit runs up to the next digit or point, so a space or an inner sign becomes part of it
    // and is refused.
    size_t j = i;
    while (j < s.size() && !(s[j] >= '0' && s[j] <= '9') && s[j] != '.') ++j;
    std::string_view unit = s.substr(i, j - i);
    long double mult;
    // Microseconds may be spelled with the micro sign or the Greek letter mu, which are different
    // code points.
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1e3L;
    else if (unit == "ms")
      mult = 1e6L;
    else if (unit == "s")
      mult = 1e9L;
    else if (unit == "m")
      mult = 60e9L;
    else if (unit == "h")
      mult = 3600e9L;
    else
      return bad();
    total += v * mult;
    s.remove_prefix(j);
  }
  // Checked before the cast, because converting an out-of-range floating value to an integer is
  // undefined.
  if (total > 9.2233720368547758e18L) return bad();
  // Rounds the magnitude to the nearest nanosecond before the sign is applied: 1.7ns gives 2 and
  // -1.7ns gives -2.
  auto n = static_cast<int64_t>(total + 0.5L);
  return std::chrono::nanoseconds(neg ? -n : n);
}

}  // namespace base
