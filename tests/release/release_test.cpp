#include "release/release.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace {

std::string text(const release::PublicKey& k) {
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

const std::string kHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(Release, MessageLowersOnlyTheHash) {
  EXPECT_EQ(release::Message("0.1.3", "linux-amd64", "ABCDEF"), "mirvane-agent-release\n0.1.3\nlinux-amd64\nabcdef\n");
  EXPECT_EQ(release::Message("V1", "Linux", ""), "mirvane-agent-release\nV1\nLinux\n\n");
}

TEST(Release, ParseKeysSeparators) {
  auto a = release::GenerateKey();
  auto b = release::GenerateKey();
  ASSERT_TRUE(a && b);
  std::string ka = text(a->publicKey), kb = text(b->publicKey);
  ASSERT_EQ(ka.size(), 44u);
  std::vector<release::PublicKey> both = {a->publicKey, b->publicKey};
  for (const std::string& list :
       {ka + "," + kb, ka + ",," + kb, " " + ka + " \n" + kb + "\n", ka + "\n\n" + kb + ","}) {
    auto keys = release::ParseKeys(list);
    ASSERT_TRUE(keys) << list;
    EXPECT_EQ(*keys, both) << list;
  }
  auto one = release::ParseKeys(ka + ",");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  auto none = release::ParseKeys("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Release, ParseKeysRefusesBadFields) {
  auto a = release::GenerateKey();
  auto b = release::GenerateKey();
  ASSERT_TRUE(a && b);
  std::string ka = text(a->publicKey), kb = text(b->publicKey);
  std::string unpadded = ka.substr(0, 43);
  std::string urlSafe = ka;
  for (char& c : urlSafe) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  struct Case {
    std::string list, field;
  };
  std::vector<Case> cases = {
      {unpadded, unpadded},
      {ka + "\t" + kb, ka + "\t" + kb},
      {ka + "\r", ka + "\r"},
      {ka + ",AAAA", "AAAA"},  // 3 bytes
  };
  if (urlSafe != ka) cases.push_back({urlSafe, urlSafe});
  for (const auto& c : cases) {
    auto keys = release::ParseKeys(c.list);
    ASSERT_FALSE(keys) << c.list;
    EXPECT_EQ(keys.error().Text(), "release: bad public key " + c.field);
  }
  EXPECT_TRUE(release::ParseReleaseKeys({ka, "nonsense"}).empty());
  EXPECT_EQ(release::ParseReleaseKeys({ka, ""}).size(), 1u);
  EXPECT_EQ(release::ParseReleaseKeys({ka, kb + " " + ka}).size(), 3u);
}

TEST(Release, Verify) {
  auto a = release::GenerateKey();
  auto b = release::GenerateKey();
  ASSERT_TRUE(a && b);
  auto sig = release::Sign(b->privateKey, "1.2.3", "linux-amd64", kHash);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 88u);
  // Only the second key matches.
  EXPECT_TRUE(release::Verify({a->publicKey, b->publicKey}, "1.2.3", "linux-amd64", kHash, *sig));
  // A hash sent in capitals verifies against the signature over the lower-case one.
  std::string upper = kHash;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(release::Verify({b->publicKey}, "1.2.3", "linux-amd64", upper, *sig));

  EXPECT_FALSE(release::Verify({a->publicKey}, "1.2.3", "linux-amd64", kHash, *sig));
  EXPECT_FALSE(release::Verify({}, "1.2.3", "linux-amd64", kHash, *sig));
  EXPECT_FALSE(release::Verify({b->publicKey}, "1.2.4", "linux-amd64", kHash, *sig));
  EXPECT_FALSE(release::Verify({b->publicKey}, "1.2.3", "windows-amd64", kHash, *sig));
  EXPECT_FALSE(release::Verify({b->publicKey}, "1.2.3", "linux-amd64", kHash, "not base64!"));
  auto raw = base::Base64Decode(*sig);
  ASSERT_TRUE(raw);
  EXPECT_FALSE(release::Verify({b->publicKey}, "1.2.3", "linux-amd64", kHash, base::Base64Encode(raw->substr(0, 63))));
  EXPECT_FALSE(release::Verify({b->publicKey}, "1.2.3", "linux-amd64", kHash, base::Base64Encode(*raw + "x")));
}

}  // namespace
