// The LSA's logon-process calls: registrations as handles, the one package, and the logon of an
// account by password (checked through PAM) that gives a primary token and the profile record.
#include "platform/lsa.h"

#include <pwd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/kernel_object.h"
#include "core/out_of_memory.h"
#include "logon/pam_check.h"
#include "platform/instance.h"
#include "platform/memory.h"
#include "platform/nls.h"
#include "platform/profile.h"
#include "platform/time.h"
#include "security/account_internal.h"
#include "security/token_internal.h"

namespace platform::logon {
namespace {

// Counted in bytes of the caller's string, before any cut at a NUL.
constexpr USHORT kMaxNameBytes = 127;
constexpr ULONG kStandardPackage = 0;
// The longest user name, domain and password accepted, in UTF-16 units.
constexpr size_t kMaxStringUnits = 256;
// The largest signed 64-bit value, used for the profile times that never come.
constexpr LONGLONG kNever = 0x7FFFFFFFFFFFFFFFLL;

// A registered logon process.
class LogonProcess : public KernelObject {
 public:
  explicit LogonProcess(std::string name) : name_(std::move(name)) {}

 private:
  // Held for the life of the registration; the calls below check only that the handle is a
  // LogonProcess.
  std::string name_;
};

// Leaves the caller's last error as it was: the LSA calls report by status alone.
class KeepLastError {
 public:
  // Declared first in a call, so its destructor runs last and undoes whatever the helpers did to
  // the last error, on early returns too.
  KeepLastError() : saved_(GetLastError()) {}
  ~KeepLastError() { SetLastError(saved_); }

 private:
  DWORD saved_;
};

// Copies a counted string to `out`, or sets `status` and returns false; on success `status` is
// left alone. A zero length is accepted even with a null buffer and gives an empty name. A Length
// of 5 over "abc", a NUL and "x" gives "abc".
bool ReadName(const LSA_STRING* name, std::string* out, NTSTATUS* status) {
  if (!name || (name->Length && !name->Buffer)) {
    *status = STATUS_INVALID_PARAMETER;
    return false;
  }
  if (name->Length > kMaxNameBytes) {
    *status = STATUS_NAME_TOO_LONG;
    return false;
  }
  out->assign(name->Buffer ? name->Buffer : "", name->Length);
  // A counted name may carry its NUL inside the count.
  if (auto nul = out->find('\0'); nul != std::string::npos) out->resize(nul);
  return true;
}

// Lengths are compared first, so a mere prefix does not match. The casts to unsigned char matter
// because toupper is undefined for negative char values.
bool EqualsIgnoringCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The thread's impersonation token decides when there is one; the process token is asked only
// otherwise. The privilege must be enabled in that token, not merely present.
bool HoldsTcbPrivilege() {
  auto token = ThreadImpersonationToken();
  if (!token) token = ProcessToken();
  return token && TokenPrivilegeEnabled(token->Snapshot(), SE_TCB_PRIVILEGE);
}

// Whether string `s` of the authentication block is usable: its characters lie wholly inside the
// block when they start inside it, the length is whole UTF-16 units and within the limit.
bool StringUsable(const UNICODE_STRING& s, const BYTE* block, ULONG block_length) {
  // Length counts bytes, so an odd value would split a unit, and 512 bytes is the most that
  // passes.
  if (s.Length % 2 || s.Length / 2 > kMaxStringUnits) return false;
  // An empty string needs no buffer, so this test has to precede the null check.
  if (!s.Length) return true;
  if (!s.Buffer) return false;
  auto begin = reinterpret_cast<uintptr_t>(s.Buffer);
  auto first = reinterpret_cast<uintptr_t>(block), end = first + block_length;
  // With a block of 100 bytes at address 1000, a string at 1090 with Length 20 would end at 1110,
  // past 1100, and is refused; with Length 10 it ends exactly at 1100 and passes.
  if (begin >= first && begin < end) return begin + s.Length <= end;
  return true;
}

struct AccountFacts {
  uint32_t uid = 0;
  std::string home;
  std::string full_name;
};

// Looks the user up with the re-entrant call and doubles the scratch buffer while it is reported
// too small. The strings in `entry` point into `scratch`, so they are copied into `facts` before
// it goes away.
bool ReadAccount(const char* user, AccountFacts* facts) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> scratch(16384);
  while (getpwnam_r(user, &entry, scratch.data(), scratch.size(), &found) == ERANGE)
    scratch.resize(scratch.size() * 2);
  if (!found) return false;
  facts->uid = static_cast<uint32_t>(entry.pw_uid);
  facts->home = entry.pw_dir ? entry.pw_dir : "";
  std::string gecos = entry.pw_gecos ? entry.pw_gecos : "";
  // The full name is the part of the GECOS field before the first comma: "Ann Lee,Room 4" gives
  // "Ann Lee". Without a comma, find returns npos and substr takes the whole field.
  facts->full_name = gecos.substr(0, gecos.find(','));
  return true;
}

// Converts in two passes, the first only to count units. Empty text returns early because
// MultiByteToWideChar treats a zero length as an error; a failed count also gives an empty string.
std::u16string Wide(const std::string& text) {
  if (text.empty()) return {};
  int units =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (units <= 0) return {};
  std::u16string wide(static_cast<size_t>(units), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
  return wide;
}

// The profile record and its strings in one LocalAlloc block; null when memory runs out.
PMSV1_0_INTERACTIVE_PROFILE BuildProfile(const AccountFacts& facts, ULONG* length) {
  std::string home = DrivePathFromPosix(facts.home);
  // A home of "C:\home\ann" gives the drive "C:"; a path without a drive letter gives an empty
  // drive.
  std::string drive = home.size() >= 2 && home[1] == ':' ? home.substr(0, 2) : "";
  const std::u16string strings[] = {Wide(home), Wide(facts.full_name), Wide(drive),
                                    Wide(ComputerNameSetting())};
  // The four strings and the two empty ones, each with its NUL.
  size_t size = sizeof(MSV1_0_INTERACTIVE_PROFILE) + 2 * sizeof(WCHAR);
  // This sum must cover exactly what the place() calls below write. A string added to the record
  // has to be counted here too, or the copies run past the block.
  for (const auto& s : strings) size += (s.size() + 1) * sizeof(WCHAR);
  // LPTR zeroes the block. The NULs after the strings, and the record fields not set below, rely
  // on that.
  auto* profile = static_cast<PMSV1_0_INTERACTIVE_PROFILE>(LocalAlloc(LPTR, size));
  if (!profile) return nullptr;
  // The characters start right behind the fixed record, so one free of the block releases both.
  auto* next = reinterpret_cast<WCHAR*>(profile + 1);
  // Copies one string to the free place and points the field at it. Length leaves the NUL out and
  // MaximumLength includes it: "C:" gives 4 and 6, and `next` moves on by 3 units.
  auto place = [&](UNICODE_STRING* field, const std::u16string& s) {
    std::memcpy(next, s.data(), s.size() * sizeof(WCHAR));
    field->Length = static_cast<USHORT>(s.size() * sizeof(WCHAR));
    field->MaximumLength = static_cast<USHORT>(field->Length + sizeof(WCHAR));
    field->Buffer = next;
    next += s.size() + 1;
  };
  profile->MessageType = MsV1_0InteractiveProfile;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // FILETIME holds the time in two 32-bit halves; the high half is widened before the shift so
  // that its bits are not lost.
  profile->LogonTime.QuadPart =
      static_cast<LONGLONG>((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  profile->LogoffTime.QuadPart = kNever;
  profile->KickOffTime.QuadPart = kNever;
  profile->PasswordMustChange.QuadPart = kNever;
  place(&profile->HomeDirectory, strings[0]);
  place(&profile->FullName, strings[1]);
  place(&profile->HomeDirectoryDrive, strings[2]);
  place(&profile->LogonServer, strings[3]);
  // The empty strings still point at their (empty) place, so a reader may take them as text.
  place(&profile->LogonScript, {});
  place(&profile->ProfilePath, {});
  *length = static_cast<ULONG>(size);
  return profile;
}

// Validates the request, checks the password, then builds the token and the profile. Apart from
// *sub_status, the outputs are written only once everything that can fail the logon has succeeded,
// so a failing call hands the caller nothing to free or close.
NTSTATUS LogonUser(HANDLE handle, SECURITY_LOGON_TYPE type, ULONG package, PVOID authentication,
                   ULONG authentication_length, PTOKEN_GROUPS local_groups, PTOKEN_SOURCE source,
                   PVOID* profile_out, PULONG profile_length, PLUID logon_id, PHANDLE token_out,
                   PQUOTA_LIMITS quotas, PNTSTATUS sub_status) {
  if (!LookupHandleAs<LogonProcess>(handle)) return STATUS_INVALID_HANDLE;
  // These pointers are checked together before the first write through one of them, the reset of
  // *sub_status.
  if (!authentication || !source || !profile_out || !profile_length || !logon_id || !token_out ||
      !quotas || !sub_status)
    return STATUS_INVALID_PARAMETER;
  *sub_status = STATUS_SUCCESS;
  if (type < Interactive || type > Service) return STATUS_INVALID_LOGON_TYPE;
  if (package != kStandardPackage) return STATUS_NO_SUCH_PACKAGE;
  // A group list with a zero count is accepted like a null one; extra groups are refused rather
  // than dropped.
  if (local_groups && local_groups->GroupCount) return STATUS_NOT_SUPPORTED;
  // The size is checked before the block is read as a logon record, since even MessageType might
  // otherwise lie beyond its end.
  if (authentication_length < sizeof(MSV1_0_INTERACTIVE_LOGON)) return STATUS_INVALID_PARAMETER;
  const auto* logon = static_cast<const MSV1_0_INTERACTIVE_LOGON*>(authentication);
  const auto* block = static_cast<const BYTE*>(authentication);
  if (logon->MessageType != MsV1_0InteractiveLogon) return STATUS_INVALID_PARAMETER;
  for (const UNICODE_STRING* s : {&logon->LogonDomainName, &logon->UserName, &logon->Password})
    if (!StringUsable(*s, block, authentication_length)) return STATUS_INVALID_PARAMETER;

  // A UTF-16 unit needs at most 3 bytes of UTF-8, and a surrogate pair takes 4 for its two units.
  // The longest string accepted, 256 units, therefore fits in 768 bytes plus the NUL, 769 in all.
  constexpr size_t kUtf8Capacity = kMaxStringUnits * 3 + 1;
  char domain[kUtf8Capacity], user[kUtf8Capacity];
  // Besides malformed UTF-16, the conversion refuses an embedded NUL, so the C strings used from
  // here on are never cut short. The user name must not be empty.
  if (!Utf16ToUtf8(logon->LogonDomainName.Buffer, logon->LogonDomainName.Length / 2, domain,
                   sizeof domain) ||
      !Utf16ToUtf8(logon->UserName.Buffer, logon->UserName.Length / 2, user, sizeof user) || !*user)
    return STATUS_INVALID_PARAMETER;
  // A domain of "." stands for this computer; otherwise it has to be one of the local system's
  // names.
  if (std::strcmp(domain, ".") != 0 && !IsLocalSystemName(domain)) return STATUS_NO_SUCH_DOMAIN;

  NTSTATUS status;
  {
    // The inner block ends the password's life right after the check: its destructor wipes the
    // bytes before the account lookup and the token work begin, and on the early return as well.
    SecretBuffer password(kUtf8Capacity);
    if (!Utf16ToUtf8(logon->Password.Buffer, logon->Password.Length / 2, password.data(),
                     password.capacity()))
      return STATUS_INVALID_PARAMETER;
    status = CheckPassword(PamServiceSetting(), user, password.data(), sub_status);
  }
  AccountFacts facts;
  // Looked up even after a refused password, because the result refines the sub-status of that
  // failure.
  bool known = ReadAccount(user, &facts);
  // The system's stacks often hide an unknown user behind a plain refusal; the sub-status tells.
  if (status == STATUS_LOGON_FAILURE && !known) *sub_status = STATUS_NO_SUCH_USER;
  if (status != STATUS_SUCCESS) return status;
  // PAM can accept a user for whom getpwnam_r finds no entry; without a uid no token can be made,
  // so the logon fails.
  if (!known) {
    *sub_status = STATUS_NO_SUCH_USER;
    return STATUS_LOGON_FAILURE;
  }
  HANDLE token = CreateTokenForUnixAccount(facts.uid);
  // The last error is read at once, before another call can change it.
  if (!token) return GetLastError() == ERROR_NO_SUCH_USER ? STATUS_LOGON_FAILURE : STATUS_NO_MEMORY;
  auto object = LookupToken(token);
  // Stamps the caller's source into the token and takes a copy of the resulting data in the same
  // step. The copy supplies the SID and the logon id below.
  TokenData data = object->Modify([&](TokenData& t) {
    t.source = *source;
    return t;
  });
  ULONG length = 0;
  PMSV1_0_INTERACTIVE_PROFILE profile = BuildProfile(facts, &length);
  if (!profile) {
    // The token is not yet in the caller's hands, so it has to be closed here.
    CloseHandle(token);
    return STATUS_NO_MEMORY;
  }
  // The profile-list entry is a convenience for later readers; a logon does not fail for it.
  EnsureUserProfile(data.user.data(), nullptr);
  *profile_out = profile;
  *profile_length = length;
  *logon_id = data.authentication_id;
  *token_out = token;
  // No quotas are set for the account, so the caller gets a zeroed record instead of its own old
  // bytes.
  std::memset(quotas, 0, sizeof *quotas);
  return STATUS_SUCCESS;
}

}  // namespace
}  // namespace platform::logon

using namespace platform::logon;

// Needs the TCB privilege, which is tested after the arguments, so a bad name is reported as such
// even to a caller without it. The handle made here is what the lookup, logon and deregister calls
// ask for.
NTSTATUS LsaRegisterLogonProcess(PLSA_STRING name, PHANDLE handle, PLSA_OPERATIONAL_MODE mode) {
  KeepLastError keep;
  std::string text;
  NTSTATUS status = STATUS_SUCCESS;
  if (!handle) return STATUS_INVALID_PARAMETER;
  if (!ReadName(name, &text, &status)) return status;
  if (!HoldsTcbPrivilege()) return STATUS_PRIVILEGE_NOT_HELD;
  // An allocation failure in the lambda comes back as a null handle instead of an exception.
  HANDLE made = platform::OrOutOfMemory<HANDLE>(nullptr, [&] {
    return platform::InsertHandle(std::make_shared<LogonProcess>(std::move(text)));
  });
  if (!made) return STATUS_NO_MEMORY;
  *handle = made;
  // The mode is optional and reported as 0.
  if (mode) *mode = 0;
  return STATUS_SUCCESS;
}

// Checks the handle before the other arguments. The one name known, compared without regard to
// case, gives the id that LogonUser later requires as its package.
NTSTATUS LsaLookupAuthenticationPackage(HANDLE handle, PLSA_STRING package, PULONG id) {
  KeepLastError keep;
  if (!platform::LookupHandleAs<LogonProcess>(handle)) return STATUS_INVALID_HANDLE;
  if (!id) return STATUS_INVALID_PARAMETER;
  std::string text;
  NTSTATUS status = STATUS_SUCCESS;
  if (!ReadName(package, &text, &status)) return status;
  if (!EqualsIgnoringCase(text, MSV1_0_PACKAGE_NAME)) return STATUS_NO_SUCH_PACKAGE;
  *id = kStandardPackage;
  return STATUS_SUCCESS;
}

// Wraps LogonUser, restoring the last error and turning exceptions for lack of memory into a
// status. The second argument is not used.
NTSTATUS LsaLogonUser(HANDLE handle, PLSA_STRING, SECURITY_LOGON_TYPE type, ULONG package,
                      PVOID authentication, ULONG authentication_length, PTOKEN_GROUPS local_groups,
                      PTOKEN_SOURCE source, PVOID* profile, PULONG profile_length, PLUID logon_id,
                      PHANDLE token, PQUOTA_LIMITS quotas, PNTSTATUS sub_status) {
  KeepLastError keep;
  try {
    return LogonUser(handle, type, package, authentication, authentication_length, local_groups,
                     source, profile, profile_length, logon_id, token, quotas, sub_status);
  } catch (const std::bad_alloc&) {
    // Strings and vectors on the way may throw; callers of this interface expect a status.
    return STATUS_NO_MEMORY;
  }
}

// Frees the profile record of a logon. Its strings lie in the same LocalAlloc block, so their
// Buffer pointers die with it and must not be freed separately.
NTSTATUS LsaFreeReturnBuffer(PVOID buffer) {
  if (!buffer) return STATUS_INVALID_PARAMETER;
  LocalFree(buffer);
  return STATUS_SUCCESS;
}

NTSTATUS LsaDeregisterLogonProcess(HANDLE handle) {
  KeepLastError keep;
  // The lookup by type keeps this call from closing a handle to some other kind of object.
  if (!platform::LookupHandleAs<LogonProcess>(handle)) return STATUS_INVALID_HANDLE;
  CloseHandle(handle);
  return STATUS_SUCCESS;
}
