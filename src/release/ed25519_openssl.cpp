/*
 * Ed25519 through OpenSSL's EVP interface. Raw key bytes are wrapped in an EVP_PKEY, then a fresh
 * digest context does the work in one call over the whole message. The smart pointers free both on
 * every return path.
 */
#include <openssl/evp.h>

#include <memory>

#include "release/ed25519.h"

namespace release::ed25519 {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Gives a null pointer when OpenSSL refuses the key, which the callers test before use.
PKey privateKey(const std::array<uint8_t, 32>& raw) {
  return PKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()), EVP_PKEY_free);
}

}  // namespace

bool Verify(const PublicKey& key, std::string_view msg, std::string_view sig) {
  PKey pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pk) return false;
  MDCtx md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named, because Ed25519 does its own hashing and OpenSSL refuses one here.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pk.get()) != 1) return false;
  // Only 1 means valid; 0 and negative results are both false. The signature's length is passed on
  // for the library to check.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

base::Result<PublicKey> PublicOf(const std::array<uint8_t, 32>& raw) {
  auto pk = privateKey(raw);
  if (!pk) return base::Error("release: bad private key");
  PublicKey pub{};
  // n goes in as the room available and comes back as the bytes written, hence the comparison
  // afterwards.
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(pk.get(), pub.data(), &n) != 1 || n != pub.size()) {
    return base::Error("release: cannot read the public key");
  }
  return pub;
}

base::Result<Signature> Sign(const std::array<uint8_t, 32>& raw, std::string_view msg) {
  auto pk = privateKey(raw);
  if (!pk) return base::Error("release: bad private key");
  MDCtx md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Signature sig{};
  size_t n = sig.size();
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pk.get()) != 1 ||
      EVP_DigestSign(md.get(), sig.data(), &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1 ||
      n != sig.size()) {
    return base::Error("release: signing failed");
  }
  return sig;
}

}  // namespace release::ed25519
