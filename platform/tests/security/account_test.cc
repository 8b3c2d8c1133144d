// Account look-ups: names and SIDs of well-known accounts and of local users and groups round-trip,
// with the size protocol, qualified names and the refusals.
#include "platform/account.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/instance.h"
#include "testing/security_test_util.h"
#include "testing/test_accounts.h"
#include "testing/test_instance.h"

using security_test::P;
using security_test::Sid;

namespace {

using Bytes = std::vector<BYTE>;

// The outcome of one look-up, copied out of the call's buffers. ByName fills sid and BySid fills
// name; after a failure both stay empty, and error has a meaning only then.
struct Found {
  bool ok = false;
  DWORD error = 0;
  Bytes sid;
  std::string name, domain;
  SID_NAME_USE use = SidTypeUnknown;
};

Found ByName(const std::string& name, const char* system = nullptr) {
  Found found;
  BYTE sid[SECURITY_MAX_SID_SIZE];
  char domain[256];
  DWORD sid_length = sizeof sid, domain_length = sizeof domain;
  found.ok = LookupAccountNameA(system, name.c_str(), sid, &sid_length, domain, &domain_length,
                                &found.use) != FALSE;
  // Taken right after the call, before the string and vector work below can change the last error.
  found.error = GetLastError();
  if (found.ok) {
    found.sid.assign(sid, sid + sid_length);
    found.domain = domain;
    // On success the length excludes the terminating null, while a call that fails for lack of
    // room reports it included, as BufferSizeProtocol checks.
    EXPECT_EQ(domain_length, found.domain.size());
  }
  return found;
}

Found BySid(Bytes sid) {
  Found found;
  char name[256], domain[256];
  DWORD name_length = sizeof name, domain_length = sizeof domain;
  found.ok = LookupAccountSidA(nullptr, P(sid), name, &name_length, domain, &domain_length,
                               &found.use) != FALSE;
  found.error = GetLastError();
  if (found.ok) {
    found.name = name;
    found.domain = domain;
  }
  return found;
}

class AccountTest : public testing::Test {
 protected:
  // The look-ups take the local domain name from this setting, so the tests can expect TESTHOST on
  // any machine. The temporary instance already exists here, as members are built before SetUp
  // runs.
  void SetUp() override { ASSERT_TRUE(platform::WriteSetting("computername", "TESTHOST")); }
  platform_test::TemporaryInstance instance_;
};

// Several spellings lead to one SID, but the SID leads back to a single canonical name: "root"
// resolves to the SYSTEM SID, which reads back as SYSTEM in NT AUTHORITY. Case is ignored on the
// way in. The computer name itself resolves as a domain.
TEST_F(AccountTest, WellKnownAccountsRoundTrip) {
  struct Case {
    const char* name;
    Bytes sid;
    const char* canonical;
    const char* domain;
    SID_NAME_USE use;
  } cases[] = {
      {"SYSTEM", security_test::System(), "SYSTEM", "NT AUTHORITY", SidTypeWellKnownGroup},
      {"NT AUTHORITY\\system", security_test::System(), "SYSTEM", "NT AUTHORITY",
       SidTypeWellKnownGroup},
      {"root", security_test::System(), "SYSTEM", "NT AUTHORITY", SidTypeWellKnownGroup},
      {"TESTHOST\\root", security_test::System(), "SYSTEM", "NT AUTHORITY", SidTypeWellKnownGroup},
      {"BUILTIN\\Administrators", security_test::Administrators(), "Administrators", "BUILTIN",
       SidTypeAlias},
      {"administrators", security_test::Administrators(), "Administrators", "BUILTIN",
       SidTypeAlias},
      {"Everyone", security_test::Everyone(), "Everyone", "", SidTypeWellKnownGroup},
      {"CREATOR OWNER", Sid(3, {0}), "CREATOR OWNER", "", SidTypeWellKnownGroup},
      {"TESTHOST", Sid(22, {1}), "TESTHOST", "TESTHOST", SidTypeDomain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Found by_name = ByName(c.name);
    ASSERT_TRUE(by_name.ok) << by_name.error;
    EXPECT_EQ(by_name.sid, c.sid);
    EXPECT_EQ(by_name.domain, c.domain);
    EXPECT_EQ(by_name.use, c.use);
    Found by_sid = BySid(c.sid);
    ASSERT_TRUE(by_sid.ok) << by_sid.error;
    EXPECT_EQ(by_sid.name, c.canonical);
    EXPECT_EQ(by_sid.domain, c.domain);
    EXPECT_EQ(by_sid.use, c.use);
  }
}

TEST_F(AccountTest, LocalUsersAndGroupsRoundTrip) {
  if (!platform_test::TestAccounts::CanCreate()) GTEST_SKIP() << "making test accounts needs root";
  platform_test::TestAccounts accounts;
  ASSERT_TRUE(accounts.ok());
  // Users and groups differ in the first subauthority, 1 or 2, followed by the Unix id. A uid and
  // a gid of 1000 would thus give S-1-22-1-1000 and S-1-22-2-1000, which do not collide.
  const Bytes user_sid = Sid(22, {1, static_cast<DWORD>(accounts.uid_a)});
  const Bytes group_sid = Sid(22, {2, static_cast<DWORD>(accounts.gid)});
  // The plain name, the qualified name and a host in lower case must all give the same SID and the
  // domain in its configured spelling.
  for (const std::string& name :
       {accounts.user_a, "TESTHOST\\" + accounts.user_a, "testhost\\" + accounts.user_a}) {
    SCOPED_TRACE(name);
    Found found = ByName(name);
    ASSERT_TRUE(found.ok) << found.error;
    EXPECT_EQ(found.sid, user_sid);
    EXPECT_EQ(found.domain, "TESTHOST");
    EXPECT_EQ(found.use, SidTypeUser);
  }
  Found user = BySid(user_sid);
  ASSERT_TRUE(user.ok);
  EXPECT_EQ(user.name, accounts.user_a);
  EXPECT_EQ(user.domain, "TESTHOST");
  EXPECT_EQ(user.use, SidTypeUser);

  Found group = ByName(accounts.group);
  ASSERT_TRUE(group.ok);
  EXPECT_EQ(group.sid, group_sid);
  EXPECT_EQ(group.use, SidTypeGroup);
  Found back = BySid(group_sid);
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.name, accounts.group);
  EXPECT_EQ(back.domain, "TESTHOST");
  EXPECT_EQ(back.use, SidTypeGroup);

  // The account exists, so only the foreign domain can make this fail.
  EXPECT_FALSE(ByName("OTHERHOST\\" + accounts.user_a).ok);
}

TEST_F(AccountTest, BufferSizeProtocol) {
  Bytes sid = security_test::Administrators();
  // Four bytes are too few for either string. The sizes reported back count the terminating null:
  // 15 for "Administrators" and 8 for "BUILTIN".
  char name[4], domain[4];
  DWORD name_length = sizeof name, domain_length = sizeof domain;
  SID_NAME_USE use;
  EXPECT_FALSE(
      LookupAccountSidA(nullptr, P(sid), name, &name_length, domain, &domain_length, &use));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(name_length, sizeof "Administrators");
  EXPECT_EQ(domain_length, sizeof "BUILTIN");
  // The lengths still hold the 15 and 8 from the call above, so they would suffice. With null
  // buffers the call must fail all the same and report the size again.
  EXPECT_FALSE(
      LookupAccountSidA(nullptr, P(sid), nullptr, &name_length, nullptr, &domain_length, &use));
  EXPECT_EQ(name_length, sizeof "Administrators");

  BYTE small_sid[8];
  DWORD sid_length = sizeof small_sid;
  domain_length = 0;
  EXPECT_FALSE(LookupAccountNameA(nullptr, "Administrators", small_sid, &sid_length, nullptr,
                                  &domain_length, &use));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // Eight bytes for revision, count and authority, plus two subauthorities of four bytes each,
  // make 16, twice what small_sid offers.
  EXPECT_EQ(sid_length, 16u);
  EXPECT_EQ(domain_length, sizeof "BUILTIN");
}

// All look-ups run while the array is being built, before the loop starts. This works because each
// Found keeps its own copy of the error, which later calls would otherwise overwrite.
TEST_F(AccountTest, RefusesUnknownAccountsAndOtherSystems) {
  struct Case {
    const char* what;
    Found found;
    DWORD error;
  } cases[] = {
      {"unknown name", ByName("no-such-account-anywhere"), ERROR_NONE_MAPPED},
      {"unknown domain", ByName("ELSEWHERE\\SYSTEM"), ERROR_NONE_MAPPED},
      {"empty name", ByName("TESTHOST\\"), ERROR_NONE_MAPPED},
      {"other system", ByName("SYSTEM", "\\\\OTHERHOST"), RPC_S_SERVER_UNAVAILABLE},
      {"logon SID", BySid(Sid(5, {5, 0, 1234})), ERROR_NONE_MAPPED},
      {"unknown uid", BySid(Sid(22, {1, 0x7FFFFFF3})), ERROR_NONE_MAPPED},
      {"unknown authority", BySid(Sid(9, {1})), ERROR_NONE_MAPPED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.found.ok);
    EXPECT_EQ(c.found.error, c.error);
  }
  // Naming this computer as the system is accepted with or without the leading backslashes and in
  // either case, so the refusal above is due to the other host's name.
  EXPECT_TRUE(ByName("SYSTEM", "\\\\TESTHOST").ok);
  EXPECT_TRUE(ByName("SYSTEM", "testhost").ok);
}

}  // namespace
