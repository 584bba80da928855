/*
 * Checks how the agent gets its content cache when its openCache step runs: from the data
 * directory, with the files already there, or from the host if one was set beforehand. A cache
 * that cannot be opened must make the step fail and leave the agent without one.
 */
#include "agent/downloads/cache_open.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/agent.h"
#include "base/crypto.h"
#include "cache/cache.h"
#include "support/helpers.h"

namespace {

namespace fs = std::filesystem;

class CacheOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = agent::Agent::Create({.version = "0.1.2"});
    agent::UseContentCache(*a_, dir_);
  }
  testutil::TempDir tmp_{"cache-open"};
  std::string dir_ = tmp_.path();
  std::unique_ptr<agent::Agent> a_;
};

TEST_F(CacheOpenTest, OpensTheCacheUnderTheDataDirectoryWithWhatItHolds) {
  std::string id = base::Sha256Hex("x");
  // Files lie two levels deep, in directories named by the first and second pair of hash
  // characters.
  fs::create_directories(dir_ + "/cache/" + id.substr(0, 2) + "/" + id.substr(2, 2));
  std::ofstream(dir_ + "/cache/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id) << "x";
  ASSERT_TRUE(a_->Loops().openCache(base::Context::Background()));
  ASSERT_NE(a_->Cache(), nullptr);
  EXPECT_EQ(a_->Cache()->Dir(), dir_ + "/cache");
  EXPECT_TRUE(a_->Cache()->Has(id));
}

TEST_F(CacheOpenTest, ACacheThatCannotOpenIsTheError) {
  std::ofstream(dir_ + "/cache") << "a file where the directory belongs";
  EXPECT_FALSE(a_->Loops().openCache(base::Context::Background()));
  EXPECT_EQ(a_->Cache(), nullptr);
}

TEST_F(CacheOpenTest, ACacheSetByTheHostIsKept) {
  auto own = cache::Cache::Open(dir_ + "/elsewhere");
  ASSERT_TRUE(own.has_value());
  a_->Given().cache = own->get();
  // The step succeeds without creating its own directory, and the host keeps ownership.
  ASSERT_TRUE(a_->Loops().openCache(base::Context::Background()));
  EXPECT_EQ(a_->Cache(), own->get());
  EXPECT_FALSE(fs::exists(dir_ + "/cache"));
}

}  // namespace
