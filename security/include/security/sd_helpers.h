// Small helpers over the security calls: empty and open descriptors, a copy with a larger DACL,
// adding and removing access-allowed ACEs by SID or account name, a DACL listed with account names,
// SIDs as text, the caller's qualified name, server names, and the check of new object names.
// Every operation works on its arguments only (plus two prefix SIDs made once and kept), so any
// thread may call any of them. Buffers handed back come from LocalAlloc; the caller frees them with
// LocalFree or FreeLocalPointer.
#pragma once

#include "platform/account.h"
#include "platform/memory.h"
#include "platform/security.h"

// Kinds of account a caller accepts for a new or removed ACE (a mask of these bits).
#define ACCOUNT_KIND_USER 0x1u
#define ACCOUNT_KIND_GROUP 0x2u

namespace security {

// The size of every ACL this module makes, and of the DACL kept in its descriptors (free space
// included, so that ACEs can later be added in place).
inline constexpr DWORD kStandardAclSize = 1024;
// The access bits an ACE made here may carry (submit, operate, administer).
inline constexpr DWORD kAceMaskBits = 0x0000000Bu;
// Name and domain buffers of the account look-ups behind ListDaclAccounts, in bytes.
inline constexpr DWORD kListingTextSize = 512;

// ---- Descriptors and ACLs --------------------------------------------------------------------

// A zero-filled absolute descriptor of SECURITY_DESCRIPTOR_MIN_LENGTH bytes, revision 1, with no
// owner, group, SACL or DACL; or null with the last error.
PSECURITY_DESCRIPTOR AllocAbsoluteSecurityDescriptor();

// An empty ACL of kStandardAclSize bytes, revision ACL_REVISION; or null with the last error.
PACL AllocEmptyAcl();

// Self-relative descriptors without owner and group whose DACL is present and not defaulted: an
// empty ACL of kStandardAclSize bytes (nobody has access), or a NULL DACL (everyone has all
// access). Null with the last error on failure; nothing is left allocated then.
PSECURITY_DESCRIPTOR CreateEmptyDaclSelfRelativeSD();
PSECURITY_DESCRIPTOR CreateNullDaclSelfRelativeSD();

// A new self-relative copy of the self-relative descriptor `sd` whose DACL is larger: of
// 2 * (old size rounded down to a multiple of 512) + 1024 bytes, or 1024 bytes when `sd` has no
// DACL or a NULL one. Every ACE of the old DACL is copied in order as an access-allowed ACE with
// its mask and SID (type and flags are not carried over). The new DACL is marked defaulted. Owner,
// group and SACL are kept. Null with the last error on any failure (an absolute `sd` gives
// ERROR_BAD_DESCRIPTOR_FORMAT; a DACL that would pass 65535 bytes ERROR_INVALID_PARAMETER).
PSECURITY_DESCRIPTOR CopySDWithGrownDacl(PSECURITY_DESCRIPTOR sd);

// `sd` itself when it is self-relative, else a new self-relative copy that passes
// IsValidSecurityDescriptor; null with the last error on failure.
PSECURITY_DESCRIPTOR MakeSelfRelativeCopy(PSECURITY_DESCRIPTOR sd);

// Gives a non-null block to LocalFree and sets the variable to null.
template <typename T>
void FreeLocalPointer(T*& pointer) {
  if (pointer) {
    LocalFree(pointer);
    pointer = nullptr;
  }
}

// ---- ACEs by SID and by account name ---------------------------------------------------------

// Appends an access-allowed ACE (revision 2) for `sid` to `acl`. Checks, in this order: the SID and
// the ACL are valid (else ERROR_INVALID_SID / ERROR_INVALID_ACL); `mask` has no bit outside
// kAceMaskBits (ERROR_INVALID_PARAMETER); the account kind of `use` (user 1 is ACCOUNT_KIND_USER;
// group, domain, alias and well-known group are ACCOUNT_KIND_GROUP; other kinds have none) is in
// `allowed_kinds` (ERROR_INVALID_LOGON_TYPE); the SID is not in the ACL yet (ERROR_ALREADY_EXISTS);
// the ACL's free space holds the new ACE (ERROR_NOT_ENOUGH_MEMORY). The ACL is unchanged on every
// failure. On success the result is whether the changed ACL is valid.
BOOL AddSidAce(PSID sid, SID_NAME_USE use, PACL acl, DWORD mask, DWORD allowed_kinds);

// Looks `account` up on `system` (null: this computer) and calls AddSidAce with the SID and kind
// found. A name that is a domain is refused with ERROR_NONE_MAPPED; look-up errors are passed on.
BOOL AddAccountAce(LPCSTR system, LPCSTR account, PACL acl, DWORD mask, DWORD allowed_kinds);

// Whether some ACE of `acl` is for `sid` (EqualSid). FALSE when the ACL cannot be read or has no
// ACEs; ACEs that cannot be read are passed over.
BOOL IsSidInAcl(PSID sid, PACL acl);

// Deletes the first ACE for `sid`. The SID and the ACL must be valid; the kind of `use` (user 1:
// ACCOUNT_KIND_USER, group to well-known group: ACCOUNT_KIND_GROUP, any other kind: either) must
// be in `allowed_kinds` (else ERROR_INVALID_LOGON_TYPE); an ACL without ACEs, or without an ACE for
// the SID, gives ERROR_INVALID_PARAMETER. On success the result is whether the ACL is still valid.
BOOL RemoveSidAce(PSID sid, SID_NAME_USE use, PACL acl, DWORD allowed_kinds);

// Looks `account` up as AddAccountAce does (a domain gives ERROR_NONE_MAPPED) and calls
// RemoveSidAce.
BOOL RemoveAccountAce(LPCSTR system, LPCSTR account, PACL acl, DWORD allowed_kinds);

// ---- A DACL listed with account names --------------------------------------------------------

// What ListDaclAccounts writes into the caller's block: this header, `count` entries directly
// behind it in ACE order, and behind the entries the strings of each entry (its domain, then its
// name, each with its NUL), which the entries point at.
struct DaclListingEntry {
  DWORD use;     // SID_NAME_USE of the account
  LPSTR domain;  // empty for NT AUTHORITY's well-known accounts and for unresolved SIDs
  LPSTR name;    // the account name, or the SID as text when the system could not be reached
  ACCESS_MASK mask;
};

#define DACL_LISTING_ENTRIES 1u   // the descriptor has a DACL; its entries follow
#define DACL_LISTING_EVERYONE 2u  // no DACL or a NULL DACL: everyone has all access; no entries

struct DaclListing {
  DWORD kind;                 // DACL_LISTING_ENTRIES or DACL_LISTING_EVERYONE
  DWORD count;                // number of entries
  DaclListingEntry* entries;  // the first entry, or null when count is 0
};

// The block ListDaclAccounts needs for `sd`: sizeof(DaclListing) for no DACL, a NULL DACL or an
// ACL whose size cannot be read; otherwise sizeof(DaclListing) + ACE count *
// (sizeof(DaclListingEntry) + 2 * kListingTextSize). 0 for a null descriptor (with
// ERROR_INVALID_SECURITY_DESCR), an invalid one or one whose DACL cannot be read.
DWORD GetDaclListingSize(PSECURITY_DESCRIPTOR sd);

// Fills `buffer` (of *size bytes) with the DaclListing of `sd`, looking each ACE's SID up on
// `system` (null: this computer). An ACE whose SID has no account is left out; when the system
// cannot be reached (RPC_S_SERVER_UNAVAILABLE) the entry names the SID as text with an empty domain
// and use 1. A buffer that is null or smaller than GetDaclListingSize fails with
// ERROR_NOT_ENOUGH_MEMORY and sets *size to that size. A null descriptor gives
// ERROR_INVALID_SECURITY_DESCR. The buffer is never written beyond *size bytes.
BOOL ListDaclAccounts(LPCSTR system, PSECURITY_DESCRIPTOR sd, LPVOID buffer, LPDWORD size);

// ---- Names and text forms --------------------------------------------------------------------

// Writes the calling thread's user as "domain\name": the impersonation token when the thread has
// one, else the process token. NT AUTHORITY's well-known accounts have no domain, so the superuser
// (SYSTEM) gives "\SYSTEM". *size is the buffer's size on entry; on return (success or
// ERROR_NOT_ENOUGH_MEMORY) the size needed with the NUL. Token and look-up errors are passed on
// and leave *size alone.
BOOL GetCurrentUserQualifiedName(LPSTR buffer, LPDWORD size);

// Writes "\\name" (a name already beginning with two backslashes is copied as it is), or an empty
// string for the local computer: a null or empty name, or one equal to this computer's name
// ignoring case. *size is the buffer's size on entry and on success the size written with the NUL
// (1 for the empty result). A name beginning with '@' (ERROR_INVALID_NAME) or a buffer too small
// (ERROR_NOT_ENOUGH_MEMORY) fails with an empty result and *size 1.
BOOL NormalizeServerName(LPCSTR name, LPSTR buffer, LPDWORD size);

// Writes the server part ("\\server") of a UNC path, or an empty string (with *size 1) for a local
// path or a path on this computer. Fails with an empty result and *size 1 for a null path
// (ERROR_INVALID_PARAMETER), a UNC path without a backslash after the server name or a local path
// holding '@' (ERROR_INVALID_NAME), or a buffer too small (ERROR_NOT_ENOUGH_MEMORY). After a
// successful copy of a server part *size is left as given.
BOOL GetServerFromPath(LPCSTR path, LPSTR buffer, LPDWORD size);

// Writes "S-<revision>-<authority>-<sub>-<sub>..." with the sub-authorities as unsigned numbers.
// The authority is written as its number when it is 0, 1, 2, 3, 5 or this platform's Unix authority
// 22, and as "UnknownAuthority!" otherwise. The SID is not validated. *size is the buffer's size
// on entry and the size needed with the NUL on return; too small gives ERROR_NOT_ENOUGH_MEMORY.
BOOL SidToText(PSID sid, LPSTR buffer, LPDWORD size);

// Whether `name` may name a new queue: not null or empty, not beginning with '-' or '/', and every
// character (by the user's default language and the ANSI page) a letter, a digit or punctuation
// other than '@', '\', '(', ')', '=' and ','. Blanks and control characters are refused.
BOOL IsValidObjectName(LPCSTR name);

}  // namespace security
