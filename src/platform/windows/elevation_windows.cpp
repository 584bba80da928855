/*
 * Starts a program with administrator rights through the shell's "runas" verb; a user who declines
 * the prompt makes it fail.
 */
#include <shellapi.h>

#include "platform/elevation.h"
#include "platform/windows/command_line.h"
#include "platform/windows/service_config.h"
#include "platform/windows/wide.h"

namespace platform {

base::Status StartElevated(const std::string& bin, const std::vector<std::string>& args) {
  std::string params;
  for (const auto& a : args) params += (params.empty() ? "" : " ") + windows::QuoteArgument(a);
  // Named variables, because info holds bare pointers into both strings until ShellExecuteExW
  // returns.
  const std::wstring file = windows::Wide(bin), parameters = windows::Wide(params);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Makes the call finish its work before returning, so the calling thread needs no message loop.
  info.fMask = SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return windows::SystemError("start " + bin + " elevated", GetLastError());
  return base::Ok();
}

}  // namespace platform
