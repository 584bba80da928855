#pragma once
// Windows' tests: copies of the fake build program (fake_build_program.cpp), each with its
// behaviour written after its bytes.
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.h"

namespace testutil {

// The fake build program, built beside the test programs that use it.
inline std::filesystem::path fakeBuildProgram() {
  auto self = platform::ExecutablePath();
  return std::filesystem::path(self ? *self : ".").parent_path() / "fake_build.exe";
}

// Puts a copy of the fake build at at (its folders made), behaving as settings says: lines of
// key=value, as fake_build_program.cpp lists them.
inline void makeFakeBuild(const std::filesystem::path& at, const std::string& settings) {
  std::filesystem::create_directories(at.parent_path());
  std::filesystem::copy_file(fakeBuildProgram(), at, std::filesystem::copy_options::overwrite_existing);
  std::ofstream(at, std::ios::binary | std::ios::app) << "\n#fake-build\n" << settings << "\n";
}

}  // namespace testutil
