// MapUser's order of look-up, the administration operations and their reference counts.
#include "mapping/user_mapping.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mapping/mapping_admin.h"
#include "mapping_fixture.h"
#include "qclient/protocol.h"
#include "testing/test_accounts.h"

namespace mapping_test {
namespace {

// Runs the mapping code on real test accounts: which From entry wins, when a stored password is
// needed, how reference counts follow the mappings, and what is refused. Some tests plant entries
// with WriteMapping, others use AddUserMapping and the other administration calls and check the
// outcome through MapUser or the raw values. Tests on the UserMapping fixture are skipped where
// accounts cannot be created. SidOf returns a vector larger than its SID, so the length has to
// come from GetLengthSid.
std::vector<uint8_t> SidOf(const std::string& name) {
  std::vector<uint8_t> sid(1024);
  DWORD sid_size = 1024, domain_size = 256;
  char domain[256];
  SID_NAME_USE use;
  // EXPECT is used because a fatal assertion returns without a value, which a function with a
  // result cannot do.
  EXPECT_TRUE(
      LookupAccountNameA(nullptr, name.c_str(), sid.data(), &sid_size, domain, &domain_size, &use));
  return sid;
}

class UserMapping : public MappingInstance {
 protected:
  void SetUp() override {
    if (!platform_test::TestAccounts::CanCreate()) GTEST_SKIP() << "needs the superuser";
    MappingInstance::SetUp();
    // The accounts are made when the fixture is constructed, before SetUp runs, so a failure there
    // can be reported only here.
    ASSERT_TRUE(accounts_.ok());
  }
  std::string Mapped(const std::string& owner) {
    char domain[256] = {}, name[256] = {};
    // The null password keeps stored passwords out of the result, so these tests need only the
    // From entries.
    if (!mapping::MapUser(owner.c_str(), domain, name, nullptr)) return "fails";
    return name;
  }
  platform_test::TestAccounts accounts_;
};

TEST_F(UserMapping, OwnersFindTheMostParticularMapping) {
  auto a = SidOf(accounts_.user_a);
  auto b = SidOf(accounts_.user_b);
  auto group = SidOf(accounts_.group);
  // The two users alternate so that a wrong pick shows: HOSTB\bob must give user_a from (hostB,
  // bob), while (hostB, *) and (*, bob) would both give user_b.
  WriteMapping("*", "*", a.data());
  WriteMapping("hostB", "*", b.data());
  WriteMapping("hostB", "bob", a.data());
  WriteMapping("*", "bob", b.data());
  // hostG\alice must fail although (*, *) has a usable account, because the search does not go on
  // past an entry that was found.
  WriteMapping("hostG", "*", group.data());
  struct Case {
    const char* owner;
    std::string expected;
  } cases[] = {
      {"hostB\\alice", accounts_.user_b},  // (hostB, *) before (*, *)
      {"hostC\\alice", accounts_.user_a},  // only (*, *)
      {"HOSTB\\bob", accounts_.user_a},    // (hostB, bob); host names ignore case
      {"hostC\\bob", accounts_.user_b},    // (*, bob) before (*, *)
      {"\\bob", accounts_.user_b},         // empty host: only "*" hosts
      {"\\carol", accounts_.user_a},
      {"hostG\\alice", "fails"},  // a group is no account to run as
      {"no-backslash", "fails"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner);
    EXPECT_EQ(Mapped(c.owner), c.expected);
  }
  // The host limit from both sides: 512 characters are refused, while 511 pass and, having no
  // entry of their own, fall to (*, bob).
  EXPECT_EQ(Mapped(std::string(512, 'h') + "\\bob"), "fails");
  EXPECT_EQ(Mapped(std::string(511, 'h') + "\\bob"), accounts_.user_b);
}

TEST_F(UserMapping, PasswordIsWantedOnlyForLaunching) {
  BOOL needs = FALSE;
  ASSERT_TRUE(mapping::AddUserMapping(nullptr, "*", "*", "", accounts_.user_a.c_str(), &needs));
  // The account has no stored password yet, which is what the flag reports.
  EXPECT_TRUE(needs);
  char domain[256], name[256], password[32];
  EXPECT_TRUE(mapping::MapUser("h\\u", domain, name, nullptr));
  // Differs from the call above only in asking for the password; with none stored, the whole
  // look-up fails.
  EXPECT_FALSE(mapping::MapUser("h\\u", domain, name, password));
  mapping::CredentialBlock block{};
  ASSERT_TRUE(mapping::MakePasswordBlock("pass word", &block));
  ASSERT_TRUE(mapping::SetAccountPassword(nullptr, "", accounts_.user_a.c_str(), block.data()));
  ASSERT_TRUE(mapping::MapUser("h\\u", domain, name, password));
  EXPECT_STREQ(password, "pass word");
  EXPECT_EQ(name, accounts_.user_a);
  // Two 256-byte texts join to at most 255 + 255 + 2 = 512 bytes, so 600 is enough.
  char qualified[600];
  DWORD size = sizeof qualified;
  ASSERT_TRUE(mapping::BuildQualifiedName(domain, name, qualified, &size));
  EXPECT_EQ(std::string(qualified), std::string(domain) + "\\" + name);
}

TEST_F(UserMapping, ReferencesCountTheMappingsWhenThePasswordComesLater) {
  BOOL needs = FALSE;
  const char* a = accounts_.user_a.c_str();
  ASSERT_TRUE(mapping::AddUserMapping(nullptr, "h1", "*", "", a, &needs));
  ASSERT_TRUE(mapping::AddUserMapping(nullptr, "h2", "*", "", a, &needs));
  EXPECT_TRUE(needs);
  mapping::CredentialBlock block{};
  ASSERT_TRUE(mapping::MakePasswordBlock("pw", &block));
  ASSERT_TRUE(mapping::SetAccountPassword(nullptr, "", a, block.data()));
  // Both mappings came before the password, so the new entry must start at 2, the number of
  // mappings present, and not at 1.
  EXPECT_EQ(mapping::CredentialReferences(Value("PCL"), 0), 2u);
  ASSERT_TRUE(mapping::AddUserMapping(nullptr, "h3", "*", "", a, &needs));
  // The password is stored by now, so the third mapping asks for none and raises the count to 3.
  EXPECT_FALSE(needs);
  EXPECT_EQ(mapping::CredentialReferences(Value("PCL"), 0), 3u);

  mapping::UserMappingList list;
  ASSERT_TRUE(mapping::EnumUserMappings(nullptr, &list));
  ASSERT_EQ(list.size(), 3u);
  // Position 1 is h2 only if the list comes in the order h1, h2, h3, so the test fixes that order
  // too.
  EXPECT_EQ(list[1].host, "h2");
  EXPECT_EQ(list[1].account, accounts_.user_a);

  // One removal leaves the password; the last one takes it.
  ASSERT_TRUE(mapping::RemoveUserMapping(nullptr, "h1", "*"));
  ASSERT_TRUE(mapping::RemoveUserMapping(nullptr, "h2", "*"));
  EXPECT_EQ(mapping::CredentialReferences(Value("PCL"), 0), 1u);
  ASSERT_TRUE(mapping::RemoveUserMapping(nullptr, "h3", "*"));
  // With the last mapping gone, the account must leave both values, or their positions would no
  // longer agree.
  EXPECT_EQ(mapping::CredentialCount(Value("PCL")), 0u);
  EXPECT_EQ(mapping::CredentialAclCount(Value("ACL")), 0u);
  HKEY gone = nullptr;
  // Opens the host key itself and not the user key under it: the host key must go with its last
  // user.
  EXPECT_EQ(RegOpenKeyExA(from_, "h3", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
}

TEST_F(UserMapping, AdministrationRefusals) {
  BOOL needs = FALSE;
  ASSERT_TRUE(mapping::AddUserMapping(nullptr, "h", "u", "", accounts_.user_a.c_str(), &needs));
  struct Case {
    const char* what;
    std::string account;
    DWORD error;
  } cases[] = {
      {"mapping exists", accounts_.user_b, ERROR_ALREADY_EXISTS},
      {"not a user", accounts_.group, ERROR_INVALID_LOGON_TYPE},
      {"unknown account", "nosuchaccount-x", ERROR_NONE_MAPPED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(mapping::AddUserMapping(nullptr, "h", "u", "", c.account.c_str(), &needs));
    EXPECT_EQ(GetLastError(), c.error);
  }
  char domain[256], name[256];
  ASSERT_TRUE(mapping::MapUser("h\\u", domain, name, nullptr));
  EXPECT_EQ(name, accounts_.user_a);  // unchanged
  // The host key exists but has no such user, so the removal has to fail on the user.
  EXPECT_FALSE(mapping::RemoveUserMapping(nullptr, "h", "other"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(QualifiedName, SizesAndShortBuffers) {
  char buffer[16];
  // 7 is one byte short of the 8 that DOM\bob takes. An empty and a null domain both count as
  // none, so 4 bytes are exactly enough and 3 are not.
  struct Case {
    const char* domain;
    DWORD given;
    BOOL ok;
    DWORD need;
  } cases[] = {
      {"DOM", 16, TRUE, 8}, {"DOM", 7, FALSE, 8}, {"", 4, TRUE, 4}, {nullptr, 3, FALSE, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    DWORD size = c.given;
    EXPECT_EQ(mapping::BuildQualifiedName(c.domain, "bob", buffer, &size), c.ok);
    // The needed size must come back from failed calls as well as from successful ones.
    EXPECT_EQ(size, c.need);
  }
  // 100 is ample, so the null buffer alone causes the failure.
  DWORD size = 100;
  EXPECT_FALSE(mapping::BuildQualifiedName("D", "n", nullptr, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(UserMapping, TheServicesOwnAccountIsTheOneNonUserAccountMapped) {
  static const BYTE kLocalSystem[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  WriteMapping("svc", "*", const_cast<BYTE*>(kLocalSystem));
  auto group = SidOf(accounts_.group);
  WriteMapping("grp", "*", group.data());
  // The password starts with text in it, so the empty string expected below proves that the call
  // cleared it.
  char domain[256] = {}, name[256] = {}, password[32] = "left over";
  BYTE sid[mapping::kMaxSidSize];
  DWORD sid_size = sizeof sid;
  // No stored password is wanted for it, and none is given.
  ASSERT_TRUE(mapping::MapUserWithSid("svc\\anyone", domain, name, password, sid, &sid_size));
  EXPECT_STREQ(name, "SYSTEM");
  EXPECT_STREQ(password, "");
  // The call has replaced the room with the SID's length, so sid_size is set back before it is
  // used again.
  EXPECT_EQ(sid_size, sizeof kLocalSystem);
  EXPECT_TRUE(mapping::IsServiceAccount(sid));
  // A group still maps to nothing.
  sid_size = sizeof sid;
  EXPECT_FALSE(mapping::MapUserWithSid("grp\\anyone", domain, name, nullptr, sid, &sid_size));
  // A user's SID comes with its mapping; the user is not the service's account.
  auto a = SidOf(accounts_.user_a);
  WriteMapping("usr", "*", a.data());
  sid_size = sizeof sid;
  ASSERT_TRUE(mapping::MapUserWithSid("usr\\anyone", domain, name, nullptr, sid, &sid_size));
  EXPECT_EQ(sid_size, GetLengthSid(a.data()));
  // EqualSid compares only the SIDs themselves; the vector's unused tail plays no part.
  EXPECT_TRUE(EqualSid(sid, a.data()));
  EXPECT_FALSE(mapping::IsServiceAccount(sid));
}

}  // namespace
}  // namespace mapping_test
