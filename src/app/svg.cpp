/*
 * Builds XML text in one string, escaping values and shortening numbers on the way. The writer
 * leaves a start tag unfinished after open() so that attributes can still be added; the next
 * open(), Text() or close() completes it. The stack of open names supplies the end tags, so calls
 * must nest as the elements do, and attr() belongs directly after open() or another attr().
 */
#include "app/svg.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/text.h"

namespace app::svg {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

void AppendEscaped(std::string& out, std::string_view text, bool attribute) {
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '&':
          out += "&amp;";
          break;
        case '"':
          out += attribute ? "&quot;" : "\"";
          break;
        case '\t':
          out += attribute ? "&#9;" : "\t";
          break;
        case '\n':
          out += attribute ? "&#10;" : "\n";
          break;
        case '\r':
          out += "&#13;";
          break;  // a bare CR in text would read as a line feed
        default:
          if (c < 0x20)
            out += kReplacement;
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = base::DecodeUTF8(text, i, cp);
    // Only one byte is skipped, so a markup character right after a broken sequence is still seen
    // and escaped.
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      if (cp == 0xFFFE || cp == 0xFFFF)
        out += kReplacement;
      else
        out.append(text.substr(i, n));
      i += n;
    }
  }
}

void AppendNumber(std::string& out, double v) {
  double r = std::round(v * 10) / 10;
  // "nan" and "inf" are not numbers in SVG, so they become 0.
  if (!std::isfinite(r)) r = 0;
  if (r == 0) r = 0;  // no "-0"
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed, 1);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  // 12.04 rounds to 12.0 and is written "12"; 7.46 becomes "7.5".
  if (s.ends_with(".0")) s.remove_suffix(2);
  out += s;
}

void Writer::endStartTag() {
  if (inStartTag_) out_ += '>';
  inStartTag_ = false;
}

// Names are written as they are, here and in attr(); only values and text are escaped.
Writer& Writer::open(std::string_view name) {
  endStartTag();
  out_ += '<';
  out_ += name;
  open_.emplace_back(name);
  inStartTag_ = true;
  return *this;
}

Writer& Writer::attr(std::string_view name, std::string_view value) {
  out_ += ' ';
  out_ += name;
  out_ += "=\"";
  AppendEscaped(out_, value, true);
  out_ += '"';
  return *this;
}

Writer& Writer::attr(std::string_view name, double value) {
  out_ += ' ';
  out_ += name;
  out_ += "=\"";
  AppendNumber(out_, value);
  out_ += '"';
  return *this;
}

Writer& Writer::Text(std::string_view t) {
  endStartTag();
  AppendEscaped(out_, t, false);
  return *this;
}

Writer& Writer::close() {
  // A close too many does nothing.
  if (open_.empty()) return *this;
  if (inStartTag_) {
    out_ += "/>";
    inStartTag_ = false;
  } else {
    out_ += "</";
    out_ += open_.back();
    out_ += '>';
  }
  open_.pop_back();
  // A line per lane item keeps the file readable in an editor without growing it much.
  if (open_.size() <= 2) out_ += '\n';
  return *this;
}

std::string Writer::finish() {
  while (!open_.empty()) close();
  // Moves the text out, so the writer is spent afterwards.
  return std::move(out_);
}

}  // namespace app::svg
