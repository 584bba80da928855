#include <iostream>
#include <streambuf>

#include "platform/host.h"
#include "platform/windows/wide.h"

namespace platform {

namespace {

// Collects the text and writes it to the console as UTF-16 on each flush; an unfinished UTF-8
// character waits for the rest of its bytes.
class ConsoleBuffer final : public std::streambuf {
 public:
  explicit ConsoleBuffer(HANDLE console) : console_(console) {}

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) pending_ += char(c);
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, size_t(n));
    return n;
  }
  int sync() override {
    size_t whole = pending_.size();
    // Back to the last character's first byte: is the character complete?
    size_t lead = whole;
    while (lead > 0 && whole - lead < 4 && (static_cast<unsigned char>(pending_[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
      unsigned char b = static_cast<unsigned char>(pending_[lead - 1]);
      size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (whole - (lead - 1) < len) whole = lead - 1;
    }
    std::wstring text = windows::Wide(std::string_view(pending_).substr(0, whole));
    pending_.erase(0, whole);
    DWORD written = 0;
    return text.empty() || WriteConsoleW(console_, text.data(), DWORD(text.size()), &written, nullptr) ? 0 : -1;
  }

 private:
  HANDLE console_;
  std::string pending_;
};

}  // namespace

std::string HostName() {
  wchar_t name[256];
  DWORD n = sizeof name / sizeof name[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &n)) return "";
  return windows::Narrow(std::wstring_view(name, n));
}

std::vector<std::string> PreferredUILanguages() {
  ULONG count = 0, size = 0;
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0) return {};
  std::wstring buf(size, L'\0');
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buf.data(), &size)) return {};
  // A list of names, each ended by a zero, the list by another.
  std::vector<std::string> out;
  for (size_t at = 0; at < buf.size() && buf[at] != L'\0';) {
    size_t end = buf.find(L'\0', at);
    if (end == std::wstring::npos) end = buf.size();
    out.push_back(windows::Narrow(std::wstring_view(buf).substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

std::ostream& ConsoleOutput() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(out, &mode)) return std::cout;
  static ConsoleBuffer buffer(out);
  static std::ostream stream(&buffer);
  return stream;
}

void UseUtf8Console() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

}  // namespace platform
