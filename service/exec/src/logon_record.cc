// Logging an account on through the service's LSA connection: the authentication buffer (wiped
// before it is released), the record with the profile strings copied out of the package's profile
// by their fields, the impersonation of a record's account, and the record's release.
#include "exec/logon_record.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/event_report.h"
#include "host/status_text.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/memory.h"
#include "platform/nls.h"
#include "platform/token.h"

namespace exec {
namespace {

// Turns an account's name, domain and password into a LogonRecord holding a primary token and
// copies of five profile strings, and serves a job's run from that record. LogonJobOwner widens
// the ANSI strings and passes them to LogonThroughLsa, which packs them into one block for
// LsaLogonUser and fills the record. ImpersonateLogon derives an impersonation token from the
// primary one on first use and keeps it in the record for later calls. ProfileOf lends views into
// the record's strings, so they must not outlive FreeLogonRecord, while LogonSidOf and UserSidOf
// return copies.
constexpr int kMaxLogonChars = 256;  // characters of each string LogonJobOwner converts

// Null counts as length 0, so LogonThroughLsa takes a null domain or password as an empty one.
size_t WideLength(const WCHAR* text) {
  size_t length = 0;
  if (text)
    while (text[length]) ++length;
  return length;
}

// Overwrites memory so that the compiler keeps the stores.
void Wipe(void* data, size_t size) {
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) bytes[i] = 0;
}

// Wipes maximum_length bytes, terminator included, and resets the field so that a second call
// finds no buffer to free.
void FreeText(CountedText* text) {
  if (text->buffer) {
    Wipe(text->buffer, text->maximum_length);
    delete[] text->buffer;
  }
  *text = CountedText{};
}

// A copy of a profile string; an empty string when it is empty or memory runs out.
CountedText CopyText(const UNICODE_STRING& source) {
  CountedText copy;
  if (source.Length == 0 || !source.Buffer) return copy;
  // Length counts bytes and the source need not end in a NUL, so one is added: 10 bytes give 5
  // units, a 6-unit buffer, length 10 and maximum_length 12.
  size_t units = source.Length / sizeof(WCHAR);
  auto* buffer = new (std::nothrow) WCHAR[units + 1];
  if (!buffer) return copy;
  std::memcpy(buffer, source.Buffer, units * sizeof(WCHAR));
  buffer[units] = 0;
  copy.length = static_cast<USHORT>(units * sizeof(WCHAR));
  copy.maximum_length = static_cast<USHORT>(copy.length + sizeof(WCHAR));
  copy.buffer = buffer;
  return copy;
}

// The view borrows the text's buffer and owns nothing. A text without a buffer gets the shared
// empty string, so Buffer is never null; nobody may write through it.
UNICODE_STRING ViewOf(const CountedText& text) {
  static WCHAR empty[1] = {0};
  UNICODE_STRING view;
  view.Length = text.length;
  view.MaximumLength = static_cast<USHORT>(text.length + sizeof(WCHAR));
  view.Buffer = text.buffer ? text.buffer : empty;
  return view;
}

// Converts at most kMaxLogonChars characters of `text` from the ANSI page.
std::vector<WCHAR> WideOf(const char* text) {
  // The extra zero unit keeps the result terminated even when all 256 units are filled.
  std::vector<WCHAR> wide(kMaxLogonChars + 1, 0);
  if (text && *text) {
    int length = static_cast<int>(std::strlen(text));
    int units = MultiByteToWideChar(CP_ACP, 0, text, length, wide.data(), kMaxLogonChars);
    if (units <= 0) {
      // A text longer than the buffer is cut at the buffer's size, as the logon takes it.
      int need = MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0);
      if (need > 0) {
        // Converts the whole text and keeps its first 256 units, so a 300-unit text loses its last
        // 44. The temporary may hold a password and is wiped too.
        std::vector<WCHAR> all(static_cast<size_t>(need));
        MultiByteToWideChar(CP_ACP, 0, text, length, all.data(), need);
        std::memcpy(wide.data(), all.data(), sizeof(WCHAR) * kMaxLogonChars);
        Wipe(all.data(), all.size() * sizeof(WCHAR));
      }
    }
  }
  wide[kMaxLogonChars] = 0;
  return wide;
}

// The SID of the first group of the token whose attributes include `flags` (all of them), or of
// its user when `flags` is 0.
std::string TokenSid(HANDLE token, DWORD flags) {
  if (!token) return {};
  TOKEN_INFORMATION_CLASS kind = flags ? TokenGroups : TokenUser;
  DWORD size = 0;
  // The call without a buffer only asks for the size; a size still 0 means the token could not be
  // queried.
  GetTokenInformation(token, kind, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token, kind, buffer.data(), size, &size)) return {};
  if (!flags) {
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    // The SID lies inside `buffer`, which goes at return, so its raw bytes are copied. They may
    // contain zeros, hence the explicit length.
    return std::string(static_cast<const char*>(sid), GetLengthSid(sid));
  }
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    SID_AND_ATTRIBUTES entry;
    std::memcpy(&entry, &groups->Groups[i], sizeof entry);
    // All bits must match: SE_GROUP_LOGON_ID is 0xC0000000, two bits, and a plain non-zero test
    // would accept a group that has just one of them.
    if ((entry.Attributes & flags) == flags)
      return std::string(static_cast<const char*>(entry.Sid), GetLengthSid(entry.Sid));
  }
  return {};
}

}  // namespace

// On success the caller owns *record and releases it with FreeLogonRecord. On failure *record is
// null and the result is a Win32 code.
DWORD LogonThroughLsa(LsaConnection* connection, DWORD logon_type, const WCHAR* user,
                      const WCHAR* password, const WCHAR* extra, const WCHAR* domain,
                      LogonRecord** record) {
  *record = nullptr;
  if (!connection) return ERROR_NOT_READY;
  if (connection->package_kind != kPackageStandard) {
    (void)extra;  // only the outside package takes an extra credential
    return Win32FromStatus(STATUS_UNSUCCESSFUL);
  }
  if (logon_type != Interactive && logon_type != Batch && logon_type != Service)
    return Win32FromStatus(STATUS_INVALID_LOGON_TYPE);
  size_t user_units = WideLength(user), domain_units = WideLength(domain),
         password_units = WideLength(password);
  // Only the user name is required; an empty domain or password still gets an area holding just
  // its NUL.
  if (user_units == 0) return Win32FromStatus(STATUS_UNSUCCESSFUL);
  auto made = std::unique_ptr<LogonRecord>(new (std::nothrow) LogonRecord);
  if (!made) return Win32FromStatus(kStatusNoRecordMemory);

  // The strings follow the header, each in an area of its maximum length (a wide NUL at its end).
  size_t areas = (user_units + domain_units + password_units + 3) * sizeof(WCHAR);
  // The 3 extra units are one NUL per string: lengths 5, 3 and 8 need 19 units, 38 bytes after the
  // header.
  size_t size = sizeof(MSV1_0_INTERACTIVE_LOGON) + areas;
  auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, size));
  if (!block) return Win32FromStatus(kStatusNoRecordMemory);
  auto* logon = reinterpret_cast<MSV1_0_INTERACTIVE_LOGON*>(block);
  logon->MessageType = MsV1_0InteractiveLogon;
  auto* next = reinterpret_cast<WCHAR*>(block + sizeof(MSV1_0_INTERACTIVE_LOGON));
  // Length leaves out the NUL and MaximumLength includes it. A 5-unit name gets 10 and 12, and
  // `next` moves 6 units; the skipped unit is already zero from LMEM_ZEROINIT.
  auto place = [&next](UNICODE_STRING* field, const WCHAR* text, size_t units) {
    if (units) std::memcpy(next, text, units * sizeof(WCHAR));
    field->Length = static_cast<USHORT>(units * sizeof(WCHAR));
    field->MaximumLength = static_cast<USHORT>(field->Length + sizeof(WCHAR));
    field->Buffer = next;
    next += units + 1;
  };
  place(&logon->UserName, user, user_units);
  place(&logon->LogonDomainName, domain, domain_units);
  place(&logon->Password, password, password_units);

  LSA_STRING origin;
  origin.Buffer = const_cast<char*>("Unspecified");
  // 11 letters, and 12 with the NUL.
  origin.Length = 11;
  origin.MaximumLength = 12;
  PVOID profile = nullptr;
  ULONG profile_length = 0;
  LUID logon_id{};
  HANDLE token = nullptr;
  QUOTA_LIMITS quotas{};
  NTSTATUS sub_status = 0;
  TOKEN_SOURCE source = connection->source;
  NTSTATUS status =
      LsaLogonUser(connection->port, &origin, static_cast<SECURITY_LOGON_TYPE>(logon_type),
                   connection->package_id, block, static_cast<ULONG>(size), nullptr, &source,
                   &profile, &profile_length, &logon_id, &token, &quotas, &sub_status);
  // The block holds the password in clear, so it is wiped before the status is examined, on
  // success and failure alike.
  Wipe(block, size);
  LocalFree(block);
  if (status < 0) {
    if (token) CloseHandle(token);
    if (profile) LsaFreeReturnBuffer(profile);
    return Win32FromStatus(status);
  }
  made->primary_token = token;
  // The strings lie in the buffer the LSA allocated and must be copied before LsaFreeReturnBuffer.
  // A missing or short profile leaves them unset and the logon still succeeds.
  if (profile && profile_length >= sizeof(MSV1_0_INTERACTIVE_PROFILE)) {
    const auto* fields = static_cast<const MSV1_0_INTERACTIVE_PROFILE*>(profile);
    made->logon_script = CopyText(fields->LogonScript);
    made->home_directory = CopyText(fields->HomeDirectory);
    made->full_name = CopyText(fields->FullName);
    made->profile_path = CopyText(fields->ProfilePath);
    made->home_directory_drive = CopyText(fields->HomeDirectoryDrive);
  }
  if (profile) LsaFreeReturnBuffer(profile);
  *record = made.release();
  return ERROR_SUCCESS;
}

DWORD LogonJobOwner(const char* domain, const char* user, const char* password, DWORD logon_type,
                    LogonRecord** record) {
  *record = nullptr;
  std::vector<WCHAR> wide_domain = WideOf(domain), wide_user = WideOf(user),
                     wide_password = WideOf(password);
  // Without a published service connection this gives ERROR_NOT_READY.
  DWORD error = LogonThroughLsa(ServiceLsaConnection(), logon_type, wide_user.data(),
                                wide_password.data(), nullptr, wide_domain.data(), record);
  Wipe(wide_password.data(), wide_password.size() * sizeof(WCHAR));
  if (error != ERROR_SUCCESS) {
    StatusText status;
    status.SetError(error);
    status.Report(kDebugJobSteps, EVENTLOG_INFORMATION_TYPE, kEventUserLogonFailed, nullptr, 0,
                  {user ? user : ""});
  }
  return error;
}

// Puts the record's account on the calling thread and returns an NTSTATUS, not a Win32 code. A
// record with neither token gives kStatusNoToken.
LONG ImpersonateLogon(LogonRecord* record) {
  if (!record) return kStatusNoToken;
  if (!record->impersonation_token) {
    if (!record->primary_token) return kStatusNoToken;
    HANDLE copy = nullptr;
    // A thread can only take an impersonation token, so the primary one is duplicated. TOKEN_QUERY
    // lets TokenSid read the copy as well.
    if (!DuplicateTokenEx(record->primary_token, TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr,
                          SecurityImpersonation, TokenImpersonation, &copy))
      return STATUS_NO_MEMORY;
    record->impersonation_token = copy;
  }
  if (!SetThreadToken(nullptr, record->impersonation_token))
    return GetLastError() == ERROR_PRIVILEGE_NOT_HELD ? STATUS_PRIVILEGE_NOT_HELD
                                                      : STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

// Acts on the calling thread, so it must run on the thread that called ImpersonateLogon. The
// record keeps its token for the next time.
LONG StopImpersonation() { return RevertToSelf() ? STATUS_SUCCESS : STATUS_ACCESS_DENIED; }

void FreeLogonRecord(LogonRecord* record) {
  if (!record) return;
  if (record->primary_token) CloseHandle(record->primary_token);
  if (record->impersonation_token) CloseHandle(record->impersonation_token);
  for (CountedText* text : {&record->logon_script, &record->home_directory, &record->full_name,
                            &record->profile_path, &record->home_directory_drive})
    FreeText(text);
  delete record;
}

// Rebuilds the profile structure from the record; fields not set here stay zero.
MSV1_0_INTERACTIVE_PROFILE ProfileOf(const LogonRecord& record) {
  MSV1_0_INTERACTIVE_PROFILE profile{};
  profile.MessageType = MsV1_0InteractiveProfile;
  profile.LogonScript = ViewOf(record.logon_script);
  profile.HomeDirectory = ViewOf(record.home_directory);
  profile.FullName = ViewOf(record.full_name);
  profile.ProfilePath = ViewOf(record.profile_path);
  profile.HomeDirectoryDrive = ViewOf(record.home_directory_drive);
  // The temporary has no buffer, so the view points at ViewOf's static empty string and stays
  // valid after the temporary is gone.
  profile.LogonServer = ViewOf(CountedText{});
  return profile;
}

// Reads the primary token, or the impersonation token when there is no primary one. Empty when no
// logon group is found.
std::string LogonSidOf(const LogonRecord& record) {
  return TokenSid(record.primary_token ? record.primary_token : record.impersonation_token,
                  SE_GROUP_LOGON_ID);
}

// Gives the binary SID, not its "S-1-..." text.
std::string UserSidOf(const LogonRecord& record) {
  return TokenSid(record.primary_token ? record.primary_token : record.impersonation_token, 0);
}

}  // namespace exec
