// Test helpers for the access-control tests: a secured object with its own registry key and lock in
// a temporary instance, and descriptors and ACE lists as plain values.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "security/access_control.h"
#include "testing/security_test_util.h"
#include "testing/test_instance.h"

namespace access_test {

// Converts access-control lists and descriptors into plain values that tests compare with ==, and
// builds descriptors from such values. Descriptor() yields the self-relative bytes a client would
// send or the registry would hold, while DaclOf, AcesOf and OwnerOf take a descriptor apart again.
// TestObject owns the key, lock and descriptor slot that a SecuredObject points to, so a change
// made through `object` shows up in descriptor() and Current(). A test calls Set before Current,
// because a new TestObject has no descriptor.
struct Ace {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  std::vector<BYTE> sid;
  bool operator==(const Ace&) const = default;
};

// The braces fill Ace by position, so the order of its fields matters here and in Denied.
inline Ace Allowed(ACCESS_MASK mask, const std::vector<BYTE>& sid, BYTE flags = 0) {
  return {ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid};
}
inline Ace Denied(ACCESS_MASK mask, const std::vector<BYTE>& sid) {
  return {ACCESS_DENIED_ACE_TYPE, 0, mask, sid};
}

// A null ACL and an ACL without entries both give an empty list; check the pointer from DaclOf
// where the difference matters.
inline std::vector<Ace> AcesOf(PACL acl) {
  std::vector<Ace> out;
  if (!acl) return out;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    LPVOID ace = nullptr;
    EXPECT_TRUE(GetAce(acl, i, &ace));
    // Allowed and denied ACEs share one layout (header, mask, SID), so this cast reads both.
    auto* simple = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // The SID lies inline from SidStart on, and its own sub-authority count gives its length.
    BYTE* sid = reinterpret_cast<BYTE*>(&simple->SidStart);
    out.push_back({simple->Header.AceType, simple->Header.AceFlags, simple->Mask,
                   std::vector<BYTE>(sid, sid + GetLengthSid(sid))});
  }
  return out;
}

// The result points into `sd` and lives no longer than it. Null means either no DACL or a NULL
// DACL; `present` is FALSE for the first and TRUE for the second.
inline PACL DaclOf(PSECURITY_DESCRIPTOR sd, BOOL* present = nullptr) {
  BOOL p = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  EXPECT_TRUE(GetSecurityDescriptorDacl(sd, &p, &acl, &defaulted));
  if (present) *present = p;
  return acl;
}

// Copies the SID, so the result may outlive the descriptor; empty when no owner is set.
inline std::vector<BYTE> OwnerOf(PSECURITY_DESCRIPTOR sd) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  EXPECT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &defaulted));
  if (!owner) return {};
  BYTE* b = static_cast<BYTE*>(owner);
  return std::vector<BYTE>(b, b + GetLengthSid(owner));
}

// A self-relative descriptor (owner `owner`, group Administrators) whose DACL is absent
// (`kind` "none"), NULL ("null"), or an ACL of `acl_size` bytes holding `aces`.
inline std::vector<BYTE> Descriptor(const std::string& kind, const std::vector<Ace>& aces = {},
                                    DWORD acl_size = 1024,
                                    std::vector<BYTE> owner = security_test::Sid(22, {1, 4242})) {
  static std::vector<BYTE> group = security_test::Administrators();
  std::vector<BYTE> acl = security_test::EmptyAcl(acl_size);
  // Entries are appended in list order, even a denied one after an allowed one. Each is copied
  // because the calls take a non-const SID pointer.
  for (Ace ace : aces) {
    if (ace.type == ACCESS_ALLOWED_ACE_TYPE)
      EXPECT_TRUE(AddAccessAllowedAceEx(security_test::A(acl), ACL_REVISION, ace.flags, ace.mask,
                                        ace.sid.data()));
    else
      EXPECT_TRUE(AddAccessDeniedAceEx(security_test::A(acl), ACL_REVISION, ace.flags, ace.mask,
                                       ace.sid.data()));
  }
  // The absolute form only points at owner, group and ACL, which must stay alive until
  // MakeSelfRelativeSD has copied them.
  SECURITY_DESCRIPTOR absolute;
  EXPECT_TRUE(InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_TRUE(SetSecurityDescriptorOwner(&absolute, owner.data(), FALSE));
  EXPECT_TRUE(SetSecurityDescriptorGroup(&absolute, group.data(), FALSE));
  // "none" makes no call, which leaves the DACL marked absent. Any other text than "null" takes
  // the ACL branch.
  if (kind == "null") {
    EXPECT_TRUE(SetSecurityDescriptorDacl(&absolute, TRUE, nullptr, FALSE));
  } else if (kind != "none") {
    EXPECT_TRUE(SetSecurityDescriptorDacl(&absolute, TRUE, security_test::A(acl), FALSE));
  }
  DWORD length = GetSecurityDescriptorLength(&absolute);
  std::vector<BYTE> out(length);
  EXPECT_TRUE(MakeSelfRelativeSD(&absolute, out.data(), &length));
  return out;
}

// A server or queue as the service holds one: a private descriptor, its lock and its own key.
class TestObject {
 public:
  explicit TestObject(const char* key_name) {
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key_, nullptr),
              ERROR_SUCCESS);
    InitializeCriticalSection(&lock_);
    // The address of the slot is handed over, not its value, so a replacement made through
    // `object` is also the one the destructor frees.
    object.descriptor = &descriptor_;
    object.lock = &lock_;
    object.key = key_;
  }
  ~TestObject() {
    if (descriptor_) DestroyPrivateObjectSecurity(&descriptor_);
    DeleteCriticalSection(&lock_);
    RegCloseKey(key_);
  }
  // A copy would hold pointers into the other object and close the same key twice.
  TestObject(const TestObject&) = delete;
  TestObject& operator=(const TestObject&) = delete;

  // Takes ownership, so `sd` must be a private object descriptor and not the bytes of a
  // Descriptor() vector. Neither the lock nor the registry is touched.
  void Set(PSECURITY_DESCRIPTOR sd) {
    if (descriptor_) DestroyPrivateObjectSecurity(&descriptor_);
    descriptor_ = sd;
  }
  PSECURITY_DESCRIPTOR descriptor() const { return descriptor_; }

  // The bytes of "pSD", empty when the value is missing.
  std::vector<BYTE> Stored() const {
    // The first call passes no buffer and only learns the size; the second reads the data.
    DWORD size = 0;
    if (RegQueryValueExA(key_, security::kDescriptorValue, nullptr, nullptr, nullptr, &size) !=
        ERROR_SUCCESS)
      return {};
    std::vector<BYTE> data(size);
    EXPECT_EQ(
        RegQueryValueExA(key_, security::kDescriptorValue, nullptr, nullptr, data.data(), &size),
        ERROR_SUCCESS);
    return data;
  }
  // The bytes of the descriptor in force.
  std::vector<BYTE> Current() const {
    // A private object descriptor is self-relative, one contiguous block, so its length covers all
    // of it.
    const BYTE* b = static_cast<const BYTE*>(descriptor_);
    return std::vector<BYTE>(b, b + GetSecurityDescriptorLength(descriptor_));
  }
  // Writes the bytes unchecked, so a test can plant malformed data; an empty vector stores a value
  // of zero length.
  void Store(const std::vector<BYTE>& bytes) {
    EXPECT_EQ(RegSetValueExA(key_, security::kDescriptorValue, 0, REG_BINARY, bytes.data(),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
  }

  security::SecuredObject object;

 private:
  HKEY key_ = nullptr;
  CRITICAL_SECTION lock_;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

}  // namespace access_test
