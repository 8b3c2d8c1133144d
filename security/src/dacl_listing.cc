// The DACL of a descriptor listed with account names into one caller block. The look-ups are made
// first and the block is written after, so the strings are packed directly behind the entries that
// were kept and nothing is written beyond the size the caller gave.
#include <cstring>
#include <string>
#include <vector>

#include "ace_util.h"
#include "platform/error.h"
#include "security/sd_helpers.h"

namespace security {
namespace {

using detail::AceView;
using detail::DaclView;
using detail::Fail;

constexpr DWORD kBytesPerAce = sizeof(DaclListingEntry) + 2 * kListingTextSize;

struct FoundAccount {
  DWORD use;
  std::string domain;
  std::string name;
  ACCESS_MASK mask;
};

// The account of one ACE, or false when the ACE is left out of the listing.
bool LookUpAce(LPCSTR system, const AceView& ace, FoundAccount* found) {
  char name[kListingTextSize], domain[kListingTextSize];
  DWORD name_length = sizeof name, domain_length = sizeof domain;
  SID_NAME_USE use = SidTypeUnknown;
  if (LookupAccountSidA(system, ace.sid, name, &name_length, domain, &domain_length, &use)) {
    if (!*name && !*domain) return false;
    found->use = use;
    found->domain = detail::ShowsWithoutDomain(ace.sid, use, domain) ? "" : domain;
    found->name = name;
  } else {
    if (GetLastError() != RPC_S_SERVER_UNAVAILABLE) return false;
    DWORD text_length = sizeof name;
    if (!SidToText(ace.sid, name, &text_length)) return false;
    found->use = SidTypeUser;
    found->domain.clear();
    found->name = name;
  }
  found->mask = ace.mask;
  return true;
}

BOOL TooSmall(PSECURITY_DESCRIPTOR sd, LPDWORD size) {
  *size = GetDaclListingSize(sd);
  return Fail(ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace

DWORD GetDaclListingSize(PSECURITY_DESCRIPTOR sd) {
  if (!sd) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return 0;
  }
  if (!IsValidSecurityDescriptor(sd)) return 0;
  DaclView dacl;
  if (!detail::ReadDacl(sd, &dacl)) return 0;
  if (detail::DaclIsOpen(dacl)) return sizeof(DaclListing);
  ACL_SIZE_INFORMATION info;
  if (!detail::ReadAclSize(dacl.acl, &info)) return sizeof(DaclListing);
  return sizeof(DaclListing) + kBytesPerAce * info.AceCount;
}

BOOL ListDaclAccounts(LPCSTR system, PSECURITY_DESCRIPTOR sd, LPVOID buffer, LPDWORD size) {
  if (!sd) return Fail(ERROR_INVALID_SECURITY_DESCR);
  if (!size) return Fail(ERROR_INVALID_PARAMETER);
  if (!buffer || *size < sizeof(DaclListing)) return TooSmall(sd, size);
  if (!IsValidSecurityDescriptor(sd)) return Fail(ERROR_INVALID_SECURITY_DESCR);
  DaclView dacl;
  if (!detail::ReadDacl(sd, &dacl)) return FALSE;

  auto* listing = static_cast<DaclListing*>(buffer);
  if (detail::DaclIsOpen(dacl)) {
    *listing = {DACL_LISTING_EVERYONE, 0, nullptr};
    return TRUE;
  }
  ACL_SIZE_INFORMATION info;
  if (!detail::ReadAclSize(dacl.acl, &info)) return FALSE;
  *listing = {DACL_LISTING_ENTRIES, 0, nullptr};
  if (info.AceCount == 0) return TRUE;
  if (*size < sizeof(DaclListing) + kBytesPerAce * info.AceCount) return TooSmall(sd, size);

  std::vector<FoundAccount> found;
  for (DWORD i = 0; i < info.AceCount; ++i) {
    AceView ace;
    FoundAccount account;
    if (detail::ReadAce(dacl.acl, i, &ace) && ace.sid && LookUpAce(system, ace, &account))
      found.push_back(std::move(account));
  }
  if (found.empty()) return TRUE;

  // Each string is shorter than its look-up buffer, so the block sized above holds them all.
  auto* entries = reinterpret_cast<DaclListingEntry*>(listing + 1);
  char* text = reinterpret_cast<char*>(entries + found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    entries[i].use = found[i].use;
    entries[i].mask = found[i].mask;
    entries[i].domain = text;
    std::memcpy(text, found[i].domain.c_str(), found[i].domain.size() + 1);
    text += found[i].domain.size() + 1;
    entries[i].name = text;
    std::memcpy(text, found[i].name.c_str(), found[i].name.size() + 1);
    text += found[i].name.size() + 1;
  }
  listing->count = static_cast<DWORD>(found.size());
  listing->entries = entries;
  return TRUE;
}

}  // namespace security
