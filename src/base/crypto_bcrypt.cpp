// SHA-256, random bytes and the constant-time compare on Windows' own BCrypt, so the Windows build
// links no crypto library of its own for them.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>

#include "base/crypto.h"

namespace base {

namespace {

BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0)
      throw std::runtime_error("no SHA-256 provider");
    return h;
  }();
  return alg;
}

// BCrypt takes lengths as ULONG: longer buffers go in pieces.
constexpr size_t kMaxChunk = 1u << 30;

}  // namespace

void RandomBytes(uint8_t* out, size_t n) {
  while (n > 0) {
    ULONG k = static_cast<ULONG>(std::min(n, kMaxChunk));
    if (BCryptGenRandom(nullptr, out, k, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0)
      throw std::runtime_error("no random source");
    out += k;
    n -= k;
  }
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from ending the loop at the first difference.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (BCryptCreateHash(sha256Provider(), &impl_->hash, nullptr, 0, nullptr, 0, 0) < 0)
    throw std::runtime_error("SHA-256 unavailable");
}
Sha256::~Sha256() = default;

void Sha256::Update(const void* data, size_t n) {
  auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
  while (n > 0) {
    ULONG k = static_cast<ULONG>(std::min(n, kMaxChunk));
    BCryptHashData(impl_->hash, p, k, 0);
    p += k;
    n -= k;
  }
}

std::array<uint8_t, 32> Sha256::Digest() {
  std::array<uint8_t, 32> out{};
  BCryptFinishHash(impl_->hash, out.data(), static_cast<ULONG>(out.size()), 0);
  return out;
}

}  // namespace base
