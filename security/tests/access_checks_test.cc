// The access checks: the refusals made before any check, queue checks against a thread's own
// token, and, with two real local accounts whose processes connect over a pipe, the server rights
// of an Administrators member and of another account and the owner test of job requests.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

  // The host compares ignoring case, the account exactly: account names that differ in case are
  // different accounts here, so a job whose owner is B's name in capitals is not B's, and a
  // requester must be B's exact account name.
  Verdicts own = Serve(accounts_->uid_b, accounts_->gid_b, "qhost\\" + accounts_->user_b);
  EXPECT_TRUE(own.owner_b);
  EXPECT_FALSE(own.upper_b);
  Verdicts capitals = Serve(accounts_->uid_b, accounts_->gid_b, Upper(JobOf(accounts_->user_b)));
  EXPECT_FALSE(capitals.owner_b);
  EXPECT_FALSE(capitals.upper_b);
}

// A second local account whose name is B's in capitals, made for one test and removed after it.
// Accounts of this kind left by a test process that died are removed on the next one.
class CaseTwin {
 public:
  explicit CaseTwin(const std::string& name) : name_(name) {
    RemoveStale();
    // --badname: the account tools refuse capitals unless told to take them.
    made_ = Run("useradd --badname -M -U -s /usr/sbin/nologin " + name_);
    struct passwd* entry = made_ ? getpwnam(name_.c_str()) : nullptr;
    if (entry) uid_ = entry->pw_uid, gid_ = entry->pw_gid;
    made_ = entry != nullptr;
  }
  ~CaseTwin() {
    if (made_) Run("userdel " + name_);
  }
  CaseTwin(const CaseTwin&) = delete;
  CaseTwin& operator=(const CaseTwin&) = delete;

  bool made() const { return made_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  // The account tools fail with 1 or 10 while another process holds their files' locks.
  static bool Run(const std::string& command) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      int status = std::system((command + " >/dev/null 2>&1").c_str());
      if (status == 0) return true;
      if (!WIFEXITED(status) || (WEXITSTATUS(status) != 1 && WEXITSTATUS(status) != 10))
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  static void RemoveStale() {
    std::ifstream passwd("/etc/passwd");
    std::string line;
    while (std::getline(passwd, line)) {
      if (line.rfind("QTSTB", 0) != 0) continue;
      std::string name = line.substr(0, line.find(':'));
      std::string pid = name.substr(5);
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (kill(std::stoi(pid), 0) != 0 && errno == ESRCH) Run("userdel " + name);
    }
  }

  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false;
};

TEST_F(PipeAccessTest, AccountsWhoseNamesDifferOnlyInCaseDoNotShareJobs) {
  CaseTwin twin(Upper(accounts_->user_b));
  ASSERT_TRUE(twin.made());
  // B names itself: the job of the account with B's name in capitals is not B's.
  Verdicts b = Serve(accounts_->uid_b, accounts_->gid_b, JobOf(accounts_->user_b));
  EXPECT_TRUE(b.owner_b);
  EXPECT_FALSE(b.upper_b);
  // The other account names itself: its own job is its, B's is not.
  Verdicts upper = Serve(twin.uid(), twin.gid(), JobOf(Upper(accounts_->user_b)));
  EXPECT_TRUE(upper.upper_b);
  EXPECT_FALSE(upper.owner_b);
  EXPECT_FALSE(upper.either_b);  // nor is it an operator
}

}  // namespace
