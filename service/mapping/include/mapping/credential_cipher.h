// CredentialCipher: the block cipher that protects stored passwords. A three-round Feistel network
// on a 32-byte block of two 16-byte halves whose round function is one MD5 compression (RFC 1321)
// of the MD5 initial state over a 16-byte half followed by a 48-byte half of the 96-byte key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace mapping {

inline constexpr size_t kCredentialKeySize = 96;
inline constexpr size_t kCredentialBlockSize = 32;

using CredentialKey = std::array<uint8_t, kCredentialKeySize>;
using CredentialBlock = std::array<uint8_t, kCredentialBlockSize>;

// The round function: the four state words after one compression of X (16 bytes) and K (48
// bytes), little-endian.
std::array<uint8_t, 16> CredentialRound(const uint8_t* x, const uint8_t* k);

// Enciphers `in` into `out` with `key` (K1 its bytes 0..47, K2 48..95). `in` and `out` may be the
// same block.
void EncipherCredential(const CredentialKey& key, const uint8_t* in, uint8_t* out);
// The inverse of EncipherCredential.
void DecipherCredential(const CredentialKey& key, const uint8_t* in, uint8_t* out);

// Clears a block of secret bytes in a way the compiler keeps.
void ClearSecret(void* data, size_t size);

}  // namespace mapping
