// The access checks of requests: server rights and queue submission against the pipe client's
// token, queue submission against the calling thread's token, and the job test (owner or
// operator). The client is impersonated only to open its token; the check itself runs in the
// service's own context, under the object's lock.
#include <cstring>
#include <string>
#include <utility>

#include "access_internal.h"
#include "ace_util.h"
#include "platform/account.h"
#include "platform/error.h"
#include "platform/nls.h"
#include "platform/pipe.h"
#include "platform/pipe_peer.h"
#include "platform/system.h"
#include "security/access_control.h"

namespace security {
namespace {

using detail::Fail;

// Opens the token of the pipe's client; the calling thread does not impersonate on return.
bool OpenClientToken(HANDLE pipe, detail::Token* token) {
  if (!ImpersonateNamedPipeClient(pipe)) return false;
  bool opened = token->OpenThread(FALSE);
  DWORD error = GetLastError();
  RevertToSelf();
  SetLastError(error);
  return opened;
}

bool HasUsableDescriptor(SecuredObject& object) {
  detail::ObjectLock lock(object);
  return object.descriptor && *object.descriptor && IsValidSecurityDescriptor(*object.descriptor);
}

// AccessCheck of `right` for `token` against the object's descriptor, under its lock. An object
// without a usable descriptor grants when `missing_grants`, else denies.
BOOL CheckUnderLock(SecuredObject& object, HANDLE token, DWORD right, bool missing_grants) {
  detail::ObjectLock lock(object);
  PSECURITY_DESCRIPTOR sd = object.descriptor ? *object.descriptor : nullptr;
  if (!sd || !IsValidSecurityDescriptor(sd))
    return missing_grants ? TRUE : Fail(ERROR_INVALID_SECURITY_DESCR);
  GENERIC_MAPPING mapping = BatchGenericMapping;
  alignas(8) BYTE privileges[sizeof(PRIVILEGE_SET)];
  DWORD privileges_length = sizeof privileges;
  DWORD granted = 0;
  BOOL status = FALSE;
  if (!AccessCheck(sd, token, right, &mapping, reinterpret_cast<PPRIVILEGE_SET>(privileges),
                   &privileges_length, &granted, &status))
    return FALSE;
  return status ? TRUE : Fail(ERROR_ACCESS_DENIED);
}

// Whether `name` ("host\account") is the pipe client's own identity: this computer's name,
// ignoring case, and exactly the account name of the client's token.
bool NamesPipeClient(HANDLE pipe, const char* name) {
  const char* separator = std::strchr(name, '\\');
  if (!separator) return false;
  detail::Token token;
  if (!OpenClientToken(pipe, &token)) return false;
  DWORD needed = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed);
  if (needed == 0) return false;
  std::string user(needed, '\0');
  if (!GetTokenInformation(token.get(), TokenUser, user.data(), needed, &needed)) return false;
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  char account[512], domain[512];
  DWORD account_length = sizeof account, domain_length = sizeof domain;
  SID_NAME_USE use;
  if (!LookupAccountSidA(nullptr, sid, account, &account_length, domain, &domain_length, &use))
    return false;
  char computer[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD computer_length = sizeof computer;
  if (!GetComputerNameA(computer, &computer_length)) return false;
  // A client of another computer (a remote pipe) is an account of the computer it proved.
  platform::PipeClientIdentity identity{};
  if (!platform::GetNamedPipeClientIdentity(pipe, &identity)) return false;
  const char* own_host = identity.remote ? identity.host : computer;
  std::string host(name, separator);
  return lstrcmpiA(host.c_str(), own_host) == 0 && std::strcmp(separator + 1, account) == 0;
}

// The host and the account of an owner name ("host\account"; without a backslash, no host).
std::pair<std::string, std::string> SplitOwner(const char* name) {
  const char* separator = std::strchr(name, '\\');
  if (!separator) return {std::string(), name};
  return {std::string(name, separator), separator + 1};
}

// Whether `name` ("host\account") is found by the platform's account lookup, and its SID.
bool LookUpOwner(const char* name, std::string* sid) {
  sid->assign(SECURITY_MAX_SID_SIZE, '\0');
  DWORD sid_length = SECURITY_MAX_SID_SIZE;
  char domain[512];
  DWORD domain_length = sizeof domain;
  SID_NAME_USE use;
  if (!LookupAccountNameA(nullptr, name, sid->data(), &sid_length, domain, &domain_length, &use))
    return false;
  sid->resize(sid_length);
  return true;
}

// Whether two owner names name the same account: the hosts ignoring case, the accounts as the
// platform's account lookup matches them. Unix account names are case-sensitive (`alice` and
// `Alice` may be two accounts), so account names must be equal, or differ only in case and be
// found by the lookup as one account (as the well-known names are, which it matches ignoring
// case).
bool SameOwner(const char* a, const char* b) {
  auto [host_a, account_a] = SplitOwner(a);
  auto [host_b, account_b] = SplitOwner(b);
  if (lstrcmpiA(host_a.c_str(), host_b.c_str()) != 0) return false;
  if (account_a == account_b) return true;
  if (lstrcmpiA(account_a.c_str(), account_b.c_str()) != 0) return false;
  std::string sid_a, sid_b;
  return LookUpOwner(a, &sid_a) && LookUpOwner(b, &sid_b) && sid_a == sid_b;
}

}  // namespace

BOOL CheckServerAccess(SecuredObject& server, HANDLE pipe, DWORD right) {
  if (right != BATCH_ACCESS_OPERATE && right != BATCH_ACCESS_ADMINISTER)
    return Fail(ERROR_INVALID_PARAMETER);
  if (!HasUsableDescriptor(server)) return Fail(ERROR_INVALID_SECURITY_DESCR);
  detail::Token token;
  if (!OpenClientToken(pipe, &token)) return FALSE;
  return CheckUnderLock(server, token.get(), right, false);
}

BOOL CheckQueueAccess(SecuredObject& queue, HANDLE pipe) {
  if (!HasUsableDescriptor(queue)) return TRUE;
  detail::Token token;
  if (!OpenClientToken(pipe, &token)) return FALSE;
  return CheckUnderLock(queue, token.get(), BATCH_ACCESS_SUBMIT, true);
}

BOOL CheckQueueAccessAsThread(SecuredObject& queue) {
  if (!HasUsableDescriptor(queue)) return TRUE;
  detail::Token token;
  if (!token.OpenThread(TRUE)) return FALSE;
  return CheckUnderLock(queue, token.get(), BATCH_ACCESS_SUBMIT, true);
}

BOOL CheckJobAccess(const char* owner, HANDLE pipe, const char* requester, DWORD tests,
                    SecuredObject& server) {
  // The owner test takes the requester's name only when it is the client's own authenticated
  // identity: the name alone is whatever the client wrote into its request, so without this any
  // local user could act as any owner by naming them.
  if ((tests & JOB_ACCESS_OWNER_TEST) && owner && *owner && requester &&
      SameOwner(owner, requester) && NamesPipeClient(pipe, requester))
    return TRUE;
  if ((tests & JOB_ACCESS_OPERATOR_TEST) && CheckServerAccess(server, pipe, BATCH_ACCESS_OPERATE))
    return TRUE;
  return Fail(ERROR_ACCESS_DENIED);
}

}  // namespace security
