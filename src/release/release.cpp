#include "release/release.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "base/crypto.h"

namespace release {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool verifyOne(const PublicKey& key, const std::string& msg, const std::string& sig) {
  PKey pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pk) return false;
  MDCtx md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pk.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

PKey privateKey(const std::array<uint8_t, 32>& raw) {
  return PKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()), EVP_PKEY_free);
}

base::Result<PublicKey> publicOf(EVP_PKEY* pk) {
  PublicKey pub{};
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(pk, pub.data(), &n) != 1 || n != pub.size()) {
    return base::Error("release: cannot read the public key");
  }
  return pub;
}

}  // namespace

std::string Message(std::string_view version, std::string_view platform, std::string_view sha256) {
  std::string m = "mirvane-agent-release\n";
  m.append(version).append("\n").append(platform).append("\n").append(lower(sha256)).append("\n");
  return m;
}

bool Verify(const std::vector<PublicKey>& keys, std::string_view version, std::string_view platform,
            std::string_view sha256, std::string_view sig) {
  auto raw = base::Base64Decode(sig);
  if (!raw || raw->size() != 64) return false;
  std::string msg = Message(version, platform, sha256);
  for (const auto& k : keys) {
    if (verifyOne(k, msg, *raw)) return true;
  }
  return false;
}

base::Result<std::vector<PublicKey>> ParseKeys(std::string_view text) {
  std::vector<PublicKey> keys;
  size_t i = 0;
  auto sep = [](char c) { return c == ',' || c == ' ' || c == '\n'; };
  while (i < text.size()) {
    if (sep(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && !sep(text[j])) ++j;
    std::string_view field = text.substr(i, j - i);
    auto raw = base::Base64Decode(field);
    if (!raw || raw->size() != 32) return base::Error("release: bad public key " + std::string(field));
    PublicKey k{};
    std::copy(raw->begin(), raw->end(), k.begin());
    keys.push_back(k);
    i = j;
  }
  return keys;
}

std::vector<PublicKey> ParseReleaseKeys(const std::vector<std::string>& texts) {
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += ",";
    joined += texts[i];
  }
  auto keys = ParseKeys(joined);
  return keys ? *keys : std::vector<PublicKey>{};
}

base::Result<KeyPair> GenerateKey() {
  KeyPair kp{};
  base::RandomBytes(kp.privateKey.data(), kp.privateKey.size());
  auto pub = PublicOf(kp.privateKey);
  if (!pub) return pub.error();
  kp.publicKey = *pub;
  return kp;
}

base::Result<PublicKey> PublicOf(const std::array<uint8_t, 32>& raw) {
  auto pk = privateKey(raw);
  if (!pk) return base::Error("release: bad private key");
  return publicOf(pk.get());
}

base::Result<std::string> Sign(const std::array<uint8_t, 32>& raw, std::string_view version, std::string_view platform,
                               std::string_view sha256) {
  auto pk = privateKey(raw);
  if (!pk) return base::Error("release: bad private key");
  MDCtx md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string msg = Message(version, platform, sha256);
  unsigned char sig[64];
  size_t n = sizeof sig;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pk.get()) != 1 ||
      EVP_DigestSign(md.get(), sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1) {
    return base::Error("release: signing failed");
  }
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(sig), n));
}

}  // namespace release
