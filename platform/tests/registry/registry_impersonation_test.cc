// The registry and the event log on a thread that impersonates an ordinary account: the service's
// stores are its own, so handles the service opened keep their access and events are written,
// while keys the thread opens itself are checked against its token (reading only).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/error.h"
#include "platform/eventlog.h"
#include "platform/handle.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/token.h"
#include "registry_test_util.h"
#include "testing/event_records.h"
#include "testing/test_accounts.h"
#include "testing/test_instance.h"

namespace {

using registry_test::Key;

// Prepares, as the service, a key with one value and one subkey, which the tests then reach from a
// thread with another identity. The accounts and the instance are held by pointer so that neither
// is set up when SetUp skips.
class ImpersonatingThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform_test::TestAccounts::CanCreate()) GTEST_SKIP() << "test accounts need root";
    accounts_ = std::make_unique<platform_test::TestAccounts>();
    ASSERT_TRUE(accounts_->ok());
    instance_ = std::make_unique<platform_test::TemporaryInstance>();
    ASSERT_EQ(registry_test::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Service", &service_key_),
              ERROR_SUCCESS);
    ASSERT_EQ(registry_test::SetDword(service_key_.get(), "before", 1), ERROR_SUCCESS);
    Key existing;
    ASSERT_EQ(registry_test::Create(service_key_.get(), "Existing", &existing), ERROR_SUCCESS);
  }

  // Runs `work` on a new thread (one that has used no store yet, as a connection thread) while
  // it impersonates the second test account.
  void AsClient(const std::function<void()>& work) {
    // An impersonation token belongs to one thread, so the test's own thread keeps the service's
    // identity. A failed ASSERT in the lambda leaves only the lambda: the work is then not run,
    // but the thread is still joined.
    std::thread thread([&] {
      HANDLE token = platform::CreateTokenForUnixAccount(accounts_->uid_b);
      ASSERT_NE(token, nullptr);
      ASSERT_TRUE(ImpersonateLoggedOnUser(token));
      // An ASSERT that fails inside the work returns from the work alone, so the thread still
      // reverts and closes its token.
      work();
      EXPECT_TRUE(RevertToSelf());
      CloseHandle(token);
    });
    // Joining here keeps the captured references valid and lets the caller check what the work
    // left behind as soon as AsClient returns.
    thread.join();
  }

  // Members are destroyed in reverse order: the key first, then the instance, then the accounts.
  std::unique_ptr<platform_test::TestAccounts> accounts_;
  std::unique_ptr<platform_test::TemporaryInstance> instance_;
  Key service_key_;
};

TEST_F(ImpersonatingThreadTest, AHandleOpenedByTheServiceKeepsItsAccess) {
  AsClient([&] {
    // The handle was opened before the impersonation began, so its granted access counts and not
    // the client's token.
    EXPECT_EQ(registry_test::SetDword(service_key_.get(), "written", 5), ERROR_SUCCESS);
    DWORD value = 0, size = sizeof value;
    EXPECT_EQ(RegQueryValueExA(service_key_.get(), "before", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(RegDeleteValueA(service_key_.get(), "before"), ERROR_SUCCESS);
  });
  // Back on the service's thread, the write and the deletion must both have reached the store.
  DWORD value = 0, size = sizeof value;
  EXPECT_EQ(RegQueryValueExA(service_key_.get(), "written", nullptr, nullptr,
                             reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(RegQueryValueExA(service_key_.get(), "before", nullptr, nullptr, nullptr, nullptr),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(ImpersonatingThreadTest, KeysTheThreadOpensAreCheckedAgainstItsToken) {
  AsClient([&] {
    Key read;
    DWORD disposition = 0;
    // Create opens a key that exists, and asking for KEY_READ alone keeps the request within what
    // the client may have.
    EXPECT_EQ(RegCreateKeyExA(service_key_.get(), "Existing", 0, nullptr, 0, KEY_READ, nullptr,
                              read.out(), &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    // The new handle carries just the rights asked for, although its parent handle can write.
    EXPECT_EQ(registry_test::SetDword(read.get(), "denied", 1), ERROR_ACCESS_DENIED);
    Key opened;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Service", 0, KEY_READ, opened.out()),
              ERROR_SUCCESS);
    DWORD value = 0, size = sizeof value;
    EXPECT_EQ(RegQueryValueExA(opened.get(), "before", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 1u);
    // Writing rights and new keys are not the client's.
    Key write;
    // The same key that opened for reading above is refused here, because this helper asks for
    // more than reading rights.
    EXPECT_EQ(registry_test::Create(service_key_.get(), "Existing", &write), ERROR_ACCESS_DENIED);
    // Reading rights are requested again, but the key would have to be made, and that is what the
    // client is denied.
    EXPECT_EQ(RegCreateKeyExA(service_key_.get(), "Fresh", 0, nullptr, 0, KEY_READ, nullptr,
                              write.out(), nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(registry_test::SetDword(HKEY_LOCAL_MACHINE, "denied", 1), ERROR_ACCESS_DENIED);
  });
  // The refused creation must not have left a key behind.
  Key fresh;
  EXPECT_EQ(RegOpenKeyExA(service_key_.get(), "Fresh", 0, KEY_READ, fresh.out()),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(ImpersonatingThreadTest, TheServicesOwnTokenKeepsAllAccess) {
  std::thread thread([&] {
    // ImpersonateSelf gives the thread a copy of the process token. The thread does impersonate,
    // but as the service, so the outcome must follow from whose token it is and not from the mere
    // fact of impersonating.
    ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
    Key fresh;
    EXPECT_EQ(registry_test::Create(service_key_.get(), "Fresh", &fresh), ERROR_SUCCESS);
    EXPECT_EQ(registry_test::SetDword(fresh.get(), "value", 1), ERROR_SUCCESS);
    EXPECT_TRUE(RevertToSelf());
  });
  thread.join();
}

TEST_F(ImpersonatingThreadTest, EventsAreWrittenWhateverTheThreadImpersonates) {
  // Opened before impersonating, while the source in the lambda is opened during it; both paths
  // must write.
  HANDLE service_source = RegisterEventSourceA(nullptr, "Service");
  ASSERT_NE(service_source, nullptr);
  AsClient([&] {
    LPCSTR strings[] = {"from the service's source"};
    EXPECT_TRUE(ReportEventA(service_source, EVENTLOG_INFORMATION_TYPE, 1, 10, nullptr, 1, 0,
                             strings, nullptr));
    HANDLE source = RegisterEventSourceA(nullptr, "Client");
    ASSERT_NE(source, nullptr) << GetLastError();
    strings[0] = "from a source opened while impersonating";
    EXPECT_TRUE(
        ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 1, 11, nullptr, 1, 0, strings, nullptr));
    EXPECT_TRUE(DeregisterEventSource(source));
  });
  EXPECT_TRUE(DeregisterEventSource(service_source));
  auto records = platform_test::ReadEvents();
  // The thread wrote event 10 before event 11 and was joined, so both records are present and in
  // that order.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, 10u);
  EXPECT_EQ(records[1].id, 11u);
}

}  // namespace

namespace {

// The instance's settings are the service's: a thread impersonating an account that may not read
// the instance root still sees them (and does not make the process forget them).
TEST_F(ImpersonatingThreadTest, SettingsAreTheInstancesWhateverTheThreadImpersonates) {
  {
    // The block closes the stream, so the setting is in the file before the first
    // GetComputerNameA.
    std::ofstream conf(instance_->root() + "/platform.conf");
    conf << "computername = SETHOST\n";
  }
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  ASSERT_TRUE(GetComputerNameA(name, &size));
  ASSERT_STREQ(name, "SETHOST");
  AsClient([&] {
    char seen[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD length = sizeof seen;
    ASSERT_TRUE(GetComputerNameA(seen, &length));
    EXPECT_STREQ(seen, "SETHOST");
  });
  // The earlier call replaced size with the name's length, 7 for "SETHOST", which would be too
  // small for the name and its NUL.
  size = sizeof name;
  // Read once more as the service, to show that the client's read did not drop the setting.
  ASSERT_TRUE(GetComputerNameA(name, &size));
  EXPECT_STREQ(name, "SETHOST");
}

}  // namespace
