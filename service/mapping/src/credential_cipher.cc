// The credential cipher over libmd's MD5 compression function.
#include "mapping/credential_cipher.h"

#include <md5.h>
#include <string.h>

#include <cstring>

#include "platform/error.h"

namespace mapping {
namespace {

// Enciphers and deciphers a 32-byte password block with a three-round Feistel network on 16-byte
// halves. CredentialRound is the round function; the rounds use the key's first 48 bytes, its next
// 48, then the first 48 again. That order reads the same backwards, so DecipherCredential undoes
// the rounds with the same calls. The result is not checked: a wrong key yields other bytes, not
// an error.
constexpr size_t kHalf = 16;

void Xor(uint8_t* into, const uint8_t* a, const std::array<uint8_t, kHalf>& b) {
  for (size_t i = 0; i < kHalf; ++i) into[i] = static_cast<uint8_t>(a[i] ^ b[i]);
}

}  // namespace

// One bare MD5 compression of x (16 bytes) and k (48 bytes), without MD5's padding or length.
std::array<uint8_t, 16> CredentialRound(const uint8_t* x, const uint8_t* k) {
  uint32_t state[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  uint8_t block[MD5_BLOCK_LENGTH];
  std::memcpy(block, x, kHalf);
  std::memcpy(block + kHalf, k, MD5_BLOCK_LENGTH - kHalf);
  MD5Transform(state, block);
  ClearSecret(block, sizeof block);
  std::array<uint8_t, kHalf> out{};
  for (size_t w = 0; w < 4; ++w)
    for (size_t b = 0; b < 4; ++b) out[w * 4 + b] = static_cast<uint8_t>(state[w] >> (8 * b));
  ClearSecret(state, sizeof state);
  return out;
}

void EncipherCredential(const CredentialKey& key, const uint8_t* in, uint8_t* out) {
  const uint8_t* k1 = key.data();
  const uint8_t* k2 = key.data() + 48;
  uint8_t a[kHalf], b[kHalf], l[kHalf], r[kHalf];
  // Both halves are copied before out is written, so in and out may be the same buffer.
  std::memcpy(a, in, kHalf);
  std::memcpy(b, in + kHalf, kHalf);
  Xor(l, b, CredentialRound(a, k1));
  Xor(r, a, CredentialRound(l, k2));
  Xor(out, l, CredentialRound(r, k1));
  std::memcpy(out + kHalf, r, kHalf);
  ClearSecret(a, kHalf);
  ClearSecret(b, kHalf);
  ClearSecret(l, kHalf);
  ClearSecret(r, kHalf);
}

void DecipherCredential(const CredentialKey& key, const uint8_t* in, uint8_t* out) {
  const uint8_t* k1 = key.data();
  const uint8_t* k2 = key.data() + 48;
  uint8_t c[kHalf], d[kHalf], l[kHalf], a[kHalf];
  std::memcpy(c, in, kHalf);
  std::memcpy(d, in + kHalf, kHalf);
  Xor(l, c, CredentialRound(d, k1));
  Xor(a, d, CredentialRound(l, k2));
  std::memcpy(out, a, kHalf);
  Xor(out + kHalf, l, CredentialRound(a, k1));
  ClearSecret(c, kHalf);
  ClearSecret(d, kHalf);
  ClearSecret(l, kHalf);
  ClearSecret(a, kHalf);
}

// explicit_bzero is not optimised away, as a memset of a dying buffer may be.
void ClearSecret(void* data, size_t size) { explicit_bzero(data, size); }

}  // namespace mapping
