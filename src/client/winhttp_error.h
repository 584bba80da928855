#pragma once
// WinHTTP's own text of its error codes, shared by the HTTP transfer and the WebSocket.
#include <windows.h>

#include <string>

namespace client {

std::string WinHttpErrorText(DWORD err);

}  // namespace client
