// Security identifiers, access control lists, security descriptors, access checks and private
// object security, in the NT binary layouts (descriptors are stored in the registry and sent over
// the wire byte for byte). Every call is pure user-space work on the caller's buffers; none keeps
// state, so all may be called from any thread.
#pragma once

#include "platform/types.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

typedef UCHAR* PUCHAR;
#ifndef MAXDWORD
#define MAXDWORD 0xFFFFFFFFu
#endif

// ---- Access masks ----------------------------------------------------------------------------

// DELETE, READ_CONTROL, WRITE_DAC, WRITE_OWNER, SYNCHRONIZE and GENERIC_* are in types.h.
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000u
#define SPECIFIC_RIGHTS_ALL 0x0000FFFFu
#define ACCESS_SYSTEM_SECURITY 0x01000000u
#define MAXIMUM_ALLOWED 0x02000000u

typedef ACCESS_MASK* PACCESS_MASK;

typedef struct _GENERIC_MAPPING {
  ACCESS_MASK GenericRead;
  ACCESS_MASK GenericWrite;
  ACCESS_MASK GenericExecute;
  ACCESS_MASK GenericAll;
} GENERIC_MAPPING, *PGENERIC_MAPPING;

// ---- SIDs: revision, sub-authority count, 6-byte authority (big-endian), 32-bit sub-authorities

#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15
#define SECURITY_MAX_SID_SIZE 68  // 8 + 4 * SID_MAX_SUB_AUTHORITIES

typedef struct _SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

typedef struct _SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];  // SubAuthorityCount entries
} SID, *PISID;
// PSID, the opaque pointer the calls take, is in types.h.

// clang-format off
#define SECURITY_NULL_SID_AUTHORITY       {{0, 0, 0, 0, 0, 0}}
#define SECURITY_WORLD_SID_AUTHORITY      {{0, 0, 0, 0, 0, 1}}
#define SECURITY_LOCAL_SID_AUTHORITY      {{0, 0, 0, 0, 0, 2}}
#define SECURITY_CREATOR_SID_AUTHORITY    {{0, 0, 0, 0, 0, 3}}
#define SECURITY_NON_UNIQUE_AUTHORITY     {{0, 0, 0, 0, 0, 4}}
#define SECURITY_NT_AUTHORITY             {{0, 0, 0, 0, 0, 5}}
// The authority of Unix accounts: S-1-22-1-<uid> for users, S-1-22-2-<gid> for groups.
#define SECURITY_UNIX_AUTHORITY           {{0, 0, 0, 0, 0, 22}}
// clang-format on

#define SECURITY_NULL_RID 0x00000000u
#define SECURITY_WORLD_RID 0x00000000u
#define SECURITY_LOCAL_RID 0x00000000u
#define SECURITY_CREATOR_OWNER_RID 0x00000000u
#define SECURITY_CREATOR_GROUP_RID 0x00000001u
#define SECURITY_DIALUP_RID 0x00000001u
#define SECURITY_NETWORK_RID 0x00000002u
#define SECURITY_BATCH_RID 0x00000003u
#define SECURITY_INTERACTIVE_RID 0x00000004u
#define SECURITY_LOGON_IDS_RID 0x00000005u
#define SECURITY_LOGON_IDS_RID_COUNT 3
#define SECURITY_SERVICE_RID 0x00000006u
#define SECURITY_AUTHENTICATED_USER_RID 0x0000000Bu
#define SECURITY_LOCAL_SYSTEM_RID 0x00000012u
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020u
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220u
#define DOMAIN_ALIAS_RID_USERS 0x00000221u
#define SECURITY_UNIX_USERS_RID 1u   // S-1-22-1-<uid>
#define SECURITY_UNIX_GROUPS_RID 2u  // S-1-22-2-<gid>

// ---- ACLs and ACEs ---------------------------------------------------------------------------

#define ACL_REVISION 2
#define ACL_REVISION_DS 4
#define MIN_ACL_REVISION ACL_REVISION
#define MAX_ACL_REVISION ACL_REVISION_DS

typedef struct _ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;  // the whole ACL, free space included
  WORD AceCount;
  WORD Sbz2;
} ACL, *PACL;

typedef struct _ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
} ACE_HEADER, *PACE_HEADER;

#define ACCESS_ALLOWED_ACE_TYPE 0x0
#define ACCESS_DENIED_ACE_TYPE 0x1
#define SYSTEM_AUDIT_ACE_TYPE 0x2
#define SYSTEM_ALARM_ACE_TYPE 0x3

#define OBJECT_INHERIT_ACE 0x01
#define CONTAINER_INHERIT_ACE 0x02
#define NO_PROPAGATE_INHERIT_ACE 0x04
#define INHERIT_ONLY_ACE 0x08
#define INHERITED_ACE 0x10
#define VALID_INHERIT_FLAGS 0x1F
#define SUCCESSFUL_ACCESS_ACE_FLAG 0x40
#define FAILED_ACCESS_ACE_FLAG 0x80

// The four simple ACE types share this layout; the SID starts at SidStart.
typedef struct _ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
} ACCESS_ALLOWED_ACE, *PACCESS_ALLOWED_ACE;
typedef ACCESS_ALLOWED_ACE ACCESS_DENIED_ACE, *PACCESS_DENIED_ACE;
typedef ACCESS_ALLOWED_ACE SYSTEM_AUDIT_ACE, *PSYSTEM_AUDIT_ACE;
typedef ACCESS_ALLOWED_ACE SYSTEM_ALARM_ACE, *PSYSTEM_ALARM_ACE;

typedef enum _ACL_INFORMATION_CLASS {
  AclRevisionInformation = 1,
  AclSizeInformation = 2,
} ACL_INFORMATION_CLASS;

typedef struct _ACL_REVISION_INFORMATION {
  DWORD AclRevision;
} ACL_REVISION_INFORMATION, *PACL_REVISION_INFORMATION;

typedef struct _ACL_SIZE_INFORMATION {
  DWORD AceCount;
  DWORD AclBytesInUse;
  DWORD AclBytesFree;
} ACL_SIZE_INFORMATION, *PACL_SIZE_INFORMATION;

// ---- Security descriptors --------------------------------------------------------------------

#define SECURITY_DESCRIPTOR_REVISION 1
#define SECURITY_DESCRIPTOR_REVISION1 1

typedef WORD SECURITY_DESCRIPTOR_CONTROL, *PSECURITY_DESCRIPTOR_CONTROL;

#define SE_OWNER_DEFAULTED 0x0001
#define SE_GROUP_DEFAULTED 0x0002
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008
#define SE_SACL_PRESENT 0x0010
#define SE_SACL_DEFAULTED 0x0020
#define SE_DACL_AUTO_INHERIT_REQ 0x0100
#define SE_SACL_AUTO_INHERIT_REQ 0x0200
#define SE_DACL_AUTO_INHERITED 0x0400
#define SE_SACL_AUTO_INHERITED 0x0800
#define SE_DACL_PROTECTED 0x1000
#define SE_SACL_PROTECTED 0x2000
#define SE_RM_CONTROL_VALID 0x4000
#define SE_SELF_RELATIVE 0x8000

// Absolute form: the parts are pointers. 40 bytes with 64-bit pointers (20 on 32-bit systems).
typedef struct _SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
} SECURITY_DESCRIPTOR, *PISECURITY_DESCRIPTOR;

// Self-relative form: a 20-byte header of byte offsets (0 = absent) followed by the parts, all in
// one buffer. This is the form stored and sent; it has the same size on every system.
typedef struct _SECURITY_DESCRIPTOR_RELATIVE {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  DWORD Owner;
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
} SECURITY_DESCRIPTOR_RELATIVE, *PISECURITY_DESCRIPTOR_RELATIVE;

typedef PVOID PSECURITY_DESCRIPTOR;

// The size of an absolute descriptor on this system (40 bytes).
#define SECURITY_DESCRIPTOR_MIN_LENGTH (sizeof(SECURITY_DESCRIPTOR))

typedef DWORD SECURITY_INFORMATION, *PSECURITY_INFORMATION;
#define OWNER_SECURITY_INFORMATION 0x00000001u
#define GROUP_SECURITY_INFORMATION 0x00000002u
#define DACL_SECURITY_INFORMATION 0x00000004u
#define SACL_SECURITY_INFORMATION 0x00000008u

// ---- Privileges (values shared with token.h) -------------------------------------------------

typedef struct _LUID {
  DWORD LowPart;
  LONG HighPart;
} LUID, *PLUID;

typedef struct _LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
} LUID_AND_ATTRIBUTES, *PLUID_AND_ATTRIBUTES;

#define SE_PRIVILEGE_ENABLED_BY_DEFAULT 0x00000001u
#define SE_PRIVILEGE_ENABLED 0x00000002u
#define SE_PRIVILEGE_REMOVED 0x00000004u
#define SE_PRIVILEGE_USED_FOR_ACCESS 0x80000000u

#define PRIVILEGE_SET_ALL_NECESSARY 1

typedef struct _PRIVILEGE_SET {
  DWORD PrivilegeCount;
  DWORD Control;
  LUID_AND_ATTRIBUTES Privilege[1];  // PrivilegeCount entries
} PRIVILEGE_SET, *PPRIVILEGE_SET;

static_assert(sizeof(SID) == 12 && sizeof(ACL) == 8 && sizeof(ACE_HEADER) == 4);
static_assert(sizeof(ACCESS_ALLOWED_ACE) == 12 && sizeof(SECURITY_DESCRIPTOR_RELATIVE) == 20);
static_assert(sizeof(LUID_AND_ATTRIBUTES) == 12 && sizeof(PRIVILEGE_SET) == 20);

// ---- SIDs ------------------------------------------------------------------------------------

// Allocates a SID with `count` (at most 8) sub-authorities, the first `count` of s0..s7. The SID is
// freed with FreeSid. Fails with ERROR_INVALID_SID for a count above 8, ERROR_INVALID_PARAMETER
// for null arguments.
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD s0, DWORD s1,
                              DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                              PSID* sid);
// Frees a SID from AllocateAndInitializeSid; returns null.
PVOID FreeSid(PSID sid);
// Writes revision, count and authority into a caller buffer of GetSidLengthRequired(count) bytes;
// the sub-authorities are left for GetSidSubAuthority. Count above 15: ERROR_INVALID_PARAMETER.
BOOL InitializeSid(PSID sid, PSID_IDENTIFIER_AUTHORITY authority, BYTE count);
DWORD GetSidLengthRequired(UCHAR count);
// Revision 1 and at most 15 sub-authorities.
BOOL IsValidSid(PSID sid);
// Equal when both are valid and byte for byte the same; FALSE (with ERROR_SUCCESS) otherwise.
BOOL EqualSid(PSID sid1, PSID sid2);
// Equal in revision, authority and every sub-authority except the last, with the same count.
BOOL EqualPrefixSid(PSID sid1, PSID sid2);
// 8 + 4 * count; undefined for an invalid SID (as on Win32), 0 here for a null one.
DWORD GetLengthSid(PSID sid);
// Copies `source` into `destination` of `length` bytes; ERROR_INSUFFICIENT_BUFFER when it is
// too small, ERROR_INVALID_SID for an invalid source.
BOOL CopySid(DWORD length, PSID destination, PSID source);
PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID sid);
PDWORD GetSidSubAuthority(PSID sid, DWORD index);
PUCHAR GetSidSubAuthorityCount(PSID sid);

// ---- ACLs ------------------------------------------------------------------------------------

// Makes an empty ACL of `length` bytes (rounded down to a multiple of 4, at most 65532) and the
// given revision (2 to 4). Too short for the 8-byte header: ERROR_INSUFFICIENT_BUFFER; a bad
// revision or a length above 65535: ERROR_INVALID_PARAMETER.
BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision);
// Revision, size and every ACE (size, bounds, SID of the simple types) consistent with the header.
BOOL IsValidAcl(PACL acl);
// AclRevisionInformation or AclSizeInformation into the caller's structure; a buffer smaller than
// the structure gives ERROR_INSUFFICIENT_BUFFER, another class ERROR_INVALID_PARAMETER.
BOOL GetAclInformation(PACL acl, LPVOID information, DWORD length, ACL_INFORMATION_CLASS kind);
// Append an ACE for `sid` at the end. ERROR_ALLOTTED_SPACE_EXCEEDED when the free space is too
// small, ERROR_INVALID_SID / ERROR_INVALID_ACL for bad arguments, ERROR_REVISION_MISMATCH for a
// revision outside 2..4. The ACL's revision is raised to `revision` when that is higher.
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid);
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, DWORD mask, PSID sid);
BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask, PSID sid);
BOOL AddAccessDeniedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask, PSID sid);
// Inserts the ACEs of a packed list (`length` bytes) before index `start` (MAXDWORD = at the end).
BOOL AddAce(PACL acl, DWORD revision, DWORD start, LPVOID list, DWORD length);
// Points *ace at ACE number `index`; ERROR_INVALID_PARAMETER when there is no such ACE.
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace);
// Removes ACE number `index`, moving the later ones down; ERROR_INVALID_PARAMETER when absent.
BOOL DeleteAce(PACL acl, DWORD index);

// ---- Security descriptors --------------------------------------------------------------------

// Makes an empty absolute descriptor (no owner, group, SACL or DACL) in
// SECURITY_DESCRIPTOR_MIN_LENGTH bytes; a revision other than 1 gives ERROR_UNKNOWN_REVISION.
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision);
// Revision 1 and every present part valid. A self-relative descriptor's offsets are trusted, so a
// descriptor that came from outside should be checked with
// platform::IsValidRelativeSecurityDescriptor and its length first.
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd);
// The length of the descriptor in self-relative form: 20 bytes plus its parts (a DACL counts its
// whole size, free space included). For a self-relative descriptor, the extent of its parts (the
// same for the packed layout MakeSelfRelativeSD writes; never past the bytes of a valid one).
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd);
BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, PSECURITY_DESCRIPTOR_CONTROL control,
                                  LPDWORD revision);
// Sets the control bits of `mask` (only the inheritance bits 0x0100..0x2000 may be set this way)
// to those of `bits`; others give ERROR_INVALID_PARAMETER.
BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, SECURITY_DESCRIPTOR_CONTROL mask,
                                  SECURITY_DESCRIPTOR_CONTROL bits);
// *present tells whether the descriptor has a DACL; a present DACL may be null (everyone has all
// access). When absent, *dacl is set to null and *defaulted to FALSE.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL* dacl,
                               LPBOOL defaulted);
BOOL GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL* sacl,
                               LPBOOL defaulted);
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner, LPBOOL defaulted);
BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID* group, LPBOOL defaulted);
// The setters work on absolute descriptors only (a self-relative one gives
// ERROR_INVALID_SECURITY_DESCR) and keep the caller's pointer: the ACL or SID must outlive the
// descriptor's use.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted);
BOOL SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL sacl, BOOL defaulted);
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted);
BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID group, BOOL defaulted);
// Writes the self-relative form of an absolute descriptor (parts in the order SACL, DACL, owner,
// group, each at a 4-byte boundary; ACLs keep their whole size). When *length is too small:
// ERROR_INSUFFICIENT_BUFFER and *length = the size needed. A self-relative input gives
// ERROR_BAD_DESCRIPTOR_FORMAT.
BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absolute, PSECURITY_DESCRIPTOR relative,
                        LPDWORD length);
// Splits a self-relative descriptor into an absolute one and four part buffers. When any buffer is
// too small: ERROR_INSUFFICIENT_BUFFER and every size set to what is needed (0 for an absent
// part; the descriptor needs SECURITY_DESCRIPTOR_MIN_LENGTH). An absolute input gives
// ERROR_BAD_DESCRIPTOR_FORMAT.
BOOL MakeAbsoluteSD(PSECURITY_DESCRIPTOR relative, PSECURITY_DESCRIPTOR absolute,
                    LPDWORD absolute_size, PACL dacl, LPDWORD dacl_size, PACL sacl,
                    LPDWORD sacl_size, PSID owner, LPDWORD owner_size, PSID group,
                    LPDWORD group_size);

// ---- Access checks ---------------------------------------------------------------------------

// Replaces the generic bits of *mask by the rights the mapping gives them.
void MapGenericMask(PDWORD mask, PGENERIC_MAPPING mapping);

// Checks whether the client of `token` (an impersonation token, e.g. from OpenThreadToken of an
// impersonating thread; a primary token gives ERROR_NO_IMPERSONATION_TOKEN) is granted `desired`
// (already mapped: generic bits give ERROR_GENERIC_NOT_MAPPED; MAXIMUM_ALLOWED asks for all that
// can be granted). The descriptor needs an owner and a group (else ERROR_INVALID_SECURITY_DESCR).
// No DACL or a null DACL grants everything; otherwise the ACEs are walked in order, generic bits in
// their masks mapped through `mapping`, inherit-only ACEs skipped: an allowed ACE for a SID of the
// token grants its bits, a denied ACE that names a bit still asked for denies. The owner is always
// granted READ_CONTROL and WRITE_DAC. ACCESS_SYSTEM_SECURITY needs SeSecurityPrivilege, WRITE_OWNER
// may come from SeTakeOwnershipPrivilege; privileges used are listed in *privileges, whose buffer
// must hold at least sizeof(PRIVILEGE_SET) (else ERROR_INSUFFICIENT_BUFFER and the size needed in
// *privileges_length). Returns TRUE when the check was made; *status tells the verdict and, when
// denied, *granted is 0 and the last error ERROR_ACCESS_DENIED (ERROR_PRIVILEGE_NOT_HELD for a
// missing privilege).
BOOL AccessCheck(PSECURITY_DESCRIPTOR sd, HANDLE token, DWORD desired, PGENERIC_MAPPING mapping,
                 PPRIVILEGE_SET privileges, LPDWORD privileges_length, LPDWORD granted,
                 LPBOOL status);

// ---- Private object security -----------------------------------------------------------------

// Makes a new self-relative descriptor for an object the caller protects itself, released with
// DestroyPrivateObjectSecurity. Owner and group come from `creator` or else from the token's
// default owner and primary group (a token is then required: ERROR_NO_TOKEN). The DACL (and SACL)
// is the creator's when present and not defaulted, else what `parent` passes on by inheritance
// (container or object rules by `is_container`), else the creator's defaulted one, else the
// token's default DACL. Generic bits in the ACE masks are mapped through `mapping`; a DACL taken
// over keeps its whole size. A creator's owner the token may not assign gives ERROR_INVALID_OWNER.
BOOL CreatePrivateObjectSecurity(PSECURITY_DESCRIPTOR parent, PSECURITY_DESCRIPTOR creator,
                                 PSECURITY_DESCRIPTOR* result, BOOL is_container, HANDLE token,
                                 PGENERIC_MAPPING mapping);
// Replaces the parts named by `information` of *object with those of `modification` (generic bits
// mapped; a new owner must be one the token may assign). On success *object points at a new
// descriptor and the old one has been released; on failure *object is unchanged.
BOOL SetPrivateObjectSecurity(SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR modification,
                              PSECURITY_DESCRIPTOR* object, PGENERIC_MAPPING mapping, HANDLE token);
// Copies the parts named by `information` into a self-relative descriptor in the caller's buffer;
// too small: ERROR_INSUFFICIENT_BUFFER with the size needed in *needed.
BOOL GetPrivateObjectSecurity(PSECURITY_DESCRIPTOR object, SECURITY_INFORMATION information,
                              PSECURITY_DESCRIPTOR result, DWORD length, PDWORD needed);
// Releases a descriptor made by Create/SetPrivateObjectSecurity.
BOOL DestroyPrivateObjectSecurity(PSECURITY_DESCRIPTOR* object);

// ---- Descriptors of kernel objects -----------------------------------------------------------

// Gives the existing file or directory `file_name` the DACL of `sd` (only
// DACL_SECURITY_INFORMATION is supported; other parts: ERROR_NOT_SUPPORTED), as POSIX permissions
// and an access ACL: access-allowed ACEs for the file's owner give the owner bits, for Everyone the
// group and other bits, for another account (S-1-22-1-uid, SYSTEM for root) or group
// (S-1-22-2-gid) a named ACL entry; read or list: r, write or add: w, execute or traverse: x,
// all: rwx; denied ACEs and other SIDs grant nothing (POSIX has no denial). On a directory, ACEs
// with OBJECT_INHERIT_ACE or CONTAINER_INHERIT_ACE also make its default ACL (what files and
// directories made in it later inherit); INHERIT_ONLY_ACE ones make only that. A NULL DACL opens
// the file to everyone (0777 for a directory, 0666 for a file) and removes any ACL. FALSE with the
// last error: the path's errors, ERROR_INVALID_SECURITY_DESCR for a descriptor that cannot be read,
// ERROR_NOT_SUPPORTED where the file system keeps no ACLs and a named entry was asked for.
BOOL SetFileSecurityA(LPCSTR file_name, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR sd);

// The parts named by `information` of an object's own descriptor, for the current process
// (GetCurrentProcess()), tokens, window stations and desktops; other kinds of handle give
// ERROR_NOT_SUPPORTED. A process or token descriptor is made from the process token's (or the
// token's own) default owner, primary group and default DACL until one is set. Buffer protocol as
// GetPrivateObjectSecurity.
BOOL GetKernelObjectSecurity(HANDLE object, SECURITY_INFORMATION information,
                             PSECURITY_DESCRIPTOR sd, DWORD length, LPDWORD needed);
// Replaces the parts named by `information` as SetPrivateObjectSecurity does, with the object's
// generic mapping and the caller's token (the thread's, else the process's).
BOOL SetKernelObjectSecurity(HANDLE object, SECURITY_INFORMATION information,
                             PSECURITY_DESCRIPTOR sd);

namespace platform {

// Whether the `length` bytes at `sd` hold a valid self-relative descriptor: header, every present
// part inside the buffer, every part valid. Use it on descriptors from outside (the wire, the
// registry) before any other call.
bool IsValidRelativeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD length);

}  // namespace platform

#pragma GCC visibility pop
