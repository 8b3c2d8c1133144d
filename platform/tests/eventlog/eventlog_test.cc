// The event log against its contract: records written through event sources come back in the
// standard record layout, reads go both ways with the documented errors, and several processes
// write at once without losing or duplicating records.
#include "platform/eventlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/sync.h"
#include "testing/test_instance.h"

namespace {

// A decoded record that owns copies of its parts, so it stays valid when ReadAll reuses or resizes
// the buffer it came from.
struct Read {
  DWORD number;
  DWORD id;
  WORD type;
  WORD category;
  std::string source;
  std::string computer;
  std::vector<BYTE> sid;
  std::vector<std::string> strings;
  std::vector<BYTE> data;
};

// Unpacks one record of ReadEventLogA's layout, checking its framing on the way.
Read Unpack(const BYTE* at) {
  EVENTLOGRECORD header;
  // The header is copied out because the source is a plain byte buffer at a caller-chosen
  // position; this avoids relying on its alignment.
  std::memcpy(&header, at, sizeof header);
  EXPECT_EQ(header.Reserved, 0x654c664cu);
  // With lengths in multiples of 4, each record that follows in the same buffer starts aligned as
  // well.
  EXPECT_EQ(header.Length % 4, 0u);
  DWORD tail;
  // The length is repeated in the last four bytes of a record, so a wrong Length shows up here as
  // a mismatch.
  std::memcpy(&tail, at + header.Length - 4, 4);
  EXPECT_EQ(tail, header.Length);
  EXPECT_EQ(header.UserSidOffset % 4, 0u);
  Read r;
  r.number = header.RecordNumber;
  r.id = header.EventID;
  r.type = header.EventType;
  r.category = header.EventCategory;
  // The two names have no offset in the header. They follow it directly, each ended by a NUL:
  // after "Batch Service", 13 characters long, the computer name starts at byte 14.
  const char* names = reinterpret_cast<const char*>(at + sizeof header);
  r.source = names;
  r.computer = names + r.source.size() + 1;
  // A record without a SID has length 0 and gives an empty vector.
  r.sid.assign(at + header.UserSidOffset, at + header.UserSidOffset + header.UserSidLength);
  const char* text = reinterpret_cast<const char*>(at + header.StringOffset);
  // An empty string still occupies its NUL, so the step is never zero: "first", "" and "third
  // insert" start at 0, 6 and 7.
  for (WORD i = 0; i < header.NumStrings; ++i) {
    r.strings.emplace_back(text);
    text += r.strings.back().size() + 1;
  }
  r.data.assign(at + header.DataOffset, at + header.DataOffset + header.DataLength);
  return r;
}

// Reads the whole log in one direction, a few records per call.
std::vector<Read> ReadAll(HANDLE log, DWORD direction) {
  // Reading goes on from the handle's current position, not from the start of the log, so a second
  // call on the same handle returns only what is left. The function returns on the first error
  // other than a short buffer, and fails the test if that is not the end of the log.
  std::vector<Read> records;
  // Kept small on purpose, so that a longer log takes several calls and the position kept between
  // them is tested too.
  std::vector<BYTE> buffer(400);
  for (;;) {
    DWORD got = 0, needed = 0;
    if (!ReadEventLogA(log, EVENTLOG_SEQUENTIAL_READ | direction, 0, buffer.data(), buffer.size(),
                       &got, &needed)) {
      // A record larger than the buffer is not skipped: the position stays put, so the same read
      // is repeated with the size that was asked for.
      if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        buffer.resize(needed);
        continue;
      }
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
      return records;
    }
    // The count returned is in bytes, and records vary in size, so the loop steps by each record's
    // own length, which is the first field of its header.
    for (DWORD at = 0; at < got;) {
      records.push_back(Unpack(buffer.data() + at));
      DWORD length;
      std::memcpy(&length, buffer.data() + at, 4);
      at += length;
    }
  }
}

class EventLogTest : public ::testing::Test {
 protected:
  // An empty list is passed as a null array with count 0. A failed ASSERT here leaves only this
  // helper; the calling test runs on, already marked as failed.
  void Report(HANDLE source, DWORD id, std::vector<const char*> strings = {}) {
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 1, id, nullptr,
                             static_cast<WORD>(strings.size()), 0,
                             strings.empty() ? nullptr : strings.data(), nullptr))
        << GetLastError();
  }
  // The framework builds a new fixture for each test, so each starts with a log of its own and
  // record numbers begin at 1.
  platform_test::TemporaryInstance instance_;
};

TEST_F(EventLogTest, RecordComesBackWithEveryField) {
  // Set before the source is registered, so that the record carries a known name in place of the
  // real host's.
  ASSERT_TRUE(platform::WriteSetting("computername", "LOGHOST"));
  HANDLE source = RegisterEventSourceA(nullptr, "Batch Service");
  ASSERT_NE(source, nullptr);
  // S-1-5-18 in binary form.
  BYTE sid[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  // The empty string in the middle must keep its place; a reader or writer that dropped it would
  // return two strings.
  LPCSTR strings[] = {"first", "", "third insert"};
  // The zero byte in the middle shows that binary data goes by its length and is not cut at a NUL.
  BYTE data[5] = {0xDE, 0xAD, 0x00, 0xBE, 0xEF};
  ASSERT_TRUE(
      ReportEventA(source, EVENTLOG_ERROR_TYPE, 1, 0xC0000061, sid, 3, sizeof data, strings, data));
  ASSERT_TRUE(DeregisterEventSource(source));

  HANDLE log = OpenEventLogA(nullptr, "Application");
  ASSERT_NE(log, nullptr);
  auto records = ReadAll(log, EVENTLOG_FORWARDS_READ);
  ASSERT_EQ(records.size(), 1u);
  const Read& r = records[0];
  EXPECT_EQ(r.number, 1u);
  EXPECT_EQ(r.id, 0xC0000061u);
  EXPECT_EQ(r.type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(r.category, 1);
  EXPECT_EQ(r.source, "Batch Service");
  EXPECT_EQ(r.computer, "LOGHOST");
  EXPECT_EQ(r.sid, std::vector<BYTE>(sid, sid + 12));
  EXPECT_EQ(r.strings, (std::vector<std::string>{"first", "", "third insert"}));
  EXPECT_EQ(r.data, std::vector<BYTE>(data, data + 5));
  ASSERT_TRUE(CloseEventLog(log));

  struct stat st {};
  // The log file must be readable and writable by its owner alone.
  ASSERT_EQ(stat(platform::InstancePath("eventlog.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A second source opened in a process whose first stays open (the mail thread's notice to this
// computer's log does so), then a reader of another process that comes and goes: the first
// source's later records are kept. (Opening the database file again must not drop the locks by
// which other processes see that the process still uses the log.)
TEST_F(EventLogTest, ASecondSourceOfAProcessLeavesTheFirstOnesRecordsKept) {
  HANDLE first = RegisterEventSourceA(nullptr, "Batch Service");
  ASSERT_NE(first, nullptr);
  Report(first, 1);
  HANDLE second = RegisterEventSourceA(nullptr, "Batch Service");
  ASSERT_NE(second, nullptr);
  Report(second, 2);
  // POSIX record locks belong to the process: closing any descriptor of a file drops them all,
  // even those taken through another descriptor. Closing the second source while the first is open
  // brings about that situation.
  ASSERT_TRUE(DeregisterEventSource(second));
  // Another process's reader of the database, as any client that reads the log.
  const std::string path = platform::InstancePath("eventlog.db");
  const std::string script =
      "import sqlite3\nc = sqlite3.connect('" + path +
      "')\nc.execute('SELECT COUNT(*) FROM records').fetchall()\nc.close()\n";
  pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    execl("/usr/bin/python3", "python3", "-c", script.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. Status 127 tells the parent that the interpreter is missing,
    // and _exit keeps the child from running the parent's cleanup.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "needs python3";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Written through the first source after the other process has closed the database; this is the
  // record that would be lost if the locks had gone.
  Report(first, 3);
  HANDLE log = OpenEventLogA(nullptr, "Application");
  ASSERT_NE(log, nullptr);
  std::vector<DWORD> ids;
  for (const Read& r : ReadAll(log, EVENTLOG_FORWARDS_READ)) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<DWORD>{1, 2, 3}));
  ASSERT_TRUE(CloseEventLog(log));
  ASSERT_TRUE(DeregisterEventSource(first));
}

TEST_F(EventLogTest, ReadsGoBothWaysAndSeek) {
  HANDLE source = RegisterEventSourceA(nullptr, "Reader");
  ASSERT_NE(source, nullptr);
  // The ids start at 0x40000001 while record numbers start at 1, so the two cannot be mistaken for
  // each other in the checks below.
  for (DWORD id = 1; id <= 5; ++id) Report(source, 0x40000000 + id, {"x"});
  DeregisterEventSource(source);

  HANDLE log = OpenEventLogA(nullptr, "Application");
  DWORD count = 0, oldest = 0;
  ASSERT_TRUE(GetNumberOfEventLogRecords(log, &count));
  ASSERT_TRUE(GetOldestEventLogRecord(log, &oldest));
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(oldest, 1u);

  std::vector<DWORD> forwards, backwards;
  for (const Read& r : ReadAll(log, EVENTLOG_FORWARDS_READ)) forwards.push_back(r.number);
  // The position belongs to the handle, and the first handle now stands at the end of the log. A
  // new handle reading backwards starts at the newest record.
  HANDLE log2 = OpenEventLogA(nullptr, "Application");
  for (const Read& r : ReadAll(log2, EVENTLOG_BACKWARDS_READ)) backwards.push_back(r.number);
  EXPECT_EQ(forwards, (std::vector<DWORD>{1, 2, 3, 4, 5}));
  EXPECT_EQ(backwards, (std::vector<DWORD>{5, 4, 3, 2, 1}));

  // A seek read starts at the record named and moves the sequential position there.
  std::vector<BYTE> buffer(4096);
  DWORD got = 0, needed = 0;
  ASSERT_TRUE(ReadEventLogA(log, EVENTLOG_SEEK_READ | EVENTLOG_BACKWARDS_READ, 3, buffer.data(),
                            buffer.size(), &got, &needed));
  EXPECT_EQ(Unpack(buffer.data()).number, 3u);
  // Seeking past the last record, 9 of 5, is a bad parameter and not an end of file.
  EXPECT_FALSE(ReadEventLogA(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 9, buffer.data(),
                             buffer.size(), &got, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // Too small a buffer names the size needed and does not move the position.
  ASSERT_TRUE(ReadEventLogA(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 2, buffer.data(), 1,
                            &got, &needed) == FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_GT(needed, sizeof(EVENTLOGRECORD));
  // The reported size must be exactly enough: a buffer of that many bytes holds record 2 and
  // nothing more, so got equals it.
  DWORD exact = needed;
  ASSERT_TRUE(ReadEventLogA(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 2, buffer.data(),
                            exact, &got, &needed));
  EXPECT_EQ(got, exact);
  EXPECT_EQ(Unpack(buffer.data()).number, 2u);
  // The sequential read carries on behind the record that the seek delivered, leaving 3, 4 and 5.
  auto rest = ReadAll(log, EVENTLOG_FORWARDS_READ);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].number, 3u);

  CloseEventLog(log);
  CloseEventLog(log2);
}

TEST_F(EventLogTest, RefusesBadCalls) {
  ASSERT_TRUE(platform::WriteSetting("computername", "HERE"));
  // The name is given with leading backslashes and in lower case while the setting is in upper
  // case, so the match must ignore both differences.
  HANDLE here = RegisterEventSourceA("\\\\here", "S");
  ASSERT_NE(here, nullptr) << "this computer's own name is the local log";
  DeregisterEventSource(here);
  EXPECT_EQ(RegisterEventSourceA("\\\\ELSEWHERE", "S"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
  EXPECT_EQ(RegisterEventSourceA(nullptr, ""), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  HANDLE source = RegisterEventSourceA(nullptr, "S");
  ASSERT_NE(source, nullptr);
  // The length of 8 bytes fits a SID with no sub-authorities; what makes it invalid is the
  // revision in the first byte, 2 instead of 1.
  BYTE bad_sid[8] = {2, 0, 0, 0, 0, 0, 0, 5};
  LPCSTR null_entry[] = {"a", nullptr};
  BYTE byte = 0;
  // Each row spoils one argument of an otherwise acceptable report, so the error can be put down
  // to that argument. The fields are not in the order of the call's parameters.
  struct Case {
    const char* what;
    WORD type;
    PSID sid;
    WORD count;
    LPCSTR* strings;
    DWORD size;
    void* data;
    DWORD error;
  } cases[] = {
      {"unknown type", 3, nullptr, 0, nullptr, 0, nullptr, ERROR_INVALID_PARAMETER},
      {"strings missing", 4, nullptr, 1, nullptr, 0, nullptr, ERROR_INVALID_PARAMETER},
      {"null string", 4, nullptr, 2, null_entry, 0, nullptr, ERROR_INVALID_PARAMETER},
      {"data missing", 4, nullptr, 0, nullptr, 4, nullptr, ERROR_INVALID_PARAMETER},
      {"record too large", 4, nullptr, 0, nullptr, 0x80000, &byte, ERROR_INVALID_PARAMETER},
      {"bad SID", 4, bad_sid, 0, nullptr, 0, nullptr, ERROR_INVALID_SID},
  };
  std::vector<BYTE> large(0x80000);
  // Index 4 is the "record too large" row, so it must follow that row if the table is reordered.
  // The buffer really has 0x80000 bytes, so the size is refused for being too large, not for
  // pointing past valid memory.
  cases[4].data = large.data();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(ReportEventA(source, c.type, 1, 1, c.sid, c.count, c.size, c.strings, c.data));
    EXPECT_EQ(GetLastError(), c.error);
  }
  DeregisterEventSource(source);
  // The handle value is used again after it was closed: both a report and a second close must
  // recognise it as stale.
  EXPECT_FALSE(ReportEventA(source, 4, 1, 1, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(DeregisterEventSource(source));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  HANDLE log = OpenEventLogA(nullptr, "Application");
  DWORD got, needed;
  BYTE buffer[64];
  // Sequential and seek reading exclude each other, so asking for both is refused before the state
  // of the log matters.
  EXPECT_FALSE(ReadEventLogA(log,
                             EVENTLOG_SEQUENTIAL_READ | EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ,
                             0, buffer, sizeof buffer, &got, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(ReadEventLogA(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer,
                             sizeof buffer, &got, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF)) << "no record was written";
  CloseEventLog(log);
}

TEST_F(EventLogTest, ProcessesWritingAtOnceLoseNothing) {
  constexpr int kProcesses = 6, kEach = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child registers its own source after the fork, because an SQLite connection must not
      // be carried across one.
      HANDLE source = RegisterEventSourceA(nullptr, "Writer");
      bool ok = source != nullptr;
      for (int i = 0; ok && i < kEach; ++i) {
        // Process and index together make each text unique, such as "3:17", so a record written
        // twice can be found later.
        std::string text = std::to_string(p) + ":" + std::to_string(i);
        LPCSTR strings[] = {text.c_str()};
        ok = ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 1, 7, nullptr, 1, 0, strings, nullptr);
      }
      // The child reports its result through the exit status, since a failed expectation in it
      // would not reach the parent. _exit also keeps it from destroying the fixture that the
      // parent still uses.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  HANDLE log = OpenEventLogA(nullptr, "Application");
  auto records = ReadAll(log, EVENTLOG_FORWARDS_READ);
  CloseEventLog(log);
  ASSERT_EQ(records.size(), static_cast<size_t>(kProcesses * kEach));
  std::set<std::string> texts;
  for (size_t i = 0; i < records.size(); ++i) {
    // With 6 times 40 records, the numbers must run from 1 to 240 without a gap or a repeat,
    // across all writers.
    EXPECT_EQ(records[i].number, i + 1);
    texts.insert(records[i].strings.at(0));
  }
  // The set drops duplicates, so equal sizes mean that no report was stored twice.
  EXPECT_EQ(texts.size(), records.size());
}

TEST_F(EventLogTest, NotifyChangeSetsEventWhenAnotherWriterReports) {
  HANDLE log = OpenEventLogA(nullptr, "Application");
  // A manual-reset event that starts unset: once signalled it stays so, and a signal that comes
  // before the wait is not missed.
  HANDLE changed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(NotifyChangeEventLog(log, changed));
  // Asking for notification must not set the event by itself; without this check the later wait
  // would prove nothing.
  EXPECT_EQ(WaitForSingleObject(changed, 100), WAIT_TIMEOUT);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HANDLE source = RegisterEventSourceA(nullptr, "Other");
    _exit(source && ReportEventA(source, 4, 1, 9, nullptr, 0, 0, nullptr, nullptr) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The child has already ended here, and the generous limit only allows for the delay until the
  // change is noticed.
  ASSERT_EQ(WaitForSingleObject(changed, 10000), WAIT_OBJECT_0);
  auto records = ReadAll(log, EVENTLOG_FORWARDS_READ);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].source, "Other");
  CloseEventLog(log);
  CloseHandle(changed);
}

}  // namespace
