/*
 * Turns a Windows or WinHTTP error code into readable text, or into the bare number when no text
 * is found.
 */
#include "client/winhttp_error.h"

#include "base/text.h"
#include "platform/windows/wide.h"

namespace client {

std::string WinHttpErrorText(DWORD err) {
  wchar_t* text = nullptr;
  // The winhttp.dll module supplies WinHTTP's own codes, the system table the others; inserts stay
  // unexpanded, as no arguments are passed.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n ? std::string(base::TrimSpace(platform::windows::Narrow(std::wstring_view(text, n)))) : "";
  LocalFree(text);
  if (out.empty()) out = "WinHTTP error " + std::to_string(err);
  return out;
}

}  // namespace client
