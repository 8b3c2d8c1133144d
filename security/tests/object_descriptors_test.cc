// The server's and the queues' descriptors: the defaults, the start-up step over a stored "pSD",
// the filters that decide what a client may set, and replacements written through to the registry.
#include <gtest/gtest.h>

#include <vector>

#include "access_test_util.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/memory.h"
#include "platform/token.h"
#include "security/access_control.h"
#include "testing/security_test_util.h"
#include "testing/test_instance.h"

namespace {

using access_test::AcesOf;
using access_test::Allowed;
using access_test::DaclOf;
using access_test::Denied;
using access_test::Descriptor;
using access_test::OwnerOf;
using access_test::TestObject;
using security_test::Administrators;
using security_test::Sid;

// Follows an object's security descriptor from the built-in default through start-up to
// replacement by a client, and checks both the copy in memory and the one in the registry.
// Start-up either stores the default or takes over the stored DACL; after that, a client's DACL
// passes a filter before it is stored and put in force. As the case names use the masks, 0x1 is
// submit, 0x2 operate and 0x8 administer, so 0xA joins the last two.
const std::vector<BYTE> kAdmins = Administrators();
const std::vector<BYTE> kAlice = Sid(22, {1, 1001});
const std::vector<BYTE> kBob = Sid(22, {1, 1002});

// Reads TokenOwner, the owner given to objects the process creates, which can differ from the
// token's user.
std::vector<BYTE> ProcessOwner() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  std::vector<BYTE> owner = security_test::TokenSid(token, TokenOwner);
  CloseHandle(token);
  return owner;
}

class ObjectDescriptorTest : public ::testing::Test {
 protected:
  // Must stay the first member: the keys of the two objects are then created inside the temporary
  // instance and closed before it goes away.
  platform_test::TemporaryInstance instance_;
  TestObject server_{"SOFTWARE\\Test\\Server"};
  TestObject queue_{"SOFTWARE\\Test\\Queues\\batch"};
};

TEST_F(ObjectDescriptorTest, AFreshServerStoresTheAdministratorsOnlyDefault) {
  server_.Set(security::BuildDefaultServerSD());
  ASSERT_NE(server_.descriptor(), nullptr) << GetLastError();
  // No "pSD" exists yet, so this call writes the default to the registry, as the comparison of
  // Stored and Current confirms.
  ASSERT_TRUE(security::ApplyStoredDescriptor(server_.object)) << GetLastError();

  std::vector<access_test::Ace> expected = {Allowed(0xA, kAdmins)};
  EXPECT_EQ(AcesOf(DaclOf(server_.descriptor())), expected);
  EXPECT_EQ(DaclOf(server_.descriptor())->AclSize, 1024);  // room to add ACEs in place
  EXPECT_EQ(OwnerOf(server_.descriptor()), ProcessOwner());
  EXPECT_EQ(server_.Stored(), server_.Current());

  queue_.Set(security::BuildDefaultQueueSD());
  ASSERT_NE(queue_.descriptor(), nullptr);
  ASSERT_TRUE(security::ApplyStoredDescriptor(queue_.object));
  // DaclOf returns null for an absent DACL too, so the flag is needed to tell that the DACL is
  // present and NULL.
  BOOL present = FALSE;
  EXPECT_EQ(DaclOf(queue_.descriptor(), &present), nullptr);
  EXPECT_TRUE(present);  // a NULL DACL: everyone may submit
  EXPECT_EQ(queue_.Stored(), queue_.Current());
}

TEST_F(ObjectDescriptorTest, AStoredDescriptorGivesItsDaclOnly) {
  // Owner and ACEs both differ from the default, so the checks below show which parts are taken
  // from the stored value.
  std::vector<BYTE> stored =
      Descriptor("acl", {Allowed(0x2, kAlice), Allowed(0xA, kAdmins)}, 512, kBob);
  server_.Store(stored);
  // The default has to be in place first: start-up changes its DACL and keeps its owner.
  server_.Set(security::BuildDefaultServerSD());
  ASSERT_TRUE(security::ApplyStoredDescriptor(server_.object)) << GetLastError();
  std::vector<access_test::Ace> expected = {Allowed(0x2, kAlice), Allowed(0xA, kAdmins)};
  EXPECT_EQ(AcesOf(DaclOf(server_.descriptor())), expected);
  EXPECT_EQ(OwnerOf(server_.descriptor()), ProcessOwner());  // not Bob
  EXPECT_EQ(server_.Stored(), stored);                       // left as it was

  // An empty value is replaced by the default.
  queue_.Store({});
  queue_.Set(security::BuildDefaultQueueSD());
  ASSERT_TRUE(security::ApplyStoredDescriptor(queue_.object));
  EXPECT_EQ(queue_.Stored(), queue_.Current());
}

TEST_F(ObjectDescriptorTest, AStoredValueThatIsNoDescriptorFailsTheStartUp) {
  // The full value has 1076 bytes: a 20-byte header, two SIDs of 16 and an ACL of 1024. The 876
  // that remain cannot hold the ACL. The second value, 7 bytes, is shorter than the header itself.
  std::vector<BYTE> broken = Descriptor("acl", {Allowed(0x2, kAlice)});
  broken.resize(broken.size() - 200);  // the DACL reaches past the value's end
  for (const std::vector<BYTE>& value : {broken, std::vector<BYTE>(7, 0x55)}) {
    server_.Store(value);
    server_.Set(security::BuildDefaultServerSD());
    // Taken after Set, so the comparison shows that a failed start-up leaves the default untouched
    // in memory.
    std::vector<BYTE> before = server_.Current();
    EXPECT_FALSE(security::ApplyStoredDescriptor(server_.object));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
    EXPECT_EQ(server_.Current(), before);
  }
}

// What FilterServerDacl makes of a client's DACL; `copy` when the result cannot be `sd` itself.
TEST(FilterServerDacl, KeepsOperatorAndAdministratorAcesAndTheAdministrators) {
  platform_test::TemporaryInstance instance;
  using Aces = std::vector<access_test::Ace>;
  struct Case {
    const char* what;
    const char* kind;
    // Denied ACEs, submit and GENERIC_ALL are dropped, while a mask of 0x0 stays. Where two
    // refused ACEs are neighbours, a loop that steps on after a deletion would miss the second.
    Aces given;
    // Total size of the ACL with its 8-byte header. An ACE for a SID with two sub-authorities
    // takes 24 bytes: 4 of header, 4 of mask and 16 of SID. So 8 + 24 is full after one entry, and
    // adding the administrators needs a larger copy.
    DWORD acl_size;
    // The administrators come out with a full 0xA entry. Of their masks 0x2, 0xA and 0x8, the 0x2
    // before the full entry is gone and the 0x8 behind it stays. An inherit-only entry does not
    // apply to the object itself, so it is replaced by one without flags.
    Aces result;
    // A NULL, absent or empty DACL leads to a new descriptor whatever the size; otherwise the edit
    // is made in place while there is room.
    bool copy;
  } cases[] = {
      {"NULL DACL", "null", {}, 1024, {Allowed(0xA, kAdmins)}, true},
      {"no DACL", "none", {}, 1024, {Allowed(0xA, kAdmins)}, true},
      {"empty DACL", "acl", {}, 1024, {Allowed(0xA, kAdmins)}, true},
      {"denied, submit and an operator",
       "acl",
       {Denied(0x2, kBob), Allowed(0x1, kBob), Allowed(0x2, kAlice)},
       1024,
       {Allowed(0x2, kAlice), Allowed(0xA, kAdmins)},
       false},
      {"administrators with administer alone",
       "acl",
       {Allowed(0x8, kAdmins)},
       1024,
       {Allowed(0xA, kAdmins)},
       false},
      {"the first administrators ACE decides",
       "acl",
       {Allowed(0x2, kAlice), Allowed(0x2, kAdmins), Allowed(0xA, kAdmins), Allowed(0x8, kAdmins)},
       1024,
       {Allowed(0x2, kAlice), Allowed(0xA, kAdmins), Allowed(0x8, kAdmins)},
       false},
      {"two adjacent refused ACEs",
       "acl",
       {Allowed(0x8, kAlice), Denied(0x8, kBob), Allowed(GENERIC_ALL, kBob), Allowed(0x0, kBob)},
       1024,
       {Allowed(0x8, kAlice), Allowed(0x0, kBob), Allowed(0xA, kAdmins)},
       false},
      {"inherit-only administrators",
       "acl",
       {Allowed(0xA, kAdmins, INHERIT_ONLY_ACE | CONTAINER_INHERIT_ACE)},
       1024,
       {Allowed(0xA, kAdmins)},
       false},
      {"no room left",
       "acl",
       {Allowed(0x2, kAlice)},
       8 + 24,
       {Allowed(0x2, kAlice), Allowed(0xA, kAdmins)},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built afresh for each case, because the filter may edit these bytes.
    std::vector<BYTE> sd = Descriptor(c.kind, c.given, c.acl_size);
    PSECURITY_DESCRIPTOR result = security::FilterServerDacl(sd.data());
    ASSERT_NE(result, nullptr) << GetLastError();
    EXPECT_EQ(result != sd.data(), c.copy);
    EXPECT_TRUE(IsValidSecurityDescriptor(result));
    EXPECT_EQ(AcesOf(DaclOf(result)), c.result);
    // Only a copy is a separate allocation that the caller frees; otherwise the result is the
    // vector's own memory.
    if (result != sd.data()) LocalFree(result);
  }
}

TEST(FilterQueueDacl, KeepsOnlySubmitAces) {
  using Aces = std::vector<access_test::Ace>;
  // The mask must be exactly 0x1: an ACE with 0x3 is removed whole, not cut down to submit.
  // Administrators get no entry added, so an empty result stays empty and grants nobody access.
  struct Case {
    const char* what;
    const char* kind;
    Aces given;
    Aces result;
  } cases[] = {
      {"submit and more",
       "acl",
       {Allowed(0x1, kAlice), Allowed(0x3, kBob)},
       {Allowed(0x1, kAlice)}},
      {"denied, none and generic",
       "acl",
       {Denied(0x1, kBob), Allowed(0x0, kBob), Allowed(GENERIC_READ, kBob), Allowed(0x1, kAdmins)},
       {Allowed(0x1, kAdmins)}},
      {"empty stays empty", "acl", {}, {}},
      {"nothing survives", "acl", {Allowed(0x2, kAlice), Allowed(0x8, kAlice)}, {}},
      {"NULL DACL", "null", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BYTE> sd = Descriptor(c.kind, c.given);
    // This filter only removes entries and never needs more room, so it returns the descriptor it
    // was given.
    EXPECT_EQ(security::FilterQueueDacl(sd.data()), sd.data());
    EXPECT_EQ(AcesOf(DaclOf(sd.data())), c.result);
  }
  // AcesOf gives an empty list for a NULL DACL and for an empty one. This separate check makes
  // sure that NULL, which admits everyone, has not turned into empty, which admits no one.
  std::vector<BYTE> open = Descriptor("null");
  BOOL present = FALSE;
  security::FilterQueueDacl(open.data());
  EXPECT_EQ(DaclOf(open.data(), &present), nullptr);
  EXPECT_TRUE(present);
}

// Takes both objects through start-up, so each test begins with the defaults in force and stored.
class SetDescriptorTest : public ObjectDescriptorTest {
 protected:
  void SetUp() override {
    server_.Set(security::BuildDefaultServerSD());
    ASSERT_TRUE(security::ApplyStoredDescriptor(server_.object));
    queue_.Set(security::BuildDefaultQueueSD());
    ASSERT_TRUE(security::ApplyStoredDescriptor(queue_.object));
  }
};

TEST_F(SetDescriptorTest, TheServerTakesTheFilteredDaclAndStoresIt) {
  // Bob's submit right means nothing on the server and is dropped; the administrators are added
  // although the client left them out.
  std::vector<BYTE> sent = Descriptor("acl", {Allowed(0x2, kAlice), Allowed(0x1, kBob)});
  ASSERT_TRUE(security::SetServerSD(server_.object, sent.data(), static_cast<DWORD>(sent.size())))
      << GetLastError();
  std::vector<access_test::Ace> expected = {Allowed(0x2, kAlice), Allowed(0xA, kAdmins)};
  EXPECT_EQ(AcesOf(DaclOf(server_.descriptor())), expected);
  // The sent descriptor names another owner, S-1-22-1-4242, so this shows that only its DACL is
  // used.
  EXPECT_EQ(OwnerOf(server_.descriptor()), ProcessOwner());
  EXPECT_EQ(server_.Stored(), server_.Current());

  // Neither open to everyone nor closed to all: both restore the default.
  for (const char* kind : {"null", "acl"}) {
    SCOPED_TRACE(kind);
    // Without a list of ACEs, "acl" gives an empty DACL, which grants no access at all, while
    // "null" grants everything.
    std::vector<BYTE> open = Descriptor(kind);
    ASSERT_TRUE(
        security::SetServerSD(server_.object, open.data(), static_cast<DWORD>(open.size())));
    std::vector<access_test::Ace> only_admins = {Allowed(0xA, kAdmins)};
    EXPECT_EQ(AcesOf(DaclOf(server_.descriptor())), only_admins);
    EXPECT_EQ(server_.Stored(), server_.Current());
  }

  DWORD length = 0;
  // The copy is the caller's to release with LocalFree, and `length` receives its size in bytes.
  PSECURITY_DESCRIPTOR copy = security::CopyObjectDescriptor(server_.object, &length);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::vector<BYTE>(static_cast<BYTE*>(copy), static_cast<BYTE*>(copy) + length),
            server_.Current());
  LocalFree(copy);
}

TEST_F(SetDescriptorTest, ABrokenDescriptorChangesNothing) {
  std::vector<BYTE> before = server_.Current();
  // Passed with a length of 40, the 20-byte header is complete, but the 1024-byte ACL it refers to
  // cannot fit.
  std::vector<BYTE> sent = Descriptor("acl", {Allowed(0x2, kAlice)});
  // Length short of the DACL, and a header of the absolute form.
  EXPECT_FALSE(security::SetServerSD(server_.object, sent.data(), 40));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
  // A null pointer with length 0 gets the same error as malformed bytes.
  EXPECT_FALSE(security::SetQueueSD(queue_.object, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
  EXPECT_EQ(server_.Current(), before);
  // The registry is compared as well, since a rejected descriptor must not reach it either.
  EXPECT_EQ(server_.Stored(), before);
}

TEST_F(SetDescriptorTest, AFailedWriteKeepsTheDescriptorInForce) {
  std::vector<BYTE> before = queue_.Current();
  // The object still holds its handle to the key, but a write through it now fails with
  // ERROR_KEY_DELETED.
  ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test\\Queues\\batch"), ERROR_SUCCESS);
  std::vector<BYTE> sent = Descriptor("acl", {Allowed(0x1, kAlice)});
  EXPECT_FALSE(security::SetQueueSD(queue_.object, sent.data(), static_cast<DWORD>(sent.size())));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_KEY_DELETED));
  // Holds only if the new descriptor takes effect after the registry write has succeeded; swapping
  // first would leave memory and registry apart.
  EXPECT_EQ(queue_.Current(), before);
}

TEST_F(SetDescriptorTest, AQueueKeepsSubmitAcesOnly) {
  std::vector<BYTE> sent = Descriptor("acl", {Allowed(0x1, kAlice), Allowed(0x3, kBob)});
  ASSERT_TRUE(security::SetQueueSD(queue_.object, sent.data(), static_cast<DWORD>(sent.size())));
  // Bob's 0x3 included submit, yet the whole entry goes, so he can no longer submit.
  std::vector<access_test::Ace> expected = {Allowed(0x1, kAlice)};
  EXPECT_EQ(AcesOf(DaclOf(queue_.descriptor())), expected);
  EXPECT_EQ(queue_.Stored(), queue_.Current());
}

}  // namespace
