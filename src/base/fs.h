#pragma once
// Small file-system helpers with the error texts the rest of the program uses.
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace base {

// The text of an errno value in lower case ("no such file or directory"), as errors read.
std::string ErrnoText(int err);

// The error "op path: reason" for an errno value, the reason in lower case; it keeps the code.
Error OSError(std::string_view op, const std::string& path, int err);

// "op: reason" for an errno value of an operation on no file; it keeps the code.
Error OSError(std::string_view op, int err);

// The same for an error of std::filesystem.
Error OSError(std::string_view op, const std::string& path, const std::error_code& err);

// The whole file's bytes.
Result<std::string> ReadFile(const std::string& path);

}  // namespace base
