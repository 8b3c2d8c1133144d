// The queue object: a new key read back value for value, setters that refuse out-of-range values,
// repairing a stored key, the state operations and their events, deletion checks, the shell list
// and routing destinations, list order, and the CPU-time totals.
#include "queue/batch_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/security.h"
#include "qclient/protocol.h"
#include "queue_test_support.h"
#include "testing/fault_injection.h"

namespace {

using queue_test::Dword;
using queue_test::ServerFixture;

class Queue : public ServerFixture {
 protected:
  // A type of 0 is passed when the key already stores one, so that the loaded type can be told
  // from the argument. The result is checked with EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  std::shared_ptr<BatchQueue> Make(const char* name, DWORD type = QueueTypeBatch) {
    auto queue = std::make_shared<BatchQueue>(type);
    EXPECT_TRUE(queue->LoadOrCreateQueue(server_.queues_key, name));
    return queue;
  }
  // Stand-ins for jobs: the lists never read them.
  BatchJob* Job(int n) { return reinterpret_cast<BatchJob*>(static_cast<uintptr_t>(0x1000 + n)); }
};

TEST_F(Queue, ANewQueueIsWrittenWithItsDefaults) {
  auto queue = Make("Fresh");
  EXPECT_TRUE(queue->created_new());
  HKEY key = OpenQueueKey("Fresh");
  std::vector<std::string> names = queue_test::ValueNames(key);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"Affinity", "defaultpri", "defaultshell", "description",
                                      "pSD", "qpri", "qtype", "runlimit", "runprilimit",
                                      "shelllist", "sizelimit", "state", "system", "user"}));
  EXPECT_EQ(Dword(key, "qtype"), 1u);
  // The high byte is the run state and the low byte tells open from closed; 3 in both means
  // stopped and closed. After StartQueue and OpenQueue the value is 0x0202.
  EXPECT_EQ(Dword(key, "state"), 0x0303u);
  EXPECT_EQ(Dword(key, "qpri"), 10u);
  EXPECT_EQ(Dword(key, "defaultpri"), 31u);
  EXPECT_EQ(Dword(key, "runprilimit"), 32u);
  EXPECT_EQ(Dword(key, "sizelimit"), 1000000u);
  EXPECT_EQ(Dword(key, "runlimit"), 1u);
  EXPECT_EQ(Dword(key, "Affinity"), 0u);
  BYTE data[16];
  DWORD type = 0, size = sizeof data;
  ASSERT_EQ(RegQueryValueExA(key, "shelllist", nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
  // An empty list is stored as its two NULs, not as a value of zero bytes.
  EXPECT_EQ(size, 2u);
  // The query above overwrote `size` with 2; without this reset the eight-byte read would fail
  // with ERROR_MORE_DATA.
  size = sizeof data;
  ASSERT_EQ(RegQueryValueExA(key, "system", nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(size, 8u);
  DWORD length = 0;
  PSECURITY_DESCRIPTOR sd = queue->CopyDescriptor(&length);
  ASSERT_NE(sd, nullptr);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(dacl, nullptr);  // everyone may submit
  // CopyDescriptor hands its caller a copy to release with LocalFree. `dacl` would have pointed
  // into that block, so it is checked before the release.
  LocalFree(sd);
  RegCloseKey(key);
}

TEST_F(Queue, SettersIgnoreValuesOutOfRangeAndWriteTheOnesInRange) {
  auto queue = Make("Ranges");
  HKEY key = OpenQueueKey("Ranges");
  struct Case {
    const char* value;
    DWORD given;
    DWORD expected;
  };
  // The rows share one queue, so their order matters: a refused value returns the setting in force
  // at that moment. Runlimit 61 gives the default 1 here, but would give 60 if it came after the
  // row that sets 60. For runprilimit, 48 is refused although 32 and 64 are both accepted, so that
  // setting takes particular values rather than a range.
  const Case cases[] = {
      {"runlimit", 0, 1},
      {"runlimit", 61, 1},
      {"runlimit", 60, 60},
      {"qpri", 65, 10},
      {"qpri", 64, 64},
      {"qpri", 0, 0},
      {"runprilimit", 48, 32},
      {"runprilimit", 256, 256},
      {"runprilimit", 64, 64},
      {"sizelimit", 0, 1000000},
      {"sizelimit", 5, 5},
      {"defaultpri", static_cast<DWORD>(-1025), 31},
      {"defaultpri", 1024, 31},
      {"defaultpri", static_cast<DWORD>(-1024), static_cast<DWORD>(-1024)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " " + std::to_string(static_cast<LONG>(c.given)));
    std::string value = c.value;
    DWORD result = 0;
    if (value == "runlimit") result = queue->SetRunLimit(c.given);
    if (value == "qpri") result = queue->SetPriority(c.given);
    if (value == "runprilimit") result = queue->SetRunPriorityLimit(c.given);
    if (value == "sizelimit") result = queue->SetSizeLimit(c.given);
    if (value == "defaultpri")
      result = static_cast<DWORD>(queue->SetDefaultPriority(static_cast<LONG>(c.given)));
    EXPECT_EQ(result, c.expected);
    // The registry must agree with the returned value, which also shows that a refused value did
    // not reach the key.
    EXPECT_EQ(Dword(key, c.value), c.expected);
  }
  // An affinity outside the process's processors is refused; 0 always passes.
  EXPECT_EQ(queue->SetAffinity(DWORD{1} << 31), 0u);  // processor 31
  EXPECT_EQ(queue->SetAffinity(0), 0u);
  RegCloseKey(key);
}

TEST_F(Queue, AKeyWithOnlyItsTypeLoadsWithDefaultsAndIsRepaired) {
  HKEY key = OpenQueueKey("Bare");
  regval::WriteDword(key, "qtype", 2);
  regval::WriteString(key, "runlimit", "seven");  // mistyped: written back from the default
  // The constructor gets type 0, so the routing type checked below can only have come from the
  // stored qtype.
  auto queue = Make("Bare", 0);
  EXPECT_FALSE(queue->created_new());
  EXPECT_EQ(queue->type(), static_cast<DWORD>(QueueTypeRouting));
  EXPECT_EQ(queue->state(), 0x0303u);
  EXPECT_EQ(Dword(key, "runlimit"), 1u);
  EXPECT_EQ(Dword(key, "state"), 0x0303u);
  for (const char* value : {"qpri", "defaultpri", "runprilimit", "sizelimit", "Affinity",
                            "description", "shelllist", "defaultshell", "pSD", "system", "user"}) {
    SCOPED_TRACE(value);
    // With null type, data and size pointers the query merely asks whether the value exists.
    EXPECT_EQ(RegQueryValueExA(key, value, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  }
  std::string default_shell;
  // The repair writes a defaultshell value, yet loading it does not give the queue a default
  // shell.
  EXPECT_FALSE(queue->default_shell(&default_shell));
  RegCloseKey(key);
}

TEST_F(Queue, AKeyWithoutAValidTypeIsDamaged) {
  // 0 stands for a key with no qtype at all, since nothing is written for it below. 3 lies just
  // past the two valid types, 1 and 2.
  for (DWORD stored : {0u, 3u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(stored);
    HKEY key = OpenQueueKey("Broken");
    if (stored) regval::WriteDword(key, "qtype", stored);
    RegCloseKey(key);
    BatchQueue queue(0);
    bool damaged = false;
    EXPECT_FALSE(queue.LoadOrCreateQueue(server_.queues_key, "Broken", &damaged));
    EXPECT_TRUE(damaged);
    // Each pass reuses the name "Broken", so the key is removed here; otherwise the qtype stored
    // by one pass would still be there in the next.
    RegDeleteKeyA(server_.queues_key, "Broken");
  }
}

TEST_F(Queue, ASoundKeyThatCannotBeReadIsNotDamaged) {
  // A stored queue; then each registry step of loading it fails in turn (an I/O error), until a
  // load meets no fault. A load may fail, but never calls the key damaged (it would be deleted).
  Make("Sound");
  // Pass `nth` fails the nth step, so each pass gets one step further into the load than the one
  // before. The bound of 1000 merely keeps the loop finite.
  for (unsigned nth = 1; nth < 1000; ++nth) {
    SCOPED_TRACE(nth);
    // A fresh object each time, so nothing left by a load that failed halfway reaches the next
    // pass.
    BatchQueue queue(0);
    bool damaged = false;
    platform_test::ScopedSystemCallFault fault("sqlite3_step", 10 /* SQLITE_IOERR */, nth);
    queue.LoadOrCreateQueue(server_.queues_key, "Sound", &damaged);
    EXPECT_FALSE(damaged);
    // No fault was injected, so the load took fewer than `nth` steps and every one of its steps
    // has already been made to fail once.
    if (fault.injected() == 0) break;
  }
}

TEST_F(Queue, StoppingWithARunningJobEndsWhenTheLastRunningJobLeaves) {
  server_.debug_.store(kDebugAll);
  auto queue = Make("Stopper");
  ASSERT_TRUE(queue->StartQueue());
  ASSERT_TRUE(queue->OpenQueue());
  EXPECT_EQ(queue->state(), 0x0202u);
  // List 2 holds the running jobs. With one in it, StopQueue cannot finish at once and leaves the
  // queue in the stopping state.
  ASSERT_TRUE(queue->AddJobToQueue(Job(1), "1.host", 2, 10));
  ASSERT_TRUE(queue->StopQueue());
  EXPECT_EQ(queue::RunState(queue->state()), queue::kRunStopping);
  // Taking the last job out of list 2 completes the pending stop, without a second call of
  // StopQueue.
  ASSERT_TRUE(queue->MoveJobBetweenLists("1.host", 2, 1, 10));
  EXPECT_EQ(queue::RunState(queue->state()), queue::kRunStopped);
  HKEY key = OpenQueueKey("Stopper");
  // Only the run half changed, from 2 to 3. The low byte is still 2, so a stopped queue can remain
  // open.
  EXPECT_EQ(Dword(key, "state"), 0x0302u);
  RegCloseKey(key);

  std::vector<DWORD> ids;
  for (const auto& record : host_test::ReadEvents()) ids.push_back(record.id);
  // The stop happens in two steps but logs a single event; entering the stopping state adds
  // nothing to the list.
  EXPECT_EQ(ids, (std::vector<DWORD>{kEventQueueStarted, kEventQueueOpened, kEventQueueStopped}));
}

TEST_F(Queue, OnlyAClosedStoppedEmptyQueueMayBeDeleted) {
  auto queue = Make("Deletable");
  EXPECT_TRUE(queue->CanDeleteQueue());
  queue->OpenQueue();
  EXPECT_FALSE(queue->CanDeleteQueue());
  EXPECT_EQ(GetLastError(), BATCH_ERR_QUEUE_ACTIVE);
  queue->CloseQueue();
  // The queue is closed at this point and still takes the job: AddJobToQueue itself does not
  // refuse on the closed state. That leaves the job as the one reason why deletion is refused
  // next.
  ASSERT_TRUE(queue->AddJobToQueue(Job(1), "1.host", 1, 0));
  EXPECT_FALSE(queue->CanDeleteQueue());
  EXPECT_EQ(GetLastError(), BATCH_ERR_QUEUE_NOT_EMPTY);
  // Removal finds the id ignoring case, unlike MoveJobBetweenLists, which wants it exact.
  ASSERT_TRUE(queue->RemoveJobFromQueue("1.HOST", FALSE));
  // Retiring succeeds now that the queue is closed, stopped and empty again, and it cannot take a
  // job afterwards.
  EXPECT_TRUE(queue->RetireQueue());
  // A retired queue takes no more jobs.
  EXPECT_FALSE(queue->AddJobToQueue(Job(2), "2.host", 1, 0));
  EXPECT_EQ(GetLastError(), BATCH_ERR_NO_SUCH_QUEUE);
}

TEST_F(Queue, ShellEntriesOfABatchQueueAreFoundByName) {
  auto queue = Make("Shells");
  EXPECT_FALSE(queue->AddShell("cmd"));  // no equals sign
  EXPECT_TRUE(queue->AddShell("cmd=cmd.exe /c"));
  EXPECT_FALSE(queue->AddShell("cmd=other.exe"));  // the name is there already
  EXPECT_TRUE(queue->AddShell("perl=perl.exe"));
  EXPECT_TRUE(queue->FindShellEntry("cmd"));
  // The part after '=' is ignored in the search, so the different command here does not matter.
  EXPECT_TRUE(queue->FindShellEntry("perl=anything"));
  // Both near misses fail at the end of the name: "cm" runs out where the entry has 'd', and
  // "cmdx" still has an 'x' where the entry has its '='.
  EXPECT_FALSE(queue->FindShellEntry("cm"));
  EXPECT_FALSE(queue->FindShellEntry("cmdx"));
  std::string command;
  ASSERT_TRUE(queue->LookupShellCommand("perl", &command));
  EXPECT_EQ(command, "perl.exe");
  // The lookup of a command compares the name with its case, so "Perl" does not find "perl".
  EXPECT_FALSE(queue->LookupShellCommand("Perl", &command));
  EXPECT_FALSE(queue->SetDefaultShell("sh"));
  EXPECT_EQ(GetLastError(), BATCH_ERR_INVALID_SETTING);
  ASSERT_TRUE(queue->SetDefaultShell("perl"));
  std::string shell;
  ASSERT_TRUE(queue->default_shell(&shell));
  EXPECT_EQ(shell, "perl");

  HKEY key = OpenQueueKey("Shells");
  std::string bytes;
  bool present = false;
  ASSERT_TRUE(regval::ReadMulti(key, "shelllist", &bytes, &present));
  // The length is given because the literal contains NULs: 14 characters and a NUL, 13 characters
  // and a NUL, then the final NUL make 30.
  EXPECT_EQ(bytes, std::string("cmd=cmd.exe /c\0perl=perl.exe\0\0", 30));
  queue->ClearShellList();
  EXPECT_TRUE(queue->shell_entries().empty());
  BYTE data[8];
  DWORD size = sizeof data;
  ASSERT_EQ(RegQueryValueExA(key, "shelllist", nullptr, nullptr, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 2u);
  // The default shell is left as it was; the next entry added clears it when it names none.
  ASSERT_TRUE(queue->default_shell(&shell));
  // After adding, AddShell looks for the default shell in the list. The list now holds only "sh",
  // so "perl" is dropped from the object and from the key.
  EXPECT_TRUE(queue->AddShell("sh=/bin/sh"));
  EXPECT_FALSE(queue->default_shell(&shell));
  std::string stored;
  ASSERT_TRUE(regval::ReadString(key, "defaultshell", &stored, &present));
  EXPECT_EQ(stored, "");
  RegCloseKey(key);
}

TEST_F(Queue, RoutingDestinationsGoRoundRobin) {
  auto queue = Make("Router", QueueTypeRouting);
  EXPECT_FALSE(queue->SetDefaultShell("a@x"));
  EXPECT_EQ(GetLastError(), BATCH_ERR_INVALID_ARGUMENT);
  // Starts off the end on purpose: with an empty list the walk fails and also puts the cursor back
  // to 0, ready for the entries added next.
  WORD cursor = 5;
  std::string entry;
  EXPECT_FALSE(queue->NextRoutingDestination(&cursor, &entry));
  EXPECT_EQ(cursor, 0);
  for (const char* destination : {"a@one", "b@two", "c@three"})
    ASSERT_TRUE(queue->AddShell(destination));
  // A routing queue compares whole entries and needs no '=' in them, so just an identical
  // destination is refused.
  EXPECT_FALSE(queue->AddShell("b@two"));
  std::vector<std::string> walked;
  // Five calls over three entries move the cursor 0, 1, 2, 0, 1, 2, so the walk wraps once.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(queue->NextRoutingDestination(&cursor, &entry));
    walked.push_back(entry);
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"a@one", "b@two", "c@three", "a@one", "b@two"}));
  // A cursor at or past the end (the list shrank) starts again at entry 0.
  for (WORD stale : {3, 4, 200}) {
    cursor = stale;
    ASSERT_TRUE(queue->NextRoutingDestination(&cursor, &entry));
    EXPECT_EQ(entry, "a@one");
    EXPECT_EQ(cursor, 1);
  }
}

TEST_F(Queue, ListsKeepPriorityThenArrivalAndTheNewestFirst) {
  auto queue = Make("Order");
  ASSERT_TRUE(queue->AddJobToQueue(Job(1), "1.h", 1, 5));
  ASSERT_TRUE(queue->AddJobToQueue(Job(2), "2.h", 1, 5));
  ASSERT_TRUE(queue->AddJobToQueue(Job(3), "3.h", 1, 9));
  ASSERT_TRUE(queue->AddJobToQueue(Job(4), "4.h", 1, -3));
  ASSERT_TRUE(queue->AddJobToQueue(Job(5), "5.h", 3, 5));
  // An id is unique within the queue, ignoring case, so "1.H" clashes with "1.h".
  EXPECT_FALSE(queue->AddJobToQueue(Job(6), "1.H", 1, 5));
  EXPECT_EQ(GetLastError(), BATCH_ERR_ALREADY_EXISTS);
  // Higher priority comes first: 9, then the two of priority 5 in order of arrival, then -3.
  EXPECT_EQ(queue->QueueJobIds(1), (std::vector<std::string>{"3.h", "1.h", "2.h", "4.h"}));
  // List 0 covers the jobs of every list, the newest first, so it also shows "5.h", which sits in
  // list 3.
  EXPECT_EQ(queue->QueueJobIds(0), (std::vector<std::string>{"5.h", "4.h", "3.h", "2.h", "1.h"}));
  // A job that moves enters behind the jobs of its priority already there.
  ASSERT_TRUE(queue->MoveJobBetweenLists("5.h", 3, 1, 5));
  EXPECT_EQ(queue->QueueJobIds(1), (std::vector<std::string>{"3.h", "1.h", "2.h", "5.h", "4.h"}));
  // Moves compare the id exactly, and the job must be in the list it leaves.
  EXPECT_FALSE(queue->MoveJobBetweenLists("5.H", 1, 3, 5));
  // "5.h" is in list 1 by now, so naming list 3 as its source fails as if the job did not exist.
  EXPECT_FALSE(queue->MoveJobBetweenLists("5.h", 3, 1, 5));
  EXPECT_EQ(GetLastError(), BATCH_ERR_NO_SUCH_JOB);
  EXPECT_FALSE(queue->MoveJobBetweenLists("5.h", 1, 9, 5));
  EXPECT_EQ(GetLastError(), BATCH_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(queue->FindQueueJob("2.H", 1), Job(2));
  EXPECT_EQ(queue->FindQueueJob("2.h", 3), nullptr);
  EXPECT_EQ(queue->QueueJobCount(1), 5u);
  EXPECT_EQ(queue->QueueJobCount(9), 0u);
  // Active jobs are removed only by force.
  ASSERT_TRUE(queue->MoveJobBetweenLists("2.h", 1, 2, 5));
  // The nested conditional follows the job from list to list: 2 to 2 (a move within one list),
  // then 2 to 5, then 5 to 6. The refused removal leaves it in place for the next pass.
  for (DWORD active : {2u, 5u, 6u}) {
    SCOPED_TRACE(active);
    ASSERT_TRUE(queue->MoveJobBetweenLists("2.h",
                                           active == 2   ? 2
                                           : active == 5 ? 2
                                                         : 5,
                                           active, 5));
    EXPECT_FALSE(queue->RemoveJobFromQueue("2.h", FALSE));
    EXPECT_EQ(GetLastError(), BATCH_ERR_JOB_ACTIVE);
  }
  EXPECT_TRUE(queue->RemoveJobFromQueue("2.h", TRUE));
  // Five jobs were accepted and one was removed. The refused duplicate does not count.
  EXPECT_EQ(queue->QueueJobCount(0), 4u);
}

TEST_F(Queue, CpuTimesAddUpAndAreStored) {
  auto queue = Make("Times");
  // `big` is 2 to the power 32, so a total kept or stored in 32 bits would lose it and leave 10.
  ULONGLONG ten = 10, big = 0x100000000ull;
  EXPECT_FALSE(queue->AddQueueSystemTime(nullptr));
  EXPECT_TRUE(queue->AddQueueSystemTime(&ten));
  EXPECT_TRUE(queue->AddQueueSystemTime(&big));
  EXPECT_TRUE(queue->AddQueueUserTime(&ten));
  ULONGLONG system = 0, user = 0;
  ASSERT_TRUE(queue->GetSystemTime(&system));
  ASSERT_TRUE(queue->GetUserTime(&user));
  EXPECT_EQ(system, big + 10);
  EXPECT_EQ(user, 10u);
  EXPECT_FALSE(queue->GetUserTime(nullptr));
  EXPECT_EQ(GetLastError(), BATCH_ERR_INVALID_ARGUMENT);
  HKEY key = OpenQueueKey("Times");
  ULONGLONG stored = 0;
  // Reads the key rather than the object, which shows that the added times were written through
  // without a separate save.
  ASSERT_TRUE(regval::ReadTime(key, "system", &stored));
  EXPECT_EQ(stored, big + 10);
  RegCloseKey(key);
}

}  // namespace
