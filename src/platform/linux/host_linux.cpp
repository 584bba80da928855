#include <unistd.h>

#include <iostream>

#include "platform/host.h"

namespace platform {

std::string HostName() {
  // The name may fill the buffer without a terminator; the last byte stays zero.
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

std::vector<std::string> PreferredUILanguages() { return {}; }

void UseUtf8Console() {}

std::ostream& ConsoleOutput() { return std::cout; }

}  // namespace platform
