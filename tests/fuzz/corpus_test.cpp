// Every input the fuzzer kept (tests/fuzz/corpus, grown by scripts/fuzz.sh) through the decoders
// and plan, so that what it once found stays mended.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz/fuzz_input.h"

namespace {

TEST(FuzzCorpus, EveryInputDecodesAndPlansWithoutFault) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(MIRVANE_FUZZ_CORPUS)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    SCOPED_TRACE(e.path().filename().string());
    fuzz::CheckInput(ss.str());
    ++n;
  }
  EXPECT_GT(n, 0u) << "empty corpus";
}

}  // namespace
