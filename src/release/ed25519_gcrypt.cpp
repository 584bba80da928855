// libgcrypt on Windows: Debian cross-builds it, and Windows' own CNG has no Ed25519.
#include <gcrypt.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "release/ed25519.h"

namespace release::ed25519 {

namespace {

struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpFree>;

// libgcrypt wants gcry_check_version before other calls and its setup finished before use, so each
// public function here starts with init. call_once lets several threads arrive together. Secure
// memory is switched off, so no locked pool is set aside.
void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

// Each %b takes an int length and then a pointer. The arguments pass through C varargs, where
// nothing converts a size_t, hence the casts in the callers. A failed build gives null.
Sexp build(const char* format, auto... args) {
  gcry_sexp_t s = nullptr;
  if (gcry_sexp_build(&s, nullptr, format, args...) != 0) return nullptr;
  return Sexp(s);
}

Sexp privateKey(const std::array<uint8_t, 32>& raw) {
  return build("(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))", static_cast<int>(raw.size()), raw.data());
}

// Takes the whole message, not a digest: with the eddsa flag the library does the SHA-512 hashing
// itself.
Sexp message(std::string_view msg) {
  return build("(data (flags eddsa) (hash-algo sha512) (value %b))", static_cast<int>(msg.size()), msg.data());
}

// The bytes of one token of s ("r", "s", "q"), right-aligned into out as an unsigned number.
bool tokenBytes(gcry_sexp_t s, const char* token, uint8_t* out, size_t n) {
  Sexp item(gcry_sexp_find_token(s, token, 0));
  if (!item) return false;
  size_t len = 0;
  // Element 0 is the token's name and element 1 its value. data points into item, so it is copied
  // out before item goes.
  const char* data = gcry_sexp_nth_data(item.get(), 1, &len);
  if (!data || len > n) return false;
  // A value of 31 bytes in a field of 32 gets one zero byte in front.
  std::memset(out, 0, n - len);
  std::memcpy(out + (n - len), data, len);
  return true;
}

}  // namespace

bool Verify(const PublicKey& key, std::string_view msg, std::string_view sig) {
  init();
  // Must come before the split below, which reads 32 bytes from the start and 32 from the middle.
  if (sig.size() != 64) return false;
  Sexp pub = build("(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", static_cast<int>(key.size()), key.data());
  Sexp sv = build("(sig-val (eddsa (r %b) (s %b)))", 32, sig.data(), 32, sig.data() + 32);
  Sexp data = message(msg);
  if (!pub || !sv || !data) return false;
  // Zero means a good signature; any error code counts as false.
  return gcry_pk_verify(sv.get(), data.get(), pub.get()) == 0;
}

base::Result<PublicKey> PublicOf(const std::array<uint8_t, 32>& raw) {
  init();
  Sexp key = privateKey(raw);
  if (!key) return base::Error("release: bad private key");
  gcry_ctx_t ctx = nullptr;
  // The curve context is built from the private key, and the library derives the public point from
  // it.
  if (gcry_mpi_ec_new(&ctx, key.get(), nullptr) != 0) return base::Error("release: bad private key");
  std::unique_ptr<gcry_context, decltype(&gcry_ctx_release)> owned(ctx, gcry_ctx_release);
  // The point in its Ed25519 encoding, which is the raw public key.
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
  if (!q) return base::Error("release: cannot read the public key");
  // The final 1 in the call above asks for a copy, so q is released here, apart from ctx.
  std::unique_ptr<gcry_mpi, decltype(&gcry_mpi_release)> ownedQ(q, gcry_mpi_release);
  PublicKey pub{};
  unsigned int bits = 0;
  const void* p = gcry_mpi_get_flag(q, GCRYMPI_FLAG_OPAQUE) ? gcry_mpi_get_opaque(q, &bits) : nullptr;
  // The length is counted in bits, so 32 bytes must show as 256.
  if (!p || bits != 8 * pub.size()) return base::Error("release: cannot read the public key");
  std::memcpy(pub.data(), p, pub.size());
  return pub;
}

base::Result<Signature> Sign(const std::array<uint8_t, 32>& raw, std::string_view msg) {
  init();
  Sexp key = privateKey(raw);
  Sexp data = message(msg);
  if (!key || !data) return base::Error("release: bad private key");
  gcry_sexp_t out = nullptr;
  if (gcry_pk_sign(&out, data.get(), key.get()) != 0) return base::Error("release: signing failed");
  Sexp sig(out);
  Signature s{};
  // r fills the first half and s the second, the split that Verify expects.
  if (!tokenBytes(sig.get(), "r", s.data(), 32) || !tokenBytes(sig.get(), "s", s.data() + 32, 32)) {
    return base::Error("release: signing failed");
  }
  return s;
}

}  // namespace release::ed25519
