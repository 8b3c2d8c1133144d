// The registry when its storage fails: each write that meets a full disk, an I/O error or a
// corrupt database fails with the documented error, and nothing written before is lost; a key
// creation that fails part-way leaves no part of its path behind.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <string>

#include "platform/registry.h"
#include "registry_test_util.h"
#include "testing/fault_injection.h"
#include "testing/test_instance.h"

namespace {

using platform_test::ScopedSystemCallFault;
using registry_test::Key;

struct StorageFault {
  const char* name;
  int code;  // SQLite result code
  LONG error;
};

constexpr StorageFault kStorageFaults[] = {
    {"disk full", SQLITE_FULL, ERROR_DISK_FULL},
    {"I/O error", SQLITE_IOERR, ERROR_REGISTRY_IO_FAILED},
    {"I/O error while writing", SQLITE_IOERR_WRITE, ERROR_REGISTRY_IO_FAILED},
    {"corrupt database", SQLITE_CORRUPT, ERROR_REGISTRY_CORRUPT},
};

class RegistryFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(registry_test::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Faults", &key_), ERROR_SUCCESS);
    ASSERT_EQ(registry_test::SetDword(key_.get(), "kept", 1), ERROR_SUCCESS);
  }

  DWORD Kept() {
    DWORD value = 0, size = sizeof value;
    EXPECT_EQ(RegQueryValueExA(key_.get(), "kept", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    return value;
  }

  platform_test::TemporaryInstance instance_;
  Key key_;
};

TEST_F(RegistryFaultTest, SetValueFailsWithTheStorageErrorAndKeepsTheOldValue) {
  for (const StorageFault& fault : kStorageFaults) {
    SCOPED_TRACE(fault.name);
    {
      ScopedSystemCallFault failing("sqlite3_step", fault.code, 1, 0);
      EXPECT_EQ(registry_test::SetDword(key_.get(), "kept", 2), fault.error);
      EXPECT_EQ(registry_test::SetDword(key_.get(), "new", 3), fault.error);
      EXPECT_GT(failing.injected(), 0u);
    }
    EXPECT_EQ(Kept(), 1u);
    std::string bytes;
    DWORD type = 0;
    EXPECT_EQ(registry_test::Get(key_.get(), "new", &type, &bytes), ERROR_FILE_NOT_FOUND);
  }
  // The store works again once the fault is gone.
  EXPECT_EQ(registry_test::SetDword(key_.get(), "kept", 4), ERROR_SUCCESS);
  EXPECT_EQ(Kept(), 4u);
}

TEST_F(RegistryFaultTest, DeleteValueFailsWithTheStorageErrorAndKeepsTheValue) {
  for (const StorageFault& fault : kStorageFaults) {
    SCOPED_TRACE(fault.name);
    {
      ScopedSystemCallFault failing("sqlite3_step", fault.code);
      EXPECT_EQ(RegDeleteValueA(key_.get(), "kept"), fault.error);
    }
    EXPECT_EQ(Kept(), 1u);
  }
}

// Fails the nth step of a key creation for every n the creation takes: each failure is the
// documented error and leaves nothing of the new path, and the first n the creation does not
// reach creates the whole path.
TEST_F(RegistryFaultTest, CreateKeyFailingAtAnyStepLeavesNoPartOfThePath) {
  for (const StorageFault& fault : kStorageFaults) {
    SCOPED_TRACE(fault.name);
    std::string top = std::string("New") + std::to_string(fault.code);
    bool created = false;
    for (unsigned nth = 1; nth < 64 && !created; ++nth) {
      SCOPED_TRACE("failing step " + std::to_string(nth));
      Key made;
      DWORD disposition = 0;
      LONG rc;
      unsigned injected;
      {
        ScopedSystemCallFault failing("sqlite3_step", fault.code, nth);
        rc = registry_test::Create(key_.get(), top + "\\Middle\\Leaf", &made, &disposition);
        injected = failing.injected();
      }
      if (injected == 0) {
        EXPECT_EQ(rc, ERROR_SUCCESS);
        EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
        created = true;
        continue;
      }
      EXPECT_EQ(rc, fault.error);
      Key probe;
      EXPECT_EQ(RegOpenKeyExA(key_.get(), top.c_str(), 0, KEY_READ, probe.out()),
                ERROR_FILE_NOT_FOUND);
    }
    EXPECT_TRUE(created);
    Key leaf;
    EXPECT_EQ(RegOpenKeyExA(key_.get(), (top + "\\Middle\\Leaf").c_str(), 0, KEY_READ, leaf.out()),
              ERROR_SUCCESS);
  }
  EXPECT_EQ(Kept(), 1u);
}

TEST_F(RegistryFaultTest, DeleteKeyFailingAtAnyStepKeepsTheKey) {
  Key doomed;
  ASSERT_EQ(registry_test::Create(key_.get(), "Doomed", &doomed), ERROR_SUCCESS);
  ASSERT_EQ(registry_test::SetDword(doomed.get(), "inside", 7), ERROR_SUCCESS);
  doomed.Reset();
  bool deleted = false;
  for (unsigned nth = 1; nth < 32 && !deleted; ++nth) {
    SCOPED_TRACE("failing step " + std::to_string(nth));
    LONG rc;
    unsigned injected;
    {
      ScopedSystemCallFault failing("sqlite3_step", SQLITE_FULL, nth);
      rc = RegDeleteKeyA(key_.get(), "Doomed");
      injected = failing.injected();
    }
    if (injected == 0) {
      EXPECT_EQ(rc, ERROR_SUCCESS);
      deleted = true;
      continue;
    }
    EXPECT_EQ(rc, ERROR_DISK_FULL);
    Key still;
    ASSERT_EQ(RegOpenKeyExA(key_.get(), "Doomed", 0, KEY_READ, still.out()), ERROR_SUCCESS);
    DWORD value = 0, size = sizeof value;
    EXPECT_EQ(RegQueryValueExA(still.get(), "inside", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 7u);
  }
  EXPECT_TRUE(deleted);
}

// A registry database that cannot be opened or set up: the first call fails with the storage
// error, and the next call, the fault gone, opens it.
TEST(RegistryOpenFaultTest, ADatabaseThatCannotBeSetUpFailsTheCallAndIsOpenedLater) {
  struct OpenFault {
    const char* call;
    int error;
    LONG expected;
  };
  const OpenFault faults[] = {
      {"open", ENOSPC, ERROR_DISK_FULL},
      {"open", EACCES, ERROR_ACCESS_DENIED},
      {"sqlite3_open_v2", SQLITE_CANTOPEN, ERROR_CANTOPEN},
      {"sqlite3_exec", SQLITE_IOERR, ERROR_REGISTRY_IO_FAILED},
      {"sqlite3_exec", SQLITE_CORRUPT, ERROR_REGISTRY_CORRUPT},
      {"sqlite3_exec", SQLITE_NOTADB, ERROR_BADDB},
      {"sqlite3_exec", SQLITE_FULL, ERROR_DISK_FULL},
  };
  for (const OpenFault& fault : faults) {
    SCOPED_TRACE(std::string(fault.call) + " " + std::to_string(fault.error));
    platform_test::TemporaryInstance instance;
    Key key;
    {
      ScopedSystemCallFault failing(fault.call, fault.error);
      EXPECT_EQ(registry_test::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Later", &key), fault.expected);
      EXPECT_EQ(failing.injected(), 1u);
    }
    ASSERT_EQ(registry_test::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Later", &key), ERROR_SUCCESS);
    EXPECT_EQ(registry_test::SetDword(key.get(), "value", 1), ERROR_SUCCESS);
  }
}

}  // namespace
