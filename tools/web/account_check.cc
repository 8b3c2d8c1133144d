// The superuser test, through the process's token.
#include "account_check.h"

#include <vector>

#include "platform/handle.h"
#include "platform/security.h"
#include "platform/token.h"

namespace qweb {

// Reads the user SID from the process's token, asking first for its size and then for the data,
// and compares it with a freshly built local system SID. A failed call that leaves the question
// open answers true.
bool RunsAsSuperuser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return true;
  DWORD needed = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  // One byte at least, so that data() is a real buffer even when no size came back.
  std::vector<BYTE> buffer(needed ? needed : 1);
  bool read = GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed);
  CloseHandle(token);
  if (!read) return true;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system))
    return true;
  bool is_system = EqualSid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, system);
  FreeSid(system);
  return is_system;
}

}  // namespace qweb
