/*
 * Checks how releases are signed and verified: the message that is signed, the parsing of public
 * key lists, and the signatures themselves. The parsing and Verify tests generate their keys at
 * run time, so what they expect follows from sizes and from which key signed, not from fixed
 * bytes. The Ed25519 test is the one that pins exact keys and signatures.
 */
#include "release/release.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "base/crypto.h"
#include "release/ed25519.h"

namespace {

std::string text(const release::PublicKey& k) {
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

const std::string kHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(Release, MessageLowersOnlyTheHash) {
  // Each field ends with a newline, the last included, so an empty hash leaves an empty line. V1
  // and Linux keep their capitals.
  EXPECT_EQ(release::Message("0.1.3", "linux-amd64", "ABCDEF"), "mirvane-agent-release\n0.1.3\nlinux-amd64\nabcdef\n");
  EXPECT_EQ(release::Message("V1", "Linux", ""), "mirvane-agent-release\nV1\nLinux\n\n");
}

TEST(Release, ParseKeysSeparators) {
  auto a = release::GenerateKey();
  auto b = release::GenerateKey();
  ASSERT_TRUE(a && b);
  std::string ka = text(a->publicKey), kb = text(b->publicKey);
  // 32 key bytes are ten groups of three with two left over: 40 characters and a last group of 4
  // that ends in one '=', making 44.
  ASSERT_EQ(ka.size(), 44u);
  std::vector<release::PublicKey> both = {a->publicKey, b->publicKey};
  // Commas, spaces and newlines separate keys, and the empty fields they leave are skipped. The
  // keys must come back in the order written.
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
  // Tab and carriage return do not separate, so they stay part of the field. The error names the
  // bad field, not the list: for a good key followed by AAAA it names AAAA alone.
  std::vector<Case> cases = {
      {unpadded, unpadded},
      {ka + "\t" + kb, ka + "\t" + kb},
      {ka + "\r", ka + "\r"},
      {ka + ",AAAA", "AAAA"},  // 3 bytes
  };
  // A random key may hold neither '+' nor '/'; then the swapped text is the valid key itself and
  // would be accepted, so the case is left out.
  if (urlSafe != ka) cases.push_back({urlSafe, urlSafe});
  for (const auto& c : cases) {
    auto keys = release::ParseKeys(c.list);
    ASSERT_FALSE(keys) << c.list;
    EXPECT_EQ(keys.error().Text(), "release: bad public key " + c.field);
  }
  // One bad string empties the whole result, the good key included, while an empty string adds
  // nothing and duplicates are kept: one key plus two gives three.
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
  // 64 signature bytes make 21 groups of three with one left over: 84 characters and 4 more, 88.
  EXPECT_EQ(sig->size(), 88u);
  // Only the second key matches.
  EXPECT_TRUE(release::Verify({a->publicKey, b->publicKey}, "1.2.3", "linux-amd64", kHash, *sig));
  // A hash sent in capitals verifies against the signature over the lower-case one.
  std::string upper = kHash;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(release::Verify({b->publicKey}, "1.2.3", "linux-amd64", upper, *sig));

  // From here each call differs from an accepted one in a single input.
  EXPECT_FALSE(release::Verify({a->publicKey}, "1.2.3", "linux-amd64", kHash, *sig));
  EXPECT_FALSE(release::Verify({}, "1.2.3", "linux-amd64", kHash, *sig));
  EXPECT_FALSE(release::Verify({b->publicKey}, "1.2.4", "linux-amd64", kHash, *sig));
  EXPECT_FALSE(release::Verify({b->publicKey}, "1.2.3", "windows-amd64", kHash, *sig));
  EXPECT_FALSE(release::Verify({b->publicKey}, "1.2.3", "linux-amd64", kHash, "not base64!"));
  auto raw = base::Base64Decode(*sig);
  ASSERT_TRUE(raw);
  // 63 and 65 bytes encode to valid base64 but are not the length of a signature, so a text that
  // decodes is not enough.
  EXPECT_FALSE(release::Verify({b->publicKey}, "1.2.3", "linux-amd64", kHash, base::Base64Encode(raw->substr(0, 63))));
  EXPECT_FALSE(release::Verify({b->publicKey}, "1.2.3", "linux-amd64", kHash, base::Base64Encode(*raw + "x")));
}

// The vectors of RFC 8032 (7.1): each platform's crypto library must produce and accept the same
// bytes, or a release signed on one would not verify on the other.
TEST(Release, Ed25519MatchesTheStandardVectors) {
  struct Case {
    std::string privateKey, publicKey, message, signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  auto bytes = [](const std::string& hex) {
    // Two hex digits make one byte: "72" is a message of one byte, and an empty string gives an
    // empty message.
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
  };
  auto hex = [](const auto& a) { return base::HexEncode(reinterpret_cast<const uint8_t*>(a.data()), a.size()); };
  for (const auto& c : cases) {
    std::array<uint8_t, 32> priv{};
    std::string raw = bytes(c.privateKey);
    std::copy(raw.begin(), raw.end(), priv.begin());
    auto pub = release::ed25519::PublicOf(priv);
    ASSERT_TRUE(pub) << c.publicKey;
    EXPECT_EQ(hex(*pub), c.publicKey);
    auto sig = release::ed25519::Sign(priv, bytes(c.message));
    ASSERT_TRUE(sig) << c.publicKey;
    EXPECT_EQ(hex(*sig), c.signature);
    std::string good = bytes(c.signature);
    EXPECT_TRUE(release::ed25519::Verify(*pub, bytes(c.message), good));
    std::string flipped = good;
    // Byte 40 lies in the second half of the 64 bytes; one changed bit there must be enough for
    // refusal.
    flipped[40] = static_cast<char>(flipped[40] ^ 1);
    EXPECT_FALSE(release::ed25519::Verify(*pub, bytes(c.message), flipped));
    EXPECT_FALSE(release::ed25519::Verify(*pub, bytes(c.message) + "x", good));
  }
}

}  // namespace
