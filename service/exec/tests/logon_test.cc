// The service's side of the logon: the connection's refusals, the checks made before the LSA is
// asked, and with a real account the record's profile strings, one impersonation token however
// often it is impersonated, the token's descriptor, and the assignment privilege left disabled
// after assignments made at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "exec/logon_record.h"
#include "platform/account.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/sync.h"
#include "platform/token.h"
#include "testing/test_accounts.h"
#include "testing/test_instance.h"

namespace {

using platform_test::TemporaryInstance;
using platform_test::TestAccounts;

// Exercises the logon code at two levels. The LsaConnection tests need no account: they check
// limits and error codes, and that output pointers are cleared on failure. The RealLogon tests
// make an account, give it a password and a full name with system tools, and publish a connection
// for the service, since LogonJobOwner takes none as an argument. A record from LogonJobOwner then
// goes through the functions that read it, impersonate it or assign its token, and is freed last.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The length counts bytes, so "C:" has length 4 and the loop runs twice. The cast suits ASCII
// text, and a zero length never touches the buffer, which may be null.
std::string Narrow(const exec::CountedText& text) {
  std::string out;
  for (USHORT i = 0; i < text.length / 2; ++i) out += static_cast<char>(text.buffer[i]);
  return out;
}

TEST(LsaConnection, RefusesWhatTheLogonCannotUse) {
  TemporaryInstance instance;
  struct Case {
    const char* what;
    std::string process;
    const char* source;
    DWORD kind;
    DWORD error;
  } cases[] = {
      {"another kind", exec::kLogonProcessName, "qarden", 2, ERROR_GEN_FAILURE},
      {"a long source name", exec::kLogonProcessName, "ninechars", 0, ERROR_GEN_FAILURE},
      {"a long process name", std::string(128, 'p'), "qarden", 0, ERROR_FILENAME_EXCED_RANGE},
      {"the outside package", exec::kLogonProcessName, "qarden", exec::kPackageOutside,
       ERROR_NO_SUCH_PACKAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as a non-null junk value, so the check for nullptr proves that a refused connection
    // clears the output.
    exec::LsaConnection* connection = reinterpret_cast<exec::LsaConnection*>(1);
    EXPECT_EQ(exec::ConnectLsa(c.process.c_str(), c.source, c.kind, &connection), c.error);
    EXPECT_EQ(connection, nullptr);
  }
  // The longest names accepted: 127 characters for the process, where 128 was refused above, and
  // eight for the source, where nine were. Eight letters fill SourceName and leave no room for a
  // NUL, hence memcmp with a length.
  exec::LsaConnection* connection = nullptr;
  ASSERT_EQ(exec::ConnectLsa(std::string(127, 'p').c_str(), "eightchr", 0, &connection),
            ERROR_SUCCESS);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(std::memcmp(connection->source.SourceName, "eightchr", 8), 0);
  EXPECT_EQ(connection->source.SourceIdentifier.LowPart, 0u);
  EXPECT_EQ(connection->package_kind, exec::kPackageStandard);
  exec::DisconnectLsa(connection);
}

TEST(LsaConnection, LogonsItCannotMakeFailBeforeTheLsaIsAsked) {
  TemporaryInstance instance;
  // A connection whose port is no handle: a request that reached the LSA would fail with
  // ERROR_INVALID_HANDLE.
  exec::LsaConnection unreachable;
  unreachable.port = reinterpret_cast<HANDLE>(0x7FFFFFF0);
  std::u16string user = Wide("someone"), password = Wide("pw"), empty;
  exec::LogonRecord* record = reinterpret_cast<exec::LogonRecord*>(1);
  EXPECT_EQ(exec::LogonThroughLsa(&unreachable, 2, empty.c_str(), password.c_str(), nullptr,
                                  nullptr, &record),
            ERROR_GEN_FAILURE);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(exec::LogonThroughLsa(&unreachable, 3, user.c_str(), password.c_str(), nullptr, nullptr,
                                  &record),
            ERROR_INVALID_LOGON_TYPE);
  // With good arguments the call gets as far as the bad port. This shows that the two errors above
  // came from earlier checks.
  EXPECT_EQ(exec::LogonThroughLsa(&unreachable, 2, user.c_str(), password.c_str(), nullptr, nullptr,
                                  &record),
            ERROR_INVALID_HANDLE);
  exec::SetServiceLsaConnection(nullptr);
  EXPECT_EQ(exec::LogonJobOwner("", "someone", "pw", 2, &record), ERROR_NOT_READY);
}

// TearDown runs even when SetUp skips or stops at a failed assertion, so lsa_ must start as null
// for the disconnect to have a defined argument.
class RealLogon : public ::testing::Test {
 protected:
  // SetUp puts this between single quotes in a shell command, so a space is fine but a single
  // quote would end the string early.
  static constexpr char kPassword[] = "Rose-garden 3";
  void SetUp() override {
    if (!TestAccounts::CanCreate()) GTEST_SKIP() << "needs the superuser to make accounts";
    accounts_ = std::make_unique<TestAccounts>();
    ASSERT_TRUE(accounts_->ok());
    // chpasswd reads "name:password" from its standard input. The account needs a password it
    // knows before LogonJobOwner can succeed.
    ASSERT_EQ(std::system(
                  ("echo '" + accounts_->user_a + ":" + kPassword + "' | chpasswd >/dev/null 2>&1")
                      .c_str()),
              0);
    // The commas separate the fields of the account's comment; the record's full name is expected
    // to stop at the first one.
    ASSERT_EQ(
        std::system(("usermod -c 'Ann Example,,,' " + accounts_->user_a + " >/dev/null").c_str()),
        0);
    ASSERT_EQ(exec::ConnectLsa(exec::kLogonProcessName, exec::kTokenSourceName, 0, &lsa_),
              ERROR_SUCCESS);
    exec::SetServiceLsaConnection(lsa_);
  }
  void TearDown() override {
    // The service's pointer is cleared before the connection is closed, so it never refers to a
    // closed one.
    exec::SetServiceLsaConnection(nullptr);
    exec::DisconnectLsa(lsa_);
  }

  TemporaryInstance instance_;
  std::unique_ptr<TestAccounts> accounts_;
  exec::LsaConnection* lsa_ = nullptr;
};

TEST_F(RealLogon, TheRecordHoldsTheProfileAndOneImpersonationToken) {
  exec::LogonRecord* record = nullptr;
  ASSERT_EQ(exec::LogonJobOwner("", accounts_->user_a.c_str(), kPassword, 2, &record),
            ERROR_SUCCESS);
  ASSERT_NE(record, nullptr);
  EXPECT_NE(record->primary_token, nullptr);
  EXPECT_EQ(Narrow(record->home_directory), "C:\\home\\" + accounts_->user_a);
  // Both lengths are in bytes, and the maximum includes the two-byte NUL. For "C:" that is length
  // 4, maximum 6, with the NUL at buffer[2].
  EXPECT_EQ(record->home_directory.maximum_length, record->home_directory.length + 2);
  EXPECT_EQ(record->home_directory.buffer[record->home_directory.length / 2], 0);
  EXPECT_EQ(Narrow(record->full_name), "Ann Example");
  EXPECT_EQ(Narrow(record->home_directory_drive), "C:");
  // An unset string is a zero length with a null buffer, not a pointer to an empty string.
  EXPECT_EQ(record->logon_script.length, 0);
  EXPECT_EQ(record->logon_script.buffer, nullptr);
  MSV1_0_INTERACTIVE_PROFILE profile = exec::ProfileOf(*record);
  // The profile points into the record's own buffers, so it may be used only until the record is
  // freed.
  EXPECT_EQ(profile.HomeDirectory.Buffer, record->home_directory.buffer);

  std::string user_sid = exec::UserSidOf(*record);
  // UserSidOf returns the SID's raw bytes in a string, not its text. For uid 1001 the text would
  // be S-1-22-1-1001.
  EXPECT_EQ(platform::SidText(user_sid.data()), "S-1-22-1-" + std::to_string(accounts_->uid_a));
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
  // differs between logons.
  EXPECT_EQ(platform::SidText(exec::LogonSidOf(*record).data()).rfind("S-1-5-5-", 0), 0u);

  // Impersonated twice, the impersonation token is made once.
  ASSERT_GE(exec::ImpersonateLogon(record), 0);
  HANDLE first = record->impersonation_token;
  ASSERT_NE(first, nullptr);
  ASSERT_GE(exec::StopImpersonation(), 0);
  ASSERT_GE(exec::ImpersonateLogon(record), 0);
  EXPECT_EQ(record->impersonation_token, first);
  ASSERT_GE(exec::StopImpersonation(), 0);
  exec::FreeLogonRecord(record);
}

TEST_F(RealLogon, TheTokensDescriptorIsTheProcessDaclAndItsOwner) {
  exec::LogonRecord* record = nullptr;
  ASSERT_EQ(exec::LogonJobOwner("", accounts_->user_a.c_str(), kPassword, 2, &record),
            ERROR_SUCCESS);
  DWORD size = 0;
  // The first call passes no buffer and a size of zero, so it fails and reports the bytes needed;
  // the second fills a buffer of that size.
  EXPECT_FALSE(exec::BuildTokenSecurity(*record, nullptr, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_GT(size, 0u);
  std::vector<BYTE> sd(size);
  ASSERT_TRUE(exec::BuildTokenSecurity(*record, sd.data(), &size));
  PSID owner = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  // The owner, and the DACL below, are pointers into sd, so the vector must stay alive and
  // unchanged while they are used.
  ASSERT_TRUE(GetSecurityDescriptorOwner(sd.data(), &owner, &defaulted));
  EXPECT_EQ(platform::SidText(owner), "S-1-22-1-" + std::to_string(accounts_->uid_a));
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  ACL_SIZE_INFORMATION info{};
  ASSERT_TRUE(GetAclInformation(dacl, &info, sizeof info, AclSizeInformation));
  ASSERT_GE(info.AceCount, 1u);
  void* last = nullptr;
  // Entries are numbered from 0. The check for at least one entry keeps the unsigned subtraction
  // from wrapping.
  ASSERT_TRUE(GetAce(dacl, info.AceCount - 1, &last));
  auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(last);
  EXPECT_EQ(ace->Mask, 0x101FFFFFu);
  // The SID is stored inline at the end of the entry, and SidStart is its first part, so its
  // address serves as the SID pointer.
  EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&ace->SidStart), owner));
  exec::FreeLogonRecord(record);
}

TEST_F(RealLogon, AssignmentsAtOnceLeaveTheAssignmentPrivilegeDisabled) {
  exec::LogonRecord* record = nullptr;
  ASSERT_EQ(exec::LogonJobOwner("", accounts_->user_a.c_str(), kPassword, 2, &record),
            ERROR_SUCCESS);
  // Makes up to 20 assignments and stops at the first error, which stays in *result. With four
  // threads that is up to 80 overlapping enable and disable rounds.
  auto assign = [record](DWORD* result) {
    for (int i = 0; i < 20 && *result == 0; ++i) {
      STARTUPINFOA startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION pi{};
      char line[] = "/bin/true";
      // Created suspended because the token must be replaced before the child runs; the end of
      // this test shows the refusal otherwise.
      if (!CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                          nullptr, &startup, &pi)) {
        *result = GetLastError();
        return;
      }
      *result = exec::AssignPrimaryToken(pi.hProcess, pi.hThread, *record);
      // Resumed even when the assignment failed, since the endless wait below would never return
      // for a suspended child.
      ResumeThread(pi.hThread);
      WaitForSingleObject(pi.hProcess, INFINITE);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  };
  DWORD results[4] = {};
  std::vector<std::thread> threads;
  // Each thread writes to its own element of results, so no lock is needed, and the values are
  // read after the joins.
  for (DWORD& result : results) threads.emplace_back(assign, &result);
  for (auto& thread : threads) thread.join();
  for (DWORD result : results) EXPECT_EQ(result, 0u);
  // Both start as the opposite of what is expected, so a query that left them unset would fail the
  // checks.
  bool held = false, enabled = true;
  ASSERT_TRUE(exec::QueryServicePrivilege(SE_ASSIGNPRIMARYTOKEN_PRIVILEGE, &held, &enabled));
  EXPECT_TRUE(held);
  EXPECT_FALSE(enabled);
  // Once the process runs it keeps the token it has.
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION pi{};
  char line[] = "/bin/true";
  ASSERT_TRUE(
      CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &pi));
  EXPECT_NE(exec::AssignPrimaryToken(pi.hProcess, pi.hThread, *record), 0u);
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  exec::FreeLogonRecord(record);
}

}  // namespace
