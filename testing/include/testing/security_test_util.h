// Test helpers for the security tests: SIDs and ACLs as byte vectors, built through the public
// calls.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "platform/security.h"
#include "platform/token.h"

namespace security_test {

// The authority fills the last of the identifier's six big-endian bytes, and each sub-authority
// adds four bytes to the eight-byte head: Sid(5, {32, 544}) is S-1-5-32-544 in 16 bytes.
inline std::vector<BYTE> Sid(BYTE authority, std::initializer_list<DWORD> subs) {
  SID_IDENTIFIER_AUTHORITY id = {{0, 0, 0, 0, 0, authority}};
  std::vector<BYTE> sid(GetSidLengthRequired(static_cast<UCHAR>(subs.size())));
  EXPECT_TRUE(InitializeSid(sid.data(), &id, static_cast<BYTE>(subs.size())));
  DWORD i = 0;
  // InitializeSid sets the head and the count but leaves the sub-authorities unset, so each is
  // written here, in list order.
  for (DWORD sub : subs) *GetSidSubAuthority(sid.data(), i++) = sub;
  return sid;
}

inline std::vector<BYTE> Administrators() { return Sid(5, {32, 544}); }
inline std::vector<BYTE> Everyone() { return Sid(1, {0}); }
inline std::vector<BYTE> System() { return Sid(5, {18}); }

// The pointer borrows the vector's storage: keep the vector alive and its size unchanged while the
// pointer is in use.
inline PSID P(std::vector<BYTE>& sid) { return sid.data(); }
inline PACL A(std::vector<BYTE>& acl) { return reinterpret_cast<PACL>(acl.data()); }

// `size` covers the ACL header and every ACE to be added later, since the ACL cannot grow past it.
inline std::vector<BYTE> EmptyAcl(DWORD size) {
  std::vector<BYTE> acl(size);
  EXPECT_TRUE(InitializeAcl(reinterpret_cast<PACL>(acl.data()), size, ACL_REVISION));
  return acl;
}

// The SID of one token information class (TokenUser, TokenOwner, TokenPrimaryGroup).
inline std::vector<BYTE> TokenSid(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD needed = 0;
  // This call has no buffer and is expected to fail; it is made for the size it puts in `needed`.
  GetTokenInformation(token, kind, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  EXPECT_TRUE(GetTokenInformation(token, kind, buffer.data(), needed, &needed));
  PSID sid = nullptr;
  if (kind == TokenUser) sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (kind == TokenOwner) sid = reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
  if (kind == TokenPrimaryGroup)
    sid = reinterpret_cast<TOKEN_PRIMARY_GROUP*>(buffer.data())->PrimaryGroup;
  // Any other information class ends here with an empty vector.
  if (!sid) return {};
  const BYTE* b = static_cast<const BYTE*>(sid);
  // The SID lies inside `buffer`, which dies on return, so its bytes are copied out.
  return std::vector<BYTE>(b, b + GetLengthSid(sid));
}

// The groups of a token as (SID, attributes).
inline std::vector<std::pair<std::vector<BYTE>, DWORD>> TokenGroupList(HANDLE token) {
  DWORD needed = 0;
  GetTokenInformation(token, TokenGroups, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  EXPECT_TRUE(GetTokenInformation(token, TokenGroups, buffer.data(), needed, &needed));
  auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
  std::vector<std::pair<std::vector<BYTE>, DWORD>> out;
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    const BYTE* b = static_cast<const BYTE*>(groups->Groups[i].Sid);
    out.emplace_back(std::vector<BYTE>(b, b + GetLengthSid(groups->Groups[i].Sid)),
                     groups->Groups[i].Attributes);
  }
  return out;
}

// Attributes are ignored: a group that is present but disabled or deny-only counts too.
inline bool HasGroup(HANDLE token, const std::vector<BYTE>& sid) {
  for (const auto& [group, attributes] : TokenGroupList(token))
    if (group == sid) return true;
  return false;
}

// An impersonation token for the process's own account.
inline HANDLE SelfImpersonationToken() {
  // The process token is a primary token, so a duplicate of impersonation type is made. The caller
  // owns the returned handle and must close it.
  HANDLE process = nullptr, copy = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process));
  EXPECT_TRUE(DuplicateTokenEx(process, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                               TokenImpersonation, &copy));
  CloseHandle(process);
  return copy;
}

}  // namespace security_test
