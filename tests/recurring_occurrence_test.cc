// A recurring job through a real service, submitted by an ordinary account with its own number
// 153: every occurrence is named 153_<n>.<host> and runs as the owner with that name in its
// environment, and the recurring job waits for its next time after each. Its daily times are
// brought forward while the service is stopped (the next day, seen from a service that was down
// in between), so that eight occurrences run in a few restarts: the eighth is occurrence 7.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "job_service.h"
#include "platform/time.h"
#include "resources/identifiers.h"

namespace {

constexpr DWORD kRecurDaily = 0x020000;  // the daily kind of a job's Flags
constexpr DWORD kEveryDay = 1;           // its parameter: every 1 day
constexpr ULONGLONG kTicksPerSecond = 10000000ull;

ULONGLONG NowTicks() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

class RecurringOccurrences : public e2e::JobService {
 protected:
  void SetUp() override {
    JobService::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    MakeQueue("Work");
  }

  // A number value of the job's key in the registry (the service stopped or running).
  static bool JobValue(const std::string& id, const char* name, void* data, DWORD size) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(e2e::kJobsKey) + "\\" + id).c_str(), 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    DWORD got = size;
    bool ok = RegQueryValueExA(key, name, nullptr, nullptr, static_cast<BYTE*>(data), &got) ==
                  ERROR_SUCCESS &&
              got == size;
    RegCloseKey(key);
    return ok;
  }
};

TEST_F(RecurringOccurrences, TheSeventhOccurrenceOf153RunsAsItsOwnerAndTheJobRecursOn) {
  const std::string id = "153." + computer_;
  const std::string marks = Path("occurrences");
  // Each occurrence notes its id, its name, its account and the account its environment names.
  std::string script =
      Script("daily.sh",
             "echo \"$QSUB_REQID $QSUB_REQNAME $(/usr/bin/id -un) $USERNAME\" >> " + marks + "\n");
  platform_test::ProgramResult submitted =
      RunAsB("e2e_submit_client",
             {"queue=Work", "id=" + id, "script=" + script, "name=daily",
              "flags=" + std::to_string(kRecurDaily), "recurrence=" + std::to_string(kEveryDay)});
  ASSERT_EQ(submitted.status, 0) << submitted.err;
  ASSERT_EQ(submitted.out, "00000000 " + id + "\n");

  const std::string user = accounts_->user_b;
  for (int n = 0; n <= 7; ++n) {
    SCOPED_TRACE("occurrence " + std::to_string(n));
    if (n > 0) MakeDueAcrossARestart(id);
    if (HasFatalFailure()) return;
    const std::string occurrence = "153_" + std::to_string(n) + "." + computer_;
    ASSERT_TRUE(WaitUntil([&] { return Lines(marks).size() == static_cast<size_t>(n) + 1; }))
        << "the occurrence did not run";
    EXPECT_EQ(Lines(marks).back(), occurrence + " daily " + user + " " + user);
    EXPECT_FALSE(Events(kEventJobCreated, occurrence).empty()) << "no creation of " << occurrence;
    ASSERT_TRUE(WaitUntil([&] { return !JobExists(occurrence); }))
        << "the occurrence was not removed";
    // The recurring job stays, its count past this occurrence, waiting for tomorrow.
    ASSERT_TRUE(WaitUntil([&] {
      DWORD seqno = 0;
      return JobValue(id, "RecurrenceSeqno", &seqno, sizeof seqno) &&
             seqno == static_cast<DWORD>(n) + 1;
    })) << "the recurring job did not count the occurrence";
  }

  // After occurrence 7 the job recurs on: it is listed as recurring, its start a day off.
  ULONGLONG start = 0;
  ASSERT_TRUE(JobValue(id, "StartTime", &start, sizeof start));
  const ULONGLONG now = NowTicks();
  EXPECT_GT(start, now + 20 * 3600 * kTicksPerSecond);
  EXPECT_LT(start, now + 28 * 3600 * kTicksPerSecond);
  platform_test::ProgramResult listed = RunAsB("qstatus", {"--state", "recurring"});
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_NE(listed.out.find(id), std::string::npos) << listed.out;
  EXPECT_EQ(Lines(marks).size(), 8u);
}

}  // namespace
