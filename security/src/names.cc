// Names and text forms: the calling user's qualified name, server names from names and UNC paths,
// SIDs as text, and the characters allowed in the names of new objects.
#include <cstring>
#include <string>
#include <vector>

#include "ace_util.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/nls.h"
#include "platform/system.h"
#include "platform/token.h"
#include "security/sd_helpers.h"

namespace security {
namespace {

using detail::Fail;

// Writes the empty string where the caller's buffer has room for it, and reports size 1.
void SetEmpty(LPSTR buffer, LPDWORD size) {
  // The old *size is the buffer's capacity, so it is read before 1 overwrites it. A null buffer is
  // accepted, but size must not be null, which the callers check first.
  if (buffer && *size >= 1) buffer[0] = '\0';
  *size = 1;
}

BOOL FailEmpty(LPSTR buffer, LPDWORD size, DWORD error) {
  SetEmpty(buffer, size);
  return Fail(error);
}

// Whether the text behind a leading "\\" is this computer's name. When the name cannot be read
// the answer is no, and the caller's result stands.
bool NamesThisComputer(const char* server) {
  // MAX_COMPUTERNAME_LENGTH leaves out the terminating null, hence the extra byte.
  char computer[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD length = sizeof computer;
  if (!GetComputerNameA(computer, &length)) return false;
  return lstrcmpiA(server, computer) == 0;
}

}  // namespace

// Once the name is known, *size becomes its length with the terminating null, whether or not it
// fits, so a call with a null buffer fails but tells the caller how much room to bring. Failures
// before that leave *size alone.
BOOL GetCurrentUserQualifiedName(LPSTR buffer, LPDWORD size) {
  if (!size) return Fail(ERROR_INVALID_PARAMETER);
  HANDLE token = nullptr;
  BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token);
  // An impersonated user may lack access to the thread's own token. TRUE has the access check made
  // against the process instead.
  if (!opened && GetLastError() == ERROR_ACCESS_DENIED)
    opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  // No token means that the thread is not impersonating, so the process token names the user.
  // Other errors end the call.
  if (!opened && GetLastError() == ERROR_NO_TOKEN)
    opened = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  if (!opened) return FALSE;

  // Aligned because the bytes are read as a TOKEN_USER, which holds a pointer. sid points into
  // this array and is used until the end of the function.
  alignas(8) BYTE user[2048];
  DWORD returned = 0;
  char name[1024], domain[1024];
  DWORD name_length = sizeof name, domain_length = sizeof domain;
  SID_NAME_USE use = SidTypeUnknown;
  BOOL ok = GetTokenInformation(token, TokenUser, user, sizeof user, &returned);
  PSID sid = ok ? reinterpret_cast<TOKEN_USER*>(user)->User.Sid : nullptr;
  ok = ok && LookupAccountSidA(nullptr, sid, name, &name_length, domain, &domain_length, &use);
  // Saved before CloseHandle, which may change the last error.
  DWORD error = GetLastError();
  CloseHandle(token);
  if (!ok) return Fail(error);

  // The backslash stays when the domain is left out: "bob" becomes "\bob", and needed is 5.
  std::string domain_text = detail::ShowsWithoutDomain(sid, use, domain) ? "" : domain;
  std::string qualified = domain_text + "\\" + name;
  DWORD needed = static_cast<DWORD>(qualified.size() + 1);
  DWORD given = *size;
  *size = needed;
  if (!buffer || needed > given) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(buffer, qualified.c_str(), needed);
  return TRUE;
}

// "HOST" becomes "\\HOST" and needs 7 bytes with the null. An empty result with size 1 stands for
// this computer, as it does for a null or empty name.
BOOL NormalizeServerName(LPCSTR name, LPSTR buffer, LPDWORD size) {
  if (!size) return Fail(ERROR_INVALID_PARAMETER);
  if (!name || !*name) {
    SetEmpty(buffer, size);
    return TRUE;
  }
  if (name[0] == '@') return FailEmpty(buffer, size, ERROR_INVALID_NAME);
  bool unc = name[0] == '\\' && name[1] == '\\';
  std::string result = unc ? std::string(name) : std::string("\\\\") + name;
  DWORD needed = static_cast<DWORD>(result.size() + 1);
  // The full form must fit even when the name turns out to be this computer's and is emptied
  // below. On failure *size comes back as 1, not as the length needed.
  if (!buffer || *size < needed) return FailEmpty(buffer, size, ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(buffer, result.c_str(), needed);
  *size = needed;
  if (NamesThisComputer(buffer + 2)) SetEmpty(buffer, size);
  return TRUE;
}

// Cuts "\\HOST\queue" down to "\\HOST", 6 characters and the null. A path without the leading "\\"
// succeeds with the empty string, meaning no other server, unless it holds an '@'.
BOOL GetServerFromPath(LPCSTR path, LPSTR buffer, LPDWORD size) {
  if (!size) return Fail(ERROR_INVALID_PARAMETER);
  if (!path) return FailEmpty(buffer, size, ERROR_INVALID_PARAMETER);
  if (path[0] == '\\' && path[1] == '\\') {
    // CharNextA steps over whole characters, so a trail byte that equals a backslash does not end
    // the server name.
    const char* end = path + 2;
    while (*end && *end != '\\') end = CharNextA(end);
    // A server name with nothing after it, such as "\\HOST", is not a path.
    if (!*end) return FailEmpty(buffer, size, ERROR_INVALID_NAME);
    DWORD length = static_cast<DWORD>(end - path);
    if (!buffer || *size < length + 1) return FailEmpty(buffer, size, ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(buffer, path, length);
    buffer[length] = '\0';
    if (NamesThisComputer(buffer + 2)) SetEmpty(buffer, size);
    return TRUE;
  }
  for (const char* p = path; *p; p = CharNextA(p))
    if (*p == '@') return FailEmpty(buffer, size, ERROR_INVALID_NAME);
  SetEmpty(buffer, size);
  return TRUE;
}

// Reads the SID's bytes directly: revision, count of subauthorities, six bytes of authority, then
// four bytes for each subauthority. The SID must be well formed, since the count alone decides how
// far the loop reads.
BOOL SidToText(PSID sid, LPSTR buffer, LPDWORD size) {
  if (!sid || !size) return Fail(ERROR_INVALID_PARAMETER);
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  std::string text = "S-" + std::to_string(bytes[0]) + "-";
  const BYTE* authority = bytes + 2;
  // The authority is stored high byte first, so a value below 256 has zeros in the first five
  // bytes.
  bool small = authority[0] == 0 && authority[1] == 0 && authority[2] == 0 && authority[3] == 0 &&
               authority[4] == 0;
  BYTE value = authority[5];
  // The NT authorities and this platform's Unix authority (S-1-22-1-<uid>, S-1-22-2-<gid>).
  if (small && (value <= 3 || value == 5 || value == 22))
    text += std::to_string(value);
  else
    text += "UnknownAuthority!";
  for (BYTE i = 0; i < bytes[1]; ++i) {
    DWORD sub;
    // Copied in the machine's byte order without relying on alignment: on a little-endian machine
    // the bytes 20 02 00 00 give 544.
    std::memcpy(&sub, bytes + 8 + 4 * i, sizeof sub);
    text += "-" + std::to_string(sub);
  }
  DWORD needed = static_cast<DWORD>(text.size() + 1);
  DWORD given = *size;
  *size = needed;
  if (!buffer || given < needed) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(buffer, text.c_str(), needed);
  return TRUE;
}

// '-' and '/' are refused only as the first character: "a-b" can pass, "-a" cannot.
BOOL IsValidObjectName(LPCSTR name) {
  if (!name || !*name || name[0] == '-' || name[0] == '/') return FALSE;
  int length = static_cast<int>(std::strlen(name));
  // One entry per byte is enough, as a text never has more characters than bytes.
  std::vector<WORD> types(static_cast<size_t>(length));
  if (!GetStringTypeA(GetUserDefaultLangID(), CT_CTYPE1, name, length, types.data())) return FALSE;
  constexpr WORD kAccepted = C1_UPPER | C1_LOWER | C1_DIGIT | C1_PUNCT | C1_XDIGIT | C1_ALPHA;
  for (const char* p = name; *p; p = CharNextA(p)) {
    WORD type = types[static_cast<size_t>(p - name)];
    if ((type & C1_PUNCT) && std::strchr("@\\()=,", *p)) return FALSE;
    // Refuses characters of no accepted class, such as spaces and control characters.
    if (!(type & kAccepted)) return FALSE;
  }
  return TRUE;
}

}  // namespace security
