// The libFuzzer entry point (scripts/fuzz.sh builds it with clang).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CheckInput(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
