// ACEs of every layout in an ACL: a type whose layout holds a SID makes the ACL valid only when the
// whole SID lies inside the ACE; a type whose layout is not read here needs only its header.
#include <gtest/gtest.h>

#include <vector>

#include "platform/error.h"
#include "platform/security.h"
#include "testing/security_test_util.h"

namespace {

using Bytes = std::vector<BYTE>;

// One ACE: type, flags 0, its size, then `body`.
Bytes Ace(BYTE type, const Bytes& body) {
  Bytes ace = {type, 0, static_cast<BYTE>(4 + body.size()), 0};
  ace.insert(ace.end(), body.begin(), body.end());
  return ace;
}

// An ACL of revision 4 that holds exactly `ace`, in a buffer of exactly its size.
Bytes AclOf(const Bytes& ace) {
  WORD size = static_cast<WORD>(8 + ace.size());
  Bytes acl = {4, 0, static_cast<BYTE>(size & 0xFF), static_cast<BYTE>(size >> 8), 1, 0, 0, 0};
  acl.insert(acl.end(), ace.begin(), ace.end());
  return acl;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(AceLayout, AnAclIsValidOnlyWhenEveryAceHoldsTheSidItsTypeLaysOut) {
  const Bytes mask = {0x01, 0, 0, 0};
  const Bytes sid = security_test::Everyone();  // 12 bytes
  const Bytes guid(16, 0x5A);
  auto object_flags = [](BYTE flags) { return Bytes{flags, 0, 0, 0}; };
  const Bytes app_data = {1, 2, 3, 4};
  struct Case {
    const char* name;
    Bytes ace;
    bool valid;
  } cases[] = {
      {"allowed with its SID", Ace(ACCESS_ALLOWED_ACE_TYPE, Join({mask, sid})), true},
      {"allowed without room for a SID", Ace(ACCESS_ALLOWED_ACE_TYPE, mask), false},
      {"compound, header only (layout not read)", Ace(0x4, {}), true},
      {"unknown type, header only", Ace(0x40, {}), true},
      {"allowed callback with SID and data", Ace(0x9, Join({mask, sid, app_data})), true},
      {"allowed callback, mask only", Ace(0x9, mask), false},
      {"mandatory label, mask only", Ace(0x11, mask), false},
      {"mandatory label with its SID", Ace(0x11, Join({mask, sid})), true},
      {"allowed object, mask only", Ace(0x5, mask), false},
      {"allowed object without GUIDs", Ace(0x5, Join({mask, object_flags(0), sid})), true},
      {"allowed object whose GUID hides the SID", Ace(0x5, Join({mask, object_flags(1), sid})),
       false},
      {"allowed object with one GUID", Ace(0x5, Join({mask, object_flags(1), guid, sid})), true},
      {"denied object with both GUIDs, SID cut short",
       Ace(0x6, Join({mask, object_flags(3), guid, guid, Bytes(sid.begin(), sid.end() - 4)})),
       false},
      {"denied object with both GUIDs", Ace(0x6, Join({mask, object_flags(3), guid, guid, sid})),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes acl = AclOf(c.ace);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(IsValidAcl(reinterpret_cast<PACL>(acl.data())) != FALSE, c.valid);
    if (!c.valid) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ACL));
    }
  }
}

}  // namespace
