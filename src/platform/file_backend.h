#pragma once
// What the portable file code asks of each system's backend (linux/, windows/).
#include <string>

#include "base/error.h"

namespace platform {

// Removes the file at path; one already gone, or one that cannot be removed, is left as it is.
void RemoveFile(const std::string& path);
// Renames from over to, replacing a file there; durable: the rename survives a crash once this
// returns, where the system can promise it.
base::Status RenameOver(const std::string& from, const std::string& to, bool durable);

}  // namespace platform
