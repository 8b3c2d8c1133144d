// The descriptors of the server and the queues: the defaults, the start-up step that takes over a
// stored DACL, the filters that decide what DACL a client may set, and the replacement that writes
// each new descriptor through to "pSD" under the object's lock.
#include <cstring>
#include <memory>

#include "access_internal.h"
#include "ace_util.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/memory.h"
#include "platform/token.h"
#include "security/access_control.h"
#include "security/sd_helpers.h"

namespace security {

const GENERIC_MAPPING BatchGenericMapping = {BATCH_ACCESS_SUBMIT, BATCH_ACCESS_OPERATE,
                                             BATCH_ACCESS_ADMINISTER, BATCH_ACCESS_ALL};

namespace {

using detail::AceView;
using detail::DaclView;
using detail::Fail;

constexpr DWORD kServerRights = BATCH_ACCESS_OPERATE | BATCH_ACCESS_ADMINISTER;

struct LocalFreer {
  void operator()(void* block) const { LocalFree(block); }
};
using LocalBlock = std::unique_ptr<void, LocalFreer>;

// A private descriptor from the process token whose DACL is that of `template_sd`.
PSECURITY_DESCRIPTOR PrivateDescriptorFrom(PSECURITY_DESCRIPTOR template_sd) {
  detail::Token token;
  if (!token.OpenProcess()) return nullptr;
  GENERIC_MAPPING mapping = BatchGenericMapping;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!CreatePrivateObjectSecurity(nullptr, nullptr, &sd, TRUE, token.get(), &mapping))
    return nullptr;
  if (!SetPrivateObjectSecurity(DACL_SECURITY_INFORMATION, template_sd, &sd, &mapping,
                                token.get())) {
    DWORD error = GetLastError();
    DestroyPrivateObjectSecurity(&sd);
    SetLastError(error);
    return nullptr;
  }
  return sd;
}

// A LocalAlloc copy of a self-relative descriptor.
PSECURITY_DESCRIPTOR LocalCopy(PSECURITY_DESCRIPTOR sd, DWORD* length = nullptr) {
  DWORD size = GetSecurityDescriptorLength(sd);
  void* copy = LocalAlloc(LMEM_FIXED, size);
  if (!copy) return nullptr;
  std::memcpy(copy, sd, size);
  if (length) *length = size;
  return copy;
}

BOOL WriteDescriptor(HKEY key, PSECURITY_DESCRIPTOR sd) {
  LONG result = RegSetValueExA(key, kDescriptorValue, 0, REG_BINARY, static_cast<const BYTE*>(sd),
                               GetSecurityDescriptorLength(sd));
  return result == ERROR_SUCCESS ? TRUE : Fail(static_cast<DWORD>(result));
}

// Under the object's lock: the DACL of `modification` replaces the object's, and the new
// descriptor is written to "pSD". When the write fails the old DACL is put back, so the descriptor
// in force always matches the registry.
BOOL ReplaceDacl(SecuredObject& object, PSECURITY_DESCRIPTOR modification, HANDLE token) {
  detail::ObjectLock lock(object);
  if (!object.descriptor || !*object.descriptor) return Fail(ERROR_NO_SECURITY_ON_OBJECT);
  GENERIC_MAPPING mapping = BatchGenericMapping;
  LocalBlock previous(LocalCopy(*object.descriptor));
  if (!previous) return FALSE;
  if (!SetPrivateObjectSecurity(DACL_SECURITY_INFORMATION, modification, object.descriptor,
                                &mapping, token))
    return FALSE;
  if (WriteDescriptor(object.key, *object.descriptor)) return TRUE;
  DWORD error = GetLastError();
  SetPrivateObjectSecurity(DACL_SECURITY_INFORMATION, previous.get(), object.descriptor, &mapping,
                           token);
  return Fail(error);
}

// Deletes every ACE for which `keep` is false, and every ACE without a SID (its type is not one a
// client may set); after a deletion the ACE that moved into the same index is examined next.
template <typename Keep>
bool FilterAces(PACL acl, Keep keep) {
  ACL_SIZE_INFORMATION info;
  if (!detail::ReadAclSize(acl, &info)) return false;
  DWORD count = info.AceCount;
  for (DWORD i = 0; i < count;) {
    AceView ace;
    if (!detail::ReadAce(acl, i, &ace)) return false;
    if (ace.sid && keep(ace)) {
      ++i;
    } else {
      if (!DeleteAce(acl, i)) return false;
      --count;
    }
  }
  return true;
}

PACL DaclOf(PSECURITY_DESCRIPTOR sd) {
  DaclView dacl;
  return detail::ReadDacl(sd, &dacl) && dacl.present ? dacl.acl : nullptr;
}

BOOL SetObjectSD(SecuredObject& object, PSECURITY_DESCRIPTOR sd, DWORD length, bool server) {
  if (!sd || !platform::IsValidRelativeSecurityDescriptor(sd, length) ||
      !IsValidSecurityDescriptor(sd))
    return Fail(ERROR_INVALID_SECURITY_DESCR);
  PSECURITY_DESCRIPTOR filtered = server ? FilterServerDacl(sd) : FilterQueueDacl(sd);
  if (!filtered) return FALSE;
  LocalBlock copy(filtered != sd ? filtered : nullptr);
  detail::Token token;
  if (!token.OpenProcess()) return FALSE;
  return ReplaceDacl(object, filtered, token.get());
}

}  // namespace

namespace detail {

PSID AdministratorsSid() {
  // S-1-5-32-544 in static storage: made once, never freed, the same for every thread.
  alignas(4) static BYTE sid[16] = {SID_REVISION, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02};
  return sid;
}

}  // namespace detail

PSECURITY_DESCRIPTOR BuildDefaultServerSD() {
  LocalBlock template_sd(CreateEmptyDaclSelfRelativeSD());
  if (!template_sd) return nullptr;
  DaclView dacl;
  if (!detail::ReadDacl(template_sd.get(), &dacl)) return nullptr;
  if (detail::DaclIsOpen(dacl)) {
    SetLastError(ERROR_INVALID_ACL);
    return nullptr;
  }
  if (!AddSidAce(detail::AdministratorsSid(), SidTypeGroup, dacl.acl, kServerRights,
                 ACCOUNT_KIND_GROUP))
    return nullptr;
  return PrivateDescriptorFrom(template_sd.get());
}

PSECURITY_DESCRIPTOR BuildDefaultQueueSD() {
  LocalBlock template_sd(CreateNullDaclSelfRelativeSD());
  if (!template_sd) return nullptr;
  return PrivateDescriptorFrom(template_sd.get());
}

BOOL ApplyStoredDescriptor(SecuredObject& object) {
  if (!object.descriptor || !*object.descriptor) return Fail(ERROR_INVALID_PARAMETER);
  detail::ObjectLock lock(object);
  DWORD size = 0;
  LONG result = RegQueryValueExA(object.key, kDescriptorValue, nullptr, nullptr, nullptr, &size);
  if (result == ERROR_FILE_NOT_FOUND || (result == ERROR_SUCCESS && size == 0))
    return WriteDescriptor(object.key, *object.descriptor);
  if (result != ERROR_SUCCESS) return Fail(static_cast<DWORD>(result));

  detail::Token token;
  if (!token.OpenProcess()) return FALSE;
  LocalBlock stored(LocalAlloc(LMEM_FIXED, size));
  if (!stored) return FALSE;
  result = RegQueryValueExA(object.key, kDescriptorValue, nullptr, nullptr,
                            static_cast<LPBYTE>(stored.get()), &size);
  if (result != ERROR_SUCCESS) return Fail(static_cast<DWORD>(result));
  // The registry is the service's own, but its bytes are still checked before they are trusted.
  if (!platform::IsValidRelativeSecurityDescriptor(stored.get(), size))
    return Fail(ERROR_INVALID_SECURITY_DESCR);
  GENERIC_MAPPING mapping = BatchGenericMapping;
  return SetPrivateObjectSecurity(DACL_SECURITY_INFORMATION, stored.get(), object.descriptor,
                                  &mapping, token.get());
}

PSECURITY_DESCRIPTOR FilterServerDacl(PSECURITY_DESCRIPTOR sd) {
  DaclView dacl;
  if (!detail::ReadDacl(sd, &dacl)) return nullptr;
  ACL_SIZE_INFORMATION info = {};
  if (!detail::DaclIsOpen(dacl) && !detail::ReadAclSize(dacl.acl, &info)) return nullptr;
  if (detail::DaclIsOpen(dacl) || info.AceCount == 0) {
    // Neither everyone nor no one: the Administrators-only default instead.
    PSECURITY_DESCRIPTOR fresh = BuildDefaultServerSD();
    if (!fresh) return nullptr;
    PSECURITY_DESCRIPTOR copy = LocalCopy(fresh);
    DWORD error = GetLastError();
    DestroyPrivateObjectSecurity(&fresh);
    SetLastError(error);
    return copy;
  }

  PSID admins = detail::AdministratorsSid();
  bool found = false;
  auto keep = [&](const AceView& ace) {
    // An inherit-only ACE grants nothing on the server itself: counting it as the Administrators
    // ACE would lock everyone out.
    if (ace.type != ACCESS_ALLOWED_ACE_TYPE || (ace.mask & ~kServerRights) ||
        (ace.flags & INHERIT_ONLY_ACE))
      return false;
    if (found || !EqualSid(ace.sid, admins)) return true;
    if (ace.mask != kServerRights) return false;
    found = true;
    return true;
  };
  if (!FilterAces(dacl.acl, keep)) return nullptr;
  if (found) return IsValidAcl(dacl.acl) ? sd : (SetLastError(ERROR_INVALID_ACL), nullptr);

  if (!detail::ReadAclSize(dacl.acl, &info)) return nullptr;
  DWORD needed = GetLengthSid(admins) + 12;
  PSECURITY_DESCRIPTOR result = sd;
  bool added = info.AclBytesFree >= needed &&
               AddAccessAllowedAce(dacl.acl, ACL_REVISION, kServerRights, admins);
  if (!added) {
    DWORD error = info.AclBytesFree >= needed ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
    if (error != ERROR_NOT_ENOUGH_MEMORY && error != ERROR_ALLOTTED_SPACE_EXCEEDED) {
      SetLastError(error);
      return nullptr;
    }
    LocalBlock grown(CopySDWithGrownDacl(sd));
    if (!grown) return nullptr;
    PACL grown_acl = DaclOf(grown.get());
    if (!grown_acl || !AddAccessAllowedAce(grown_acl, ACL_REVISION, kServerRights, admins))
      return nullptr;
    result = grown.release();
  }
  PACL final_acl = DaclOf(result);
  if (!final_acl || !IsValidAcl(final_acl)) {
    if (result != sd) LocalFree(result);
    SetLastError(ERROR_INVALID_ACL);
    return nullptr;
  }
  return result;
}

PSECURITY_DESCRIPTOR FilterQueueDacl(PSECURITY_DESCRIPTOR sd) {
  DaclView dacl;
  if (!detail::ReadDacl(sd, &dacl)) return nullptr;
  if (detail::DaclIsOpen(dacl)) return sd;
  auto keep = [](const AceView& ace) {
    return ace.type == ACCESS_ALLOWED_ACE_TYPE && ace.mask == BATCH_ACCESS_SUBMIT;
  };
  if (!FilterAces(dacl.acl, keep)) return nullptr;
  if (!IsValidAcl(dacl.acl)) {
    SetLastError(ERROR_INVALID_ACL);
    return nullptr;
  }
  return sd;
}

BOOL SetServerSD(SecuredObject& server, PSECURITY_DESCRIPTOR sd, DWORD length) {
  return SetObjectSD(server, sd, length, true);
}

BOOL SetQueueSD(SecuredObject& queue, PSECURITY_DESCRIPTOR sd, DWORD length) {
  return SetObjectSD(queue, sd, length, false);
}

PSECURITY_DESCRIPTOR CopyObjectDescriptor(SecuredObject& object, LPDWORD length) {
  detail::ObjectLock lock(object);
  if (!object.descriptor || !*object.descriptor) {
    SetLastError(ERROR_NO_SECURITY_ON_OBJECT);
    return nullptr;
  }
  return LocalCopy(*object.descriptor, length);
}

}  // namespace security
