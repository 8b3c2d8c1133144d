// What a submission may claim about itself: the owner it names, the origin it gives and the job id
// it asks for, held against who the pipe's client is and the ids the service makes.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "admin/submit_job.h"
#include "host/batch_server.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/nls.h"
#include "platform/pipe.h"
#include "platform/pipe_peer.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/token.h"
#include "qclient/protocol.h"
#include "security/access_control.h"

namespace admin {

namespace {

// The user SID of `token` copied into `buffer`; false when it cannot be read.
bool TokenUserSid(HANDLE token, BYTE* buffer, DWORD size) {
  // TokenUser fills a TOKEN_USER followed by the SID its pointer refers to, so the SID lies in
  // this local buffer and has to be copied out before the function returns.
  BYTE information[1024];
  DWORD returned = 0;
  if (!GetTokenInformation(token, TokenUser, information, sizeof information, &returned))
    return false;
  PSID sid = reinterpret_cast<TOKEN_USER*>(information)->User.Sid;
  return sid && IsValidSid(sid) && CopySid(size, buffer, sid);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Accepts digits, an optional underscore with more digits, a dot and a host part. "12_3.host"
// passes: 12, then _3, then the dot, then host. SubmitJobRequest asks this before it looks the id
// up or creates a job under it.
bool IsServiceJobIdShape(const char* id) {
  if (!id) return false;
  size_t length = std::strlen(id);
  if (length == 0 || length > kMaxRequestedJobId) return false;
  const char* p = id;
  const char* digits = p;
  while (IsDigit(*p)) ++p;
  // No digit was consumed, as with ".host"; the same test after the underscore refuses "12_.host".
  if (p == digits) return false;
  if (*p == '_') {
    digits = ++p;
    while (IsDigit(*p)) ++p;
    if (p == digits) return false;
  }
  if (*p != '.') return false;
  const char* host = ++p;
  if (*host == '\0' || *host == '.' || *host == '-') return false;
  for (; *p; ++p) {
    // isalnum is undefined for negative values, which a plain char above 127 can be.
    unsigned char c = static_cast<unsigned char>(*p);
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

bool IsClientOwnIdentity(const char* owner, HANDLE pipe) {
  BatchServer* server = TheServer();
  if (!server || !owner) return false;
  // With the owner as the requester, the owner test holds exactly when the owner names the
  // client's own authenticated identity. The operator test is not asked for.
  return security::CheckJobAccess(owner, pipe, owner, JOB_ACCESS_OWNER_TEST, server->secured);
}

// Compares the user SID of this process with that of the pipe's client; any step that fails counts
// as not the service's account.
bool IsServiceAccountClient(HANDLE pipe) {
  BYTE own[SECURITY_MAX_SID_SIZE], client[SECURITY_MAX_SID_SIZE];
  HANDLE process_token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &process_token)) return false;
  bool have_own = TokenUserSid(process_token, own, sizeof own);
  CloseHandle(process_token);
  if (!have_own) return false;
  if (!ImpersonateNamedPipeClient(pipe)) return false;
  HANDLE thread_token = nullptr;
  // TRUE has the access check made as the process and not as the impersonated client, who may have
  // no right to open the token.
  BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &thread_token);
  // Reverting comes before the result is looked at, so that no return path leaves the thread
  // running as the client.
  RevertToSelf();
  if (!opened) return false;
  bool have_client = TokenUserSid(thread_token, client, sizeof client);
  CloseHandle(thread_token);
  return have_client && EqualSid(own, client);
}

// Fills routed_by only on success: a remote client must be a peer server and is known by its host,
// a local one must run under the service's account and gets a fixed name.
bool IsRoutingClient(HANDLE pipe, std::string* routed_by) {
  platform::PipeClientIdentity identity{};
  if (!platform::GetNamedPipeClientIdentity(pipe, &identity)) return false;
  if (identity.remote) {
    if (!identity.peerServer) return false;
    *routed_by = identity.host;
    return true;
  }
  if (!IsServiceAccountClient(pipe)) return false;
  *routed_by = kRoutedByThisComputer;
  return true;
}

bool IsSameRoutingClient(HANDLE pipe, const std::string& routed_by) {
  std::string client;
  return IsRoutingClient(pipe, &client) && lstrcmpiA(client.c_str(), routed_by.c_str()) == 0;
}

// Opens the job's key without creating it, so CreateJob must have made it first. On failure the
// error is left for the caller's GetLastError.
bool WriteRoutedBy(const std::string& job_id, const std::string& routed_by) {
  BatchServer* server = TheServer();
  if (!server || !server->jobs_key) return platform::Fail(BATCH_ERR_SERVER_STOPPING);
  HKEY key = nullptr;
  LONG result = RegOpenKeyExA(server->jobs_key, job_id.c_str(), 0, KEY_SET_VALUE, &key);
  if (result == ERROR_SUCCESS) {
    // The length counts the closing NUL, as REG_SZ data should.
    result = RegSetValueExA(key, kRoutedByValue, 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(routed_by.c_str()),
                            static_cast<DWORD>(routed_by.size() + 1));
    RegCloseKey(key);
  }
  if (result != ERROR_SUCCESS) return platform::Fail(static_cast<DWORD>(result));
  return true;
}

bool ReadRoutedBy(const std::string& job_id, std::string* routed_by) {
  BatchServer* server = TheServer();
  if (!server || !server->jobs_key) return platform::Fail(BATCH_ERR_SERVER_STOPPING);
  HKEY key = nullptr;
  LONG result = RegOpenKeyExA(server->jobs_key, job_id.c_str(), 0, KEY_QUERY_VALUE, &key);
  if (result != ERROR_SUCCESS) return platform::Fail(static_cast<DWORD>(result));
  char value[256] = {};
  // One byte is held back: at most 255 are read, so value[size] below stays inside the array. A
  // longer value makes the query fail.
  DWORD type = 0, size = sizeof value - 1;
  result =
      RegQueryValueExA(key, kRoutedByValue, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS) return platform::Fail(static_cast<DWORD>(result));
  if (type != REG_SZ || size == 0) return platform::Fail(ERROR_FILE_NOT_FOUND);
  // The registry does not promise that stored REG_SZ data ends in a NUL.
  value[size] = '\0';
  *routed_by = value;
  return true;
}

}  // namespace admin
