// The event log when its storage fails: a report that meets a full disk, an I/O error or a
// corrupt database fails with its error and adds nothing, the records written before stay, and the
// log goes on numbering once the fault is gone; also when the database's own file writes meet the
// full disk or the I/O error, after which the database is still sound.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <string>

#include "platform/error.h"
#include "platform/eventlog.h"
#include "testing/event_records.h"
#include "testing/fault_injection.h"
#include "testing/test_instance.h"

namespace {

using platform_test::ScopedSystemCallFault;

// Sends one insertion string with no SID and no binary data. The result is handed back unchecked,
// so a test can expect failure and read GetLastError itself.
BOOL Report(HANDLE source, DWORD id, const char* text) {
  LPCSTR strings[] = {text};
  return ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 1, id, nullptr, 1, 0, strings, nullptr);
}

// One row of a fault table: the call that is made to fail, the error it fails with, and the
// platform error the caller must then see.
struct Fault {
  const char* call;
  int error;  // errno or SQLite result code
  DWORD expected;
};

// One good record is written first, then each fault is met by a report with id 2. Because the same
// log serves all rows, a record that slipped in during one row would also break the count in the
// rows after it.
TEST(EventLogFaultTest, AFailedReportAddsNothingAndLosesNothing) {
  const Fault faults[] = {
      {"sqlite3_step", SQLITE_FULL, ERROR_DISK_FULL},
      {"sqlite3_step", SQLITE_IOERR, ERROR_WRITE_FAULT},
      {"sqlite3_step", SQLITE_CORRUPT, ERROR_EVENTLOG_FILE_CORRUPT},
      {"sqlite3_step", SQLITE_NOTADB, ERROR_EVENTLOG_FILE_CORRUPT},
      {"sqlite3_step", SQLITE_BUSY, ERROR_BUSY},
      {"sqlite3_prepare_v2", SQLITE_NOMEM, ERROR_NOT_ENOUGH_MEMORY},
  };
  platform_test::TemporaryInstance instance;
  HANDLE source = RegisterEventSourceA(nullptr, "Fault Source");
  ASSERT_NE(source, nullptr);
  ASSERT_TRUE(Report(source, 1, "before"));
  for (const Fault& fault : faults) {
    SCOPED_TRACE(std::string(fault.call) + " " + std::to_string(fault.error));
    {
      // The inner block ends the fault before the log is read back; otherwise the check itself
      // could run into it.
      ScopedSystemCallFault failing(fault.call, fault.error);
      SetLastError(0);
      EXPECT_FALSE(Report(source, 2, "lost"));
      EXPECT_EQ(GetLastError(), fault.expected);
      // Shows that the report failed because it reached the faulted call, not because an earlier
      // check turned it away.
      EXPECT_EQ(failing.injected(), 1u);
    }
    auto records = platform_test::ReadEvents();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, 1u);
    EXPECT_EQ(records[0].strings, std::vector<std::string>{"before"});
  }
  // The source handle opened before the faults is used again, so a failed report must not leave it
  // unusable.
  ASSERT_TRUE(Report(source, 3, "after"));
  auto records = platform_test::ReadEvents();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].id, 3u);
  EXPECT_TRUE(DeregisterEventSource(source));
}

// Here the fault sits below SQLite, in the system calls it makes, so SQLite's own error handling
// and rollback take part. The test above replaces the result of the SQLite call instead.
TEST(EventLogFaultTest, AFullOrFailingDiskUnderTheDatabaseLosesOnlyTheReport) {
  const Fault faults[] = {
      {"write", ENOSPC, ERROR_DISK_FULL},
      {"write", EIO, ERROR_WRITE_FAULT},  // SQLite keeps no errno for a failed write
  };
  platform_test::TemporaryInstance instance;
  HANDLE source = RegisterEventSourceA(nullptr, "Fault Source");
  ASSERT_NE(source, nullptr);
  ASSERT_TRUE(Report(source, 1, "before"));
  for (const Fault& fault : faults) {
    SCOPED_TRACE(std::to_string(fault.error));
    {
      // The database's files alone, whichever way the file layer writes.
      using Threads = ScopedSystemCallFault::Threads;
      // Both write and pwrite are armed because the test does not depend on which one the file
      // layer uses. For the same reason the two injection counts are added up below, and the sum
      // only has to be above zero.
      ScopedSystemCallFault writes("write", fault.error, 1, 0, Threads::kCallingThread,
                                   "eventlog.db");
      ScopedSystemCallFault positioned("pwrite", fault.error, 1, 0, Threads::kCallingThread,
                                       "eventlog.db");
      SetLastError(0);
      EXPECT_FALSE(Report(source, 2, "lost"));
      EXPECT_EQ(GetLastError(), fault.expected);
      EXPECT_GT(writes.injected() + positioned.injected(), 0u);
    }
    auto records = platform_test::ReadEvents();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].strings, std::vector<std::string>{"before"});
    std::string problems;
    // Reading the old record back does not prove that the file is intact, so the database is
    // checked after each fault; any problems found are printed with the failure.
    EXPECT_EQ(platform::CheckEventLogIntegrity(&problems), ERROR_SUCCESS) << problems;
  }
  ASSERT_TRUE(Report(source, 3, "after"));
  auto records = platform_test::ReadEvents();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].id, 3u);
  EXPECT_TRUE(DeregisterEventSource(source));
}

// Registration is where the database is opened and set up, so a fault there must give a null
// handle and the mapped error, not a source that fails later.
TEST(EventLogFaultTest, AnEventDatabaseThatCannotBeOpenedFailsRegistration) {
  const Fault faults[] = {
      {"open", EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {"open", ENOSPC, ERROR_DISK_FULL},
      {"sqlite3_open_v2", SQLITE_CANTOPEN, ERROR_OPEN_FAILED},
      {"sqlite3_exec", SQLITE_CORRUPT, ERROR_EVENTLOG_FILE_CORRUPT},
      {"sqlite3_exec", SQLITE_FULL, ERROR_DISK_FULL},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(std::string(fault.call) + " " + std::to_string(fault.error));
    // Created anew for each row, so that each fault meets the first opening of a database, not one
    // that an earlier row has set up.
    platform_test::TemporaryInstance instance;
    {
      ScopedSystemCallFault failing(fault.call, fault.error);
      SetLastError(0);
      EXPECT_EQ(RegisterEventSourceA(nullptr, "Fault Source"), nullptr);
      EXPECT_EQ(GetLastError(), fault.expected);
      SetLastError(0);
    }
    // Tries the same instance again without the fault: the failed attempt must leave nothing
    // behind that blocks a later registration or report.
    HANDLE source = RegisterEventSourceA(nullptr, "Fault Source");
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(Report(source, 1, "works"));
    EXPECT_TRUE(DeregisterEventSource(source));
  }
}

// A failed read must not consume anything: the same handle is read twice, first with the fault and
// then without, and the second read must still deliver the first record.
TEST(EventLogFaultTest, AReaderSeesTheStorageError) {
  platform_test::TemporaryInstance instance;
  HANDLE source = RegisterEventSourceA(nullptr, "Fault Source");
  ASSERT_NE(source, nullptr);
  ASSERT_TRUE(Report(source, 1, "one"));
  HANDLE log = OpenEventLogA(nullptr, "Application");
  ASSERT_NE(log, nullptr);
  // Far larger than the single short record, so the first read cannot fail for want of space.
  BYTE buffer[4096];
  DWORD read = 0, needed = 0;
  {
    // An extended SQLite code, which carries SQLITE_IOERR in its low byte.
    ScopedSystemCallFault failing("sqlite3_step", SQLITE_IOERR_READ);
    EXPECT_FALSE(ReadEventLogA(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer,
                               sizeof buffer, &read, &needed));
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  }
  // The position did not move: the record is read next.
  EXPECT_TRUE(ReadEventLogA(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer,
                            sizeof buffer, &read, &needed));
  // Records are packed from the start of the buffer, so the first header lies at offset 0.
  EXPECT_EQ(reinterpret_cast<EVENTLOGRECORD*>(buffer)->EventID, 1u);
  EXPECT_TRUE(CloseEventLog(log));
  EXPECT_TRUE(DeregisterEventSource(source));
}

}  // namespace
