// The end of a job through a real service, submitted with qsubmit by an ordinary account: its
// standard output and error arrive at the local paths it named, a return that fails is mailed
// (with no end-of-job bit) and leaves a copy in the owner's home, the queue's processor-time
// totals grow after every run, an aborted job is not run again unless it is restartable, and a
// recurring job starts its occurrences.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "exec/staging.h"
#include "job_service.h"
#include "platform/time.h"
#include "resources/identifiers.h"

namespace {

class JobCompletion : public e2e::JobService {
 protected:
  void BeforeStart() override {}
  void SetUp() override {
    JobService::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    MakeQueue("Work");
  }
};

TEST_F(JobCompletion, StandardOutputAndErrorArriveAtTheirLocalPaths) {
  struct Case {
    const char* what;
    bool with_error;
  };
  const Case cases[] = {{"output only", false}, {"output and error", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(n++);
    std::string script = Script("print" + tag + ".sh", "echo to the output " + tag +
                                                           "\necho to the error " + tag + " >&2\n");
    std::vector<std::string> args = {"-q", "Work", "-o", "out" + tag + ".txt"};
    if (c.with_error) args.insert(args.end(), {"-e", "err" + tag + ".txt"});
    args.push_back(script);
    std::string id = Qsubmit(args);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(WaitUntil([&] { return !JobExists(id); })) << "the job did not end";
    // Without a path of its own the error goes with the output, into one file.
    const std::string error_line = "to the error " + tag + "\n";
    EXPECT_EQ(ReadAll(Path("out" + tag + ".txt")),
              "to the output " + tag + "\n" + (c.with_error ? "" : error_line));
    if (c.with_error) {
      EXPECT_EQ(ReadAll(Path("err" + tag + ".txt")), error_line);
    }
    EXPECT_FALSE(Events(kEventJobEnded, id).empty());
  }
}

// The output is to go where account B may not write; the mail (to this computer's event log,
// with no mail events asked for) tells so, and the output waits in B's home.
TEST_F(JobCompletion, AFailedReturnIsMailedAndLeavesACopyInTheHome) {
  const std::string nowhere = "/root/qjobs-nowhere." + std::to_string(::getpid()) + "/out.txt";
  std::string script = Script("kept.sh", "echo kept for later\n");
  std::string id =
      Qsubmit({"-q", "Work", "-o", nowhere, "-M", "\\\\" + computer_, "-m", "n", script});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitUntil([&] { return !JobExists(id); })) << "the job did not end";
  bool mailed = WaitUntil([&] {
    for (const auto& record : Events(kEventNotice))
      if (!record.strings.empty() && record.strings[0].find(id) != std::string::npos &&
          record.strings[0].find(nowhere) != std::string::npos)
        return true;
    return false;
  });
  EXPECT_TRUE(mailed) << "no notice naming the job and the output's path";
  const std::string copy = Home() + "/" + exec::SaveCopyName(id, -1);
  EXPECT_EQ(ReadAll(copy), "kept for later\n") << copy;
  EXPECT_FALSE(Exists(nowhere));
}

TEST_F(JobCompletion, TheQueueTotalsGrowAfterEveryRun) {
  // Enough work in the shell itself to take processor time; the exit status does not matter.
  const std::string burn = "i=0\nwhile [ $i -lt 300000 ]; do i=$((i+1)); done\n";
  const char* endings[] = {"exit 0\n", "exit 3\n", "exit 0\n"};
  BatchQueueInfo before = Queue("Work");
  int n = 0;
  for (const char* ending : endings) {
    SCOPED_TRACE(ending);
    std::string id =
        Qsubmit({"-q", "Work", Script("burn" + std::to_string(n++) + ".sh", burn + ending)});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(WaitUntil([&] { return !JobExists(id); })) << "the job did not end";
    BatchQueueInfo after = Queue("Work");
    EXPECT_GE(after.systemTime, before.systemTime);
    EXPECT_GE(after.userTime, before.userTime);
    EXPECT_GT(after.systemTime + after.userTime, before.systemTime + before.userTime);
    before = after;
  }
}

// A job that counts its runs and waits for a go file is aborted in its first run: by its owner
// with dropjob -k, which never puts a job back, or by the operator's abort of the queue's jobs
// that keeps their restartable setting (the stop of the service does the same).
TEST_F(JobCompletion, AnAbortedJobRunsAgainOnlyWhenRestartable) {
  struct Case {
    const char* restartable;
    bool by_dropjob;
    size_t runs;  // the runs it makes in all
  };
  const Case cases[] = {{"n", true, 1}, {"y", true, 1}, {"n", false, 1}, {"y", false, 2}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("restartable ") + c.restartable +
                 (c.by_dropjob ? ", dropjob -k" : ", the queue's jobs aborted"));
    const std::string tag = std::to_string(n++);
    const std::string runs = Path("runs" + tag), go = Path("go" + tag);
    std::string script =
        Script("abort" + tag + ".sh", "echo run >> " + runs + "\nwhile [ ! -e " + go +
                                          " ]; do /usr/bin/sleep 0.05; done\n");
    std::string id = Qsubmit({"-q", "Work", "-r", c.restartable, script});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(WaitUntil([&] { return Lines(runs).size() == 1; })) << "the job did not start";
    if (c.by_dropjob) {
      platform_test::ProgramResult dropped = RunAsB("dropjob", {"-k", id});
      EXPECT_EQ(dropped.status, 0) << dropped.out << dropped.err;
    } else {
      EXPECT_EQ(BatchAbortQueueJobs("Work", 1, nullptr), 0u);
    }
    ASSERT_TRUE(WaitUntil([&] { return !Events(kEventJobTerminated, id).empty(); }))
        << "no end event of the aborted run";
    if (c.runs > 1) {
      ASSERT_TRUE(WaitUntil([&] { return Lines(runs).size() == c.runs; }))
          << "the restartable job did not run again";
    }
    std::ofstream(go) << "go\n";
    ASSERT_TRUE(WaitUntil([&] { return !JobExists(id); })) << "the job was not removed";
    ::usleep(300000);  // time in which a job that was removed must not run again
    EXPECT_EQ(Lines(runs).size(), c.runs);
  }
}

TEST_F(JobCompletion, ARecurringJobStartsItsOccurrences) {
  const std::string marks = Path("occurrences");
  std::string script = Script("again.sh", "echo ran >> " + marks + "\n");
  std::string id = Qsubmit({"-q", "Work", "--every", "hour", script});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitUntil([&] { return Lines(marks).size() == 1; })) << "no occurrence ran";
  const size_t dot = id.rfind('.');
  ASSERT_NE(dot, std::string::npos);
  // Occurrences are counted from 0: the first is <number>_0.<host>.
  const std::string first = id.substr(0, dot) + "_0" + id.substr(dot);
  std::vector<std::string> created;
  for (const auto& record : Events(kEventJobCreated))
    if (!record.strings.empty()) created.push_back(record.strings[0]);
  EXPECT_NE(std::find(created.begin(), created.end(), first), created.end())
      << "no occurrence named " << first;
  ASSERT_TRUE(WaitUntil([&] { return !JobExists(first); })) << "the occurrence did not end";
  EXPECT_TRUE(JobExists(id)) << "the recurring job waits for its next occurrence";
  EXPECT_EQ(Lines(marks).size(), 1u);

  // Its next occurrence made due while the service is stopped: after the start-up it runs, with
  // the next number.
  MakeDueAcrossARestart(id);
  ASSERT_TRUE(WaitUntil([&] { return Lines(marks).size() == 2; })) << "no second occurrence ran";
  const std::string second = id.substr(0, dot) + "_1" + id.substr(dot);
  EXPECT_FALSE(Events(kEventJobCreated, second).empty()) << "no occurrence named " << second;
  ASSERT_TRUE(WaitUntil([&] { return !JobExists(second); })) << "the occurrence did not end";
  EXPECT_TRUE(JobExists(id));
}

}  // namespace
