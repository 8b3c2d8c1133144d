// Test support for queue scheduling: the job fixture with the main loop running on a thread of its
// own (as the start-up leaves it: the head-changed entry first, scheduling started), and stand-ins
// of job execution's starts. A stand-in launch is a real thread: it puts the job in its running
// (or routing) state as the launch does, waits until the test releases it, and then leaves the
// job's end state and exit status the way the launch leaves them.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exec/transient_error.h"
#include "host/batch_server.h"
#include "host/queue_examination.h"
#include "job/job_table.h"
#include "job_test_support.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "qclient/protocol.h"
#include "queue/name_key.h"
#include "sched/filetime_math.h"
#include "sched/main_loop.h"
#include "sched/recurrence.h"
#include "scheduling/job_starter.h"
#include "scheduling/queue_scheduling.h"

namespace scheduling_test {

inline constexpr DWORD kTerminated = 0x2EBF;

// How a released stand-in ends its job.
struct Ending {
  DWORD state;        // the job's state afterwards (5 ended, 1 requeued)
  DWORD exit_status;  // its ExitStatus afterwards
};
inline constexpr Ending kNormalEnd{JobExiting, 0};
inline constexpr Ending kRestartableAbort{JobQueued, kTerminated};
// A launch that failed on the job's thread: queued again for a transient error, else exiting.
inline Ending FailedLaunch(DWORD error) {
  return {exec::IsTransientError(error) ? static_cast<DWORD>(JobQueued) : JobExiting, error};
}

// Waits for `condition` with a generous bound (never a measure of speed); true when it held.
inline bool WaitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 60000; ++i) {
    if (condition()) return true;
    Sleep(1);
  }
  return condition();
}

// The stand-in of job execution. One at a time, reached by the starter's plain functions.
class FakeExecution {
 public:
  FakeExecution() {
    instance_ = this;
    scheduling::SetJobStarterForTesting(&kStarter);
  }
  ~FakeExecution() {
    ReleaseAll(kNormalEnd);
    JoinAll();
    scheduling::SetJobStarterForTesting(nullptr);
    instance_ = nullptr;
  }

  // StartJob fails at once with `error` (0: it starts a thread).
  void FailStartsWith(DWORD error) { start_error_ = error; }
  // StartOccurrence creates the occurrence (queued) and puts the recurring job into waiting for its
  // next time, an hour ahead, as occurrences do; otherwise it fails with BATCH_ERR_NOT_SUPPORTED.
  void MakeOccurrences() { occurrences_ = true; }
  // StartRouting's answers for the destinations, by name: an error code, or kAccept for a thread.
  static constexpr DWORD kAccept = 0xFFFFFFFF;
  void AnswerRouting(const std::string& destination, DWORD answer) {
    std::lock_guard<std::mutex> hold(lock_);
    routing_answers_[destination] = answer;
  }

  // Ids in the order their starts were asked for (StartJob, StartOccurrence), and routing
  // attempts as "id>destination".
  std::vector<std::string> starts() {
    std::lock_guard<std::mutex> hold(lock_);
    return starts_;
  }
  std::vector<std::string> routings() {
    std::lock_guard<std::mutex> hold(lock_);
    return routings_;
  }
  size_t start_count() { return starts().size(); }

  // Lets the stand-in thread of `id` end its job with `ending`, once it has one (its start may
  // still be under way); false when none came.
  bool ReleaseWhenStarted(const std::string& id, Ending ending) {
    return WaitUntil([&] { return Release(id, ending); });
  }
  // The same at once: false when it has no thread waiting.
  bool Release(const std::string& id, Ending ending) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& run : runs_) {
      if (run->id == id && !run->released) {
        run->ending = ending;
        run->released = true;
        SetEvent(run->release);
        return true;
      }
    }
    return false;
  }
  void ReleaseAll(Ending ending) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& run : runs_) {
      if (!run->released) {
        run->ending = ending;
        run->released = true;
        SetEvent(run->release);
      }
    }
  }
  // Waits for every stand-in thread to end.
  void JoinAll() {
    std::vector<HANDLE> threads;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (auto& run : runs_) threads.push_back(run->thread);
    }
    for (HANDLE thread : threads) WaitForSingleObject(thread, INFINITE);
  }
  // The thread of the last run of `id` (null when none).
  HANDLE ThreadOf(const std::string& id) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = runs_.rbegin(); it != runs_.rend(); ++it)
      if ((*it)->id == id) return (*it)->thread;
    return nullptr;
  }

 private:
  struct Run {
    std::string id;
    std::shared_ptr<BatchJob> job;
    HANDLE release = nullptr;
    HANDLE thread = nullptr;
    bool released = false;
    Ending ending{JobExiting, 0};
    ~Run() {
      if (thread) CloseHandle(thread);
      if (release) CloseHandle(release);
    }
  };

  static DWORD WINAPI RunThread(LPVOID parameter) {
    auto* run = static_cast<Run*>(parameter);
    WaitForSingleObject(run->release, INFINITE);
    run->job->SetExitStatus(run->ending.exit_status);
    run->job->SetJobState(run->ending.state);
    return run->ending.exit_status;
  }

  HANDLE Begin(BatchJob* job, DWORD active) {
    std::shared_ptr<BatchJob> shared = FindJob(job->id().c_str());
    if (!shared || !shared->BeginActiveState(active)) return nullptr;
    auto run = std::make_unique<Run>();
    run->id = job->id();
    run->job = shared;
    run->release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    run->thread = CreateThread(nullptr, 0, RunThread, run.get(), 0, nullptr);
    HANDLE thread = run->thread;
    std::lock_guard<std::mutex> hold(lock_);
    runs_.push_back(std::move(run));
    return thread;
  }

  static HANDLE StartJob(BatchJob* job) {
    FakeExecution& self = *instance_;
    {
      std::lock_guard<std::mutex> hold(self.lock_);
      self.starts_.push_back(job->id());
    }
    if (self.start_error_) return platform::FailWith(self.start_error_, nullptr);
    if (job->state() != JobQueued) return platform::FailWith(BATCH_ERR_JOB_ACTIVE, nullptr);
    return self.Begin(job, JobRunning);
  }
  static BOOL StartOccurrence(BatchJob* job) {
    FakeExecution& self = *instance_;
    {
      std::lock_guard<std::mutex> hold(self.lock_);
      self.starts_.push_back(job->id());
    }
    if (self.start_error_) return platform::Fail(self.start_error_);
    if (!self.occurrences_) return platform::Fail(BATCH_ERR_NOT_SUPPORTED);
    std::string queue = job->queue();
    auto occurrence = CreateOccurrence(*job, 0, queue.c_str());
    if (!occurrence || !occurrence->SetScriptName("run.cmd") ||
        !job_test::WriteTextFile(occurrence->script(), "echo occurrence\r\n") ||
        !occurrence->AddScriptSize(occurrence->script().c_str()))
      return FALSE;
    FILETIME next = sched::Now();
    sched::AddSecondsToFileTime(&next, 3600);
    return job->SetStartTime(sched::ToTicks(next));
  }
  static HANDLE StartRouting(BatchJob* job, const char* destination) {
    FakeExecution& self = *instance_;
    DWORD answer = 0;
    {
      std::lock_guard<std::mutex> hold(self.lock_);
      self.routings_.push_back(job->id() + ">" + destination);
      auto it = self.routing_answers_.find(destination);
      answer = it == self.routing_answers_.end() ? 0 : it->second;
    }
    if (answer != kAccept) return platform::FailWith(answer, nullptr);
    return self.Begin(job, JobRouting);
  }

  static inline FakeExecution* instance_ = nullptr;
  static constexpr scheduling::JobStarter kStarter{StartJob, StartOccurrence, StartRouting};
  std::mutex lock_;
  DWORD start_error_ = 0;
  bool occurrences_ = false;
  std::map<std::string, DWORD> routing_answers_;
  std::vector<std::string> starts_, routings_;
  std::deque<std::unique_ptr<Run>> runs_;
};

// The loop's host in these tests: the server runs until a test stops it.
class LoopHost : public sched::LoopHost {
 public:
  explicit LoopHost(BatchServer& server) : server_(server) {}
  void LoopStarting() override { server_.set_state(ServerRunning); }
  bool LoopShouldEnd() override { return server_.state() == ServerStopped; }
  void ParkWhilePaused() override {}
  void WaitFailed(DWORD) override {}

 private:
  BatchServer& server_;
};

class SchedulingFixture : public job_test::JobFixture {
 protected:
  void SetUp() override {
    JobFixture::SetUp();
    server_.debug_.store(kDebugAll);
    scheduling::StartScheduling();
    auto* rearm =
        new sched::WaitAction{sched::Scheduler::RearmPendingTimer,
                              reinterpret_cast<ULONG_PTR>(&server_.scheduler), FALSE, FALSE};
    ASSERT_TRUE(
        server_.scheduler.waits().AddWait(server_.scheduler.timers().head_changed_event(), rearm));
    settled_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  }

  void TearDown() override {
    StopLoop();
    fake_.reset();
    scheduling::StopScheduling(0);
    sched::WaitList& waits = server_.scheduler.waits();
    while (waits.count() > 0) {
      DWORD last = waits.count() - 1;
      if (last >= 1) sched::FreeContext(waits.action(last)->context);
      waits.RemoveWait(last);
    }
    if (settled_) CloseHandle(settled_);
    JobFixture::TearDown();
  }

  // The stand-in execution, then the main loop on its thread.
  void StartLoop() {
    if (!fake_) fake_ = std::make_unique<FakeExecution>();
    loop_ = CreateThread(nullptr, 0, RunLoop, this, 0, nullptr);
    ASSERT_NE(loop_, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return server_.state() == ServerRunning; }));
  }

  void StopLoop() {
    if (!loop_) return;
    server_.scheduler.timers().AddTimer(FILETIME{0, 0}, StopRoutine,
                                        reinterpret_cast<ULONG_PTR>(&server_), FALSE);
    WaitForSingleObject(loop_, INFINITE);
    CloseHandle(loop_);
    loop_ = nullptr;
  }

  // Returns once the loop has run everything due so far (examinations are due at time 0; the
  // marker is due just after them).
  void Settle() {
    server_.scheduler.timers().AddTimer(FILETIME{1, 0}, SetSettled,
                                        reinterpret_cast<ULONG_PTR>(settled_), FALSE);
    ASSERT_EQ(WaitForSingleObject(settled_, 60000), WAIT_OBJECT_0);
  }

  void Examine(const char* queue = "Work") {
    ASSERT_TRUE(RequestQueueExamination(queue));
    Settle();
  }

  // A ready job of `queue` (queued, or held with holds) with `priority`.
  std::shared_ptr<BatchJob> ReadyJobIn(const char* queue, LONG priority = 10) {
    auto job = CreateJob(0, queue, nullptr, FALSE);
    EXPECT_NE(job, nullptr);
    if (!job) return nullptr;
    EXPECT_TRUE(job->SetPriority(priority));
    EXPECT_TRUE(job->SetScriptName("run.cmd"));
    EXPECT_TRUE(job_test::WriteTextFile(job->script(), "echo hello\r\n"));
    EXPECT_TRUE(job->AddScriptSize(job->script().c_str()));
    return job;
  }

  bool Gone(const std::string& id) { return FindJob(id.c_str()) == nullptr; }

  // A new key `id` under the Jobs key with every value of `from`.
  void CopyKey(HKEY from, const std::string& id) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(server_.jobs_key, id.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    for (DWORD index = 0;; ++index) {
      char name[256];
      BYTE data[2048];
      DWORD name_size = sizeof name, data_size = sizeof data, type = 0;
      if (RegEnumValueA(from, index, name, &name_size, nullptr, &type, data, &data_size) !=
          ERROR_SUCCESS)
        break;
      RegSetValueExA(key, name, 0, type, data, data_size);
    }
    RegCloseKey(key);
  }

  static size_t EventCount(DWORD id) {
    size_t count = 0;
    for (const auto& record : platform_test::ReadEvents())
      if (record.id == id) ++count;
    return count;
  }

  std::unique_ptr<FakeExecution> fake_;

 private:
  static DWORD WINAPI RunLoop(LPVOID parameter) {
    auto* self = static_cast<SchedulingFixture*>(parameter);
    LoopHost host(self->server_);
    self->server_.scheduler.Run(host);
    return 0;
  }
  static DWORD StopRoutine(ULONG_PTR server) {
    reinterpret_cast<BatchServer*>(server)->set_state(ServerStopped);
    return 0;
  }
  static DWORD SetSettled(ULONG_PTR event) {
    SetEvent(reinterpret_cast<HANDLE>(event));
    return 0;
  }

  HANDLE loop_ = nullptr;
  HANDLE settled_ = nullptr;
};

}  // namespace scheduling_test
