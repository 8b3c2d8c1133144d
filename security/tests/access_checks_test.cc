// The access checks: the refusals made before any check, queue checks against a thread's own
// token, and, with two real local accounts whose processes connect over a pipe, the server rights
// of an Administrators member and of another account and the owner test of job requests.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access_test_util.h"
#include "platform/account.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/pipe.h"
#include "platform/token.h"
#include "security/access_control.h"
#include "testing/client_process.h"
#include "testing/security_test_util.h"
#include "testing/test_accounts.h"
#include "testing/test_instance.h"

namespace {

using access_test::Allowed;
using access_test::Descriptor;
using access_test::TestObject;

// A private queue descriptor with the given DACL, as SetQueueSD would leave it.
PSECURITY_DESCRIPTOR QueueDescriptor(const std::string& kind,
                                     const std::vector<access_test::Ace>& aces = {}) {
  PSECURITY_DESCRIPTOR sd = security::BuildDefaultQueueSD();
  EXPECT_NE(sd, nullptr);
  std::vector<BYTE> dacl = Descriptor(kind, aces);
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  GENERIC_MAPPING mapping = security::BatchGenericMapping;
  EXPECT_TRUE(
      SetPrivateObjectSecurity(DACL_SECURITY_INFORMATION, dacl.data(), &sd, &mapping, token));
  CloseHandle(token);
  return sd;
}

class AccessCheckTest : public ::testing::Test {
 protected:
  platform_test::TemporaryInstance instance_;
  TestObject server_{"SOFTWARE\\Test\\Server"};
  TestObject queue_{"SOFTWARE\\Test\\Queues\\batch"};
};

TEST_F(AccessCheckTest, ServerRightsOtherThanOperateOrAdministerAreRefusedUnchecked) {
  server_.Set(security::BuildDefaultServerSD());
  // No pipe is looked at: a check that were made would fail on the null handle instead.
  for (DWORD right : {0x000Au, 0x0001u, 0x000Bu, 0u, GENERIC_ALL}) {
    SCOPED_TRACE(right);
    EXPECT_FALSE(security::CheckServerAccess(server_.object, nullptr, right));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_FALSE(security::CheckServerAccess(server_.object, nullptr, BATCH_ACCESS_OPERATE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // A server without a descriptor denies; a queue without one grants.
  server_.Set(nullptr);
  EXPECT_FALSE(security::CheckServerAccess(server_.object, nullptr, BATCH_ACCESS_OPERATE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
  EXPECT_TRUE(security::CheckQueueAccess(queue_.object, nullptr));
  EXPECT_TRUE(security::CheckQueueAccessAsThread(queue_.object));
}

TEST_F(AccessCheckTest, AThreadTokenMaySubmitByTheQueueDacl) {
  const std::vector<BYTE> everyone = security_test::Everyone();
  HANDLE self = security_test::SelfImpersonationToken();
  struct Case {
    const char* what;
    const char* kind;
    std::vector<access_test::Ace> aces;
    bool impersonating;
    bool granted;
    DWORD error;
  } cases[] = {
      {"NULL DACL", "null", {}, true, true, 0},
      {"submit for everyone", "acl", {Allowed(0x1, everyone)}, true, true, 0},
      {"empty DACL", "acl", {}, true, false, ERROR_ACCESS_DENIED},
      {"another account only",
       "acl",
       {Allowed(0x1, security_test::Sid(22, {1, 4242}))},
       true,
       false,
       ERROR_ACCESS_DENIED},
      {"not impersonating", "acl", {Allowed(0x1, everyone)}, false, false, ERROR_NO_TOKEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    queue_.Set(QueueDescriptor(c.kind, c.aces));
    if (c.impersonating) {
      ASSERT_TRUE(SetThreadToken(nullptr, self));
    }
    SetLastError(0);
    EXPECT_EQ(security::CheckQueueAccessAsThread(queue_.object) != FALSE, c.granted);
    if (!c.granted) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    RevertToSelf();
  }
  CloseHandle(self);
}

// Checks read the descriptor under the object's lock while replacements free the old one: under
// the address sanitizer a check that read a replaced descriptor would be reported.
TEST_F(AccessCheckTest, ChecksMeetReplacementsSafely) {
  const std::vector<BYTE> everyone = security_test::Everyone();
  queue_.Set(security::BuildDefaultQueueSD());
  ASSERT_TRUE(security::ApplyStoredDescriptor(queue_.object));
  std::vector<BYTE> submit = Descriptor("acl", {Allowed(0x1, everyone)});
  std::vector<BYTE> open = Descriptor("null");
  std::atomic<int> denied{0};
  std::vector<std::thread> checkers;
  for (int t = 0; t < 4; ++t) {
    checkers.emplace_back([&] {
      HANDLE self = security_test::SelfImpersonationToken();
      SetThreadToken(nullptr, self);
      for (int i = 0; i < 300; ++i)
        if (!security::CheckQueueAccessAsThread(queue_.object)) ++denied;
      RevertToSelf();
      CloseHandle(self);
    });
  }
  for (int i = 0; i < 100; ++i) {
    std::vector<BYTE> sent = (i % 2) ? open : submit;
    ASSERT_TRUE(security::SetQueueSD(queue_.object, sent.data(), static_cast<DWORD>(sent.size())));
  }
  for (std::thread& checker : checkers) checker.join();
  EXPECT_EQ(denied.load(), 0);  // both descriptors let everyone submit
  EXPECT_EQ(queue_.Stored(), queue_.Current());
}

// ---- Two real accounts over a real pipe -------------------------------------------------------

constexpr char kPipe[] = "\\\\.\\pipe\\AccessPipe";

// What the server thread found for one client.
struct Verdicts {
  bool operate = false, administer = false;
  DWORD operate_error = 0;
  bool owner_a = false;   // owner test on a job of account A
  bool owner_b = false;   // owner test on a job of account B
  bool either_b = false;  // owner or operator test on a job of account B
  bool upper_b = false;   // owner test on a job whose owner is B's name in capitals
  bool submit = false;    // queue whose DACL lets only account A submit
};

class PipeAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform_test::TestAccounts::CanCreate())
      GTEST_SKIP() << "needs the superuser to make test accounts";
    accounts_ = std::make_unique<platform_test::TestAccounts>();
    ASSERT_TRUE(accounts_->ok());
    // Account A's group is the administrators' group; B is in no special group.
    ASSERT_TRUE(platform::WriteSetting("admingroup", accounts_->group));
    ASSERT_TRUE(platform::WriteSetting("computername", "QHOST"));
    std::filesystem::permissions(instance_.root(), std::filesystem::perms(0755));

    server_.Set(security::BuildDefaultServerSD());
    ASSERT_TRUE(security::ApplyStoredDescriptor(server_.object));
    queue_.Set(QueueDescriptor("acl", {Allowed(0x1, UserSid(accounts_->user_a))}));
  }

  static std::vector<BYTE> UserSid(const std::string& name) {
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD sid_length = SECURITY_MAX_SID_SIZE;
    char domain[64];
    DWORD domain_length = sizeof domain;
    SID_NAME_USE use;
    EXPECT_TRUE(LookupAccountNameA(nullptr, name.c_str(), sid.data(), &sid_length, domain,
                                   &domain_length, &use));
    sid.resize(sid_length);
    return sid;
  }

  std::string JobOf(const std::string& user) const { return "QHOST\\" + user; }
  static std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }

  // One connection: a process of uid/gid sends `requester`; a server thread reads it and makes
  // every check, as a connection thread of the service does.
  Verdicts Serve(uid_t uid, gid_t gid, const std::string& requester) {
    SECURITY_DESCRIPTOR open;
    EXPECT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &open, FALSE};
    HANDLE pipe = CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, 0, PIPE_UNLIMITED_INSTANCES, 4096,
                                   4096, 0, &attributes);
    EXPECT_NE(pipe, INVALID_HANDLE_VALUE);
    Verdicts verdicts;
    std::string heard;
    std::thread server([&] {
      if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
      char c = 0;
      DWORD got = 0;
      while (ReadFile(pipe, &c, 1, &got, nullptr) && got == 1 && c != '\n') heard += c;
      verdicts.operate = security::CheckServerAccess(server_.object, pipe, BATCH_ACCESS_OPERATE);
      verdicts.operate_error = GetLastError();
      verdicts.administer =
          security::CheckServerAccess(server_.object, pipe, BATCH_ACCESS_ADMINISTER);
      const char* name = heard.c_str();
      verdicts.owner_a = security::CheckJobAccess(JobOf(accounts_->user_a).c_str(), pipe, name,
                                                  JOB_ACCESS_OWNER_TEST, server_.object);
      verdicts.owner_b = security::CheckJobAccess(JobOf(accounts_->user_b).c_str(), pipe, name,
                                                  JOB_ACCESS_OWNER_TEST, server_.object);
      verdicts.either_b = security::CheckJobAccess(JobOf(accounts_->user_b).c_str(), pipe, name,
                                                   JOB_ACCESS_OWNER_TEST | JOB_ACCESS_OPERATOR_TEST,
                                                   server_.object);
      verdicts.upper_b = security::CheckJobAccess(Upper(JobOf(accounts_->user_b)).c_str(), pipe,
                                                  name, JOB_ACCESS_OWNER_TEST, server_.object);
      verdicts.submit = security::CheckQueueAccess(queue_.object, pipe);
      DWORD written = 0;
      WriteFile(pipe, "ok", 2, &written, nullptr);
      FlushFileBuffers(pipe);
      DisconnectNamedPipe(pipe);
    });
    pid_t client = platform_test::StartClientAs(uid, gid, instance_.root() + "/pipes/ACCESSPIPE",
                                                requester + "\n", "ok");
    server.join();
    EXPECT_EQ(platform_test::WaitForClient(client), platform_test::kClientServed);
    EXPECT_EQ(heard, requester);
    CloseHandle(pipe);
    return verdicts;
  }

  platform_test::TemporaryInstance instance_;
  std::unique_ptr<platform_test::TestAccounts> accounts_;
  TestObject server_{"SOFTWARE\\Test\\Server"};
  TestObject queue_{"SOFTWARE\\Test\\Queues\\batch"};
};

TEST_F(PipeAccessTest, AnAdministratorsMemberHoldsBothServerRights) {
  Verdicts a = Serve(accounts_->uid_a, accounts_->gid_a, JobOf(accounts_->user_a));
  EXPECT_TRUE(a.operate);
  EXPECT_TRUE(a.administer);
  EXPECT_TRUE(a.owner_a);   // its own job
  EXPECT_FALSE(a.owner_b);  // not its job ...
  EXPECT_TRUE(a.either_b);  // ... but an operator may act on it
  EXPECT_TRUE(a.submit);
}

TEST_F(PipeAccessTest, AnotherAccountHoldsNeitherServerRight) {
  Verdicts b = Serve(accounts_->uid_b, accounts_->gid_b, JobOf(accounts_->user_b));
  EXPECT_FALSE(b.operate);
  EXPECT_EQ(b.operate_error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(b.administer);
  EXPECT_TRUE(b.owner_b);  // its own job, without the operate right
  EXPECT_TRUE(b.either_b);
  EXPECT_FALSE(b.owner_a);
  EXPECT_FALSE(b.submit);  // only A may submit into the queue
}

TEST_F(PipeAccessTest, TheOwnerTestTakesOnlyTheClientsOwnName) {
  // B names A as the requester: the name matches A's job, but B is not A.
  Verdicts b = Serve(accounts_->uid_b, accounts_->gid_b, JobOf(accounts_->user_a));
  EXPECT_FALSE(b.owner_a);
  EXPECT_FALSE(b.owner_b);  // nor does naming A make B the owner of its own job
  EXPECT_FALSE(b.either_b);

  // A job whose owner was written in capitals is B's when B names itself: the owner and the
  // requester compare ignoring case. The requester must still be B's exact account name, since
  // account names that differ in case are different accounts here.
  Verdicts own = Serve(accounts_->uid_b, accounts_->gid_b, "qhost\\" + accounts_->user_b);
  EXPECT_TRUE(own.owner_b);
  EXPECT_TRUE(own.upper_b);
  Verdicts capitals = Serve(accounts_->uid_b, accounts_->gid_b, Upper(JobOf(accounts_->user_b)));
  EXPECT_FALSE(capitals.owner_b);
  EXPECT_FALSE(capitals.upper_b);
}

}  // namespace
