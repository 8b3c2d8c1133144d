// The SIDs of other computers' accounts, as they reach this one through a remote pipe.
#include <cctype>

#include "security/account_internal.h"

namespace platform {

// Upper-cases each byte before mixing it in, so "host" and "HOST" give the same pair. Both halves
// become sub-authorities in NetworkAccountSid, so a change to the mixing changes the SIDs it
// builds.
void HostNameHashes(const std::string& host, DWORD* low, DWORD* high) {
  unsigned long long hash = 1469598103934665603ull;
  for (unsigned char c : host) {
    hash ^= static_cast<unsigned char>(std::toupper(c));
    hash *= 1099511628211ull;
  }
  *low = static_cast<DWORD>(hash);
  *high = static_cast<DWORD>(hash >> 32);
}

std::vector<BYTE> NetworkAccountSid(const std::string& host, uint32_t uid) {
  DWORD low = 0, high = 0;
  HostNameHashes(host, &low, &high);
  return MakeSid(5, {21, low, high, kNetworkAccountMark, uid});
}

// Reads up to 28 bytes (8 plus five 4-byte sub-authorities) with no length to check against. The
// outputs are written only after every test has passed.
bool ParseNetworkAccountSid(const BYTE* sid, DWORD* hash_low, DWORD* hash_high, uint32_t* uid) {
  const BYTE nt_authority[6] = {0, 0, 0, 0, 0, 5};
  if (!sid || sid[0] != 1 || sid[1] != 5) return false;
  for (int i = 0; i < 6; ++i)
    if (sid[2 + i] != nt_authority[i]) return false;
  if (Load32(sid + 8) != 21 || Load32(sid + 20) != kNetworkAccountMark) return false;
  *hash_low = Load32(sid + 12);
  *hash_high = Load32(sid + 16);
  *uid = Load32(sid + 24);
  return true;
}

}  // namespace platform
