// Queues and jobs survive the service: made in this process in the instance's registry, they are
// loaded by the service at its start-up, and every attribute reads back the same after a regular
// stop and after the service's process was killed (kill -9).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "host/batch_server.h"
#include "job/job_table.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/system.h"
#include "platform/time.h"
#include "queue/affinity.h"
#include "queue/queue_set.h"
#include "resources/identifiers.h"
#include "service_instance.h"

namespace {

using e2e::ServiceInstance;

// A server object of this process over the instance's registry, as far as the start-up brings it
// before the pipe: keys, locks, spool root, queues and jobs loaded.
class InProcessServer {
 public:
  // The load functions take no server argument, so the locks, the global pointer and the open keys
  // are put in place before they run. The object works on the same registry as the service, and
  // the test creates it only while the service is not running.
  InProcessServer() {
    InitializeCriticalSection(&server_.config_lock);
    InitializeCriticalSection(&server_.queue_set_lock);
    InitializeCriticalSection(&server_.job_table_lock);
    server_.locks_initialised = true;
    SetTheServer(&server_);
    Open("Server", &server_.server_key);
    Open("Queues", &server_.queues_key);
    Open("Jobs", &server_.jobs_key);
    char system_directory[MAX_PATH] = {};
    GetSystemDirectoryA(system_directory, sizeof system_directory);
    server_.spool_root_ = std::string(system_directory) + "\\spool\\batch";
    CreateDirectoryA(server_.spool_root_.c_str(), nullptr);
    queue::LoadAffinityFunctions();
    // Queues go first, and jobs are loaded only if that worked. A constructor has no result to
    // return, so callers ask loaded().
    loaded_ = LoadQueues() && LoadJobs();
  }
  // The queues and jobs are freed while the keys, the locks and the global pointer still stand,
  // and the locks go last. Only this process's state is released; the registry content must
  // outlive the object, as the next one loads it.
  ~InProcessServer() {
    FreeQueues();
    FreeJobs();
    queue::UnloadAffinityFunctions();
    for (HKEY key : {server_.server_key, server_.queues_key, server_.jobs_key}) RegCloseKey(key);
    SetTheServer(nullptr);
    DeleteCriticalSection(&server_.config_lock);
    DeleteCriticalSection(&server_.queue_set_lock);
    DeleteCriticalSection(&server_.job_table_lock);
  }
  bool loaded() const { return loaded_; }

 private:
  // Opens the key, or creates it if it is missing, so a fresh instance works too. A non-volatile
  // key is what lets the content be found again later.
  static void Open(const char* name, HKEY* key) {
    std::string path = std::string(kBatchServiceKey) + "\\" + name;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                    KEY_ALL_ACCESS, nullptr, key, nullptr);
  }
  BatchServer server_;
  bool loaded_ = false;
};

// The brackets keep the boundaries visible: {"a", "b"} gives "[a][b]" but {"ab"} gives "[ab]", and
// one empty entry gives "[]" where an empty list gives nothing.
std::string Join(const std::vector<std::string>& entries) {
  std::string text;
  for (const std::string& entry : entries) text += "[" + entry + "]";
  return text;
}

// Every attribute of every queue and job of the in-process server, one line each.
std::string Describe() {
  // The texts are compared as wholes, so queues and jobs must also come in the same order after
  // each load, and an attribute has to be printed here for the comparison to cover it.
  std::ostringstream out;
  for (const auto& queue : QueueSnapshot()) {
    ULONGLONG system = 0, user = 0;
    queue->GetSystemTime(&system);
    queue->GetUserTime(&user);
    std::string shell = "(none)";
    queue->default_shell(&shell);
    DWORD length = 0;
    // The returned block is released here with LocalFree, after its bytes were copied by length,
    // since binary data may contain zeros.
    PSECURITY_DESCRIPTOR sd = queue->CopyDescriptor(&length);
    std::string descriptor(static_cast<const char*>(sd), length);
    LocalFree(sd);
    // std::hex stays in force for later numbers until std::dec, so only the state is printed in
    // hexadecimal.
    out << "queue " << queue->name() << " type " << queue->type() << " state " << std::hex
        << queue->state() << std::dec << " qpri " << queue->priority() << " defaultpri "
        << queue->default_priority() << " runprilimit " << queue->run_priority_limit()
        << " runlimit " << queue->run_limit() << " sizelimit " << queue->size_limit()
        << " affinity " << queue->affinity() << " description " << queue->description()
        << " shells " << Join(queue->shell_entries()) << " defaultshell " << shell << " system "
        << system << " user " << user << " sd " << descriptor.size() << " jobs "
        << Join(queue->QueueJobIds(0)) << " queued " << Join(queue->QueueJobIds(1)) << "\n";
  }
  for (const auto& job : JobSnapshot()) {
    out << "job " << job->id() << " owner " << job->owner() << " name " << job->job_name()
        << " priority " << job->priority() << " runpriority " << job->run_priority()
        << " restartable " << job->restartable() << " start " << job->start_time() << " queue "
        << job->queue() << " holds " << job->holds() << " state " << job->state() << " script "
        << job->script() << " wd " << job->working_directory() << " out " << job->standard_output()
        << " err " << job->standard_error() << " shell " << job->shell() << " env "
        << Join(job->environment()) << " log " << job->log_message() << " acct "
        << job->accounting() << " spool " << job->spool_directory() << " in "
        << Join(job->in_files()) << " outfiles " << Join(job->out_files()) << " origin "
        << job->origin() << " mail " << Join(job->mail_names()) << " flags " << job->flags()
        << " sizelimit " << job->size_limit() << " recurrence " << job->recurrence() << " started "
        << job->started() << " size " << job->size() << " exit " << job->exit_status() << " rseq "
        << job->recurrence_seqno() << " next " << job->next_occurrence() << "\n";
  }
  return out.str();
}

bool WriteTextFile(const std::string& path, const std::string& text) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  return written == text.size();
}

class Persistence : public ServiceInstance {
 protected:
  // Queues and jobs with every attribute away from its default.
  void MakeQueuesAndJobs() {
    // The server lives only for this function, and the queue and job variables declared after it
    // are destroyed before it. By the time the service starts, the data has to come from the
    // registry and the spool files.
    InProcessServer server;
    ASSERT_TRUE(server.loaded());
    auto batch = CreateQueue("Nightly", QueueTypeBatch);
    ASSERT_NE(batch, nullptr);
    batch->SetPriority(20);
    batch->SetDefaultPriority(-5);
    batch->SetRunPriorityLimit(128);
    batch->SetRunLimit(7);
    batch->SetSizeLimit(4096);
    batch->SetDescription("the nightly runs");
    ASSERT_TRUE(batch->AddShell("cmd=cmd.exe /c"));
    ASSERT_TRUE(batch->AddShell("sh=/bin/sh"));
    ASSERT_TRUE(batch->SetDefaultShell("sh"));
    // The user time is 2^32 + 7, so a store or load that kept only 32 bits would bring it back as
    // 7.
    ULONGLONG system = 123456789, user = 0x100000007ull;
    batch->AddQueueSystemTime(&system);
    batch->AddQueueUserTime(&user);
    batch->OpenQueue();
    batch->StartQueue();
    auto routing = CreateQueue("Onward", QueueTypeRouting);
    ASSERT_NE(routing, nullptr);
    ASSERT_TRUE(routing->AddShell("a@far"));
    ASSERT_TRUE(routing->AddShell("b@farther"));

    auto job = CreateJob(0, "Nightly", nullptr, TRUE);
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(job->SetOwner("host\\someone"));
    ASSERT_TRUE(job->SetJobName("backup"));
    ASSERT_TRUE(job->SetPriority(12));
    ASSERT_TRUE(job->SetRunPriority(64));
    ASSERT_TRUE(job->SetRestartable(0));
    ASSERT_TRUE(job->SetWorkingDirectory("C:\\work"));
    ASSERT_TRUE(job->SetStandardOutput("C:\\out.txt"));
    ASSERT_TRUE(job->SetStandardError("C:\\err.txt"));
    ASSERT_TRUE(job->SetShell("sh"));
    const char* variables[] = {"A=1", "B=two"};
    ASSERT_TRUE(job->SetEnvironment(2, variables));
    ASSERT_TRUE(job->SetLogMessage("log"));
    ASSERT_TRUE(job->SetAccounting("acct"));
    ASSERT_TRUE(job->AddInFile("in1"));
    ASSERT_TRUE(job->AddOutFile("out1"));
    ASSERT_TRUE(job->AddMailName("ops@example"));
    ASSERT_TRUE(job->SetSizeLimit(99));
    ASSERT_TRUE(job->SetRecurrence(3));
    ASSERT_TRUE(job->SetExitStatus(42));
    ASSERT_TRUE(job->SetStarted(1));
    // The order matters: the name is set before the script's path is used, the file is written at
    // that path, and the size is added once the file exists.
    ASSERT_TRUE(job->SetScriptName("C:\\scripts\\backup_all.cmd"));
    ASSERT_TRUE(WriteTextFile(job->script(), "echo backup\r\n"));
    ASSERT_TRUE(job->AddScriptSize(job->script().c_str()));
    // Nightly is open and started, so a job free to run could be taken up by the service and
    // change its state, start and exit values. The comparison needs a job that stays put.
    ASSERT_TRUE(job->HoldJob(2));

    auto waiting = CreateJob(5, "Nightly", "7.elsewhere", FALSE);
    ASSERT_NE(waiting, nullptr);
    ASSERT_TRUE(waiting->SetFlags(0x010000));
    ASSERT_TRUE(waiting->SetNextOccurrence(0x01D0000000000000ull));
    ASSERT_TRUE(waiting->SetScriptName("w.cmd"));
    ASSERT_TRUE(WriteTextFile(waiting->script(), "x"));
    ASSERT_TRUE(waiting->AddScriptSize(waiting->script().c_str()));
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // One hour is 36000000000 ticks of 100 ns, so the start lies 100 hours ahead, beyond the
    // duration of the test. The high half is widened before the shift so that its bits are not
    // lost.
    ASSERT_TRUE(waiting->SetStartTime(
        ((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime) +
        100 * 36000000000ull));
    ASSERT_EQ(waiting->state(), static_cast<DWORD>(JobRecurring));
    waiting->NextRecurrenceSeqno();
  }

  // Loads everything afresh on each call, so the text shows what was stored and not what an
  // earlier object held in memory. Call it only when the service's process has ended.
  std::string DescribeStored() {
    InProcessServer server;
    EXPECT_TRUE(server.loaded());
    return Describe();
  }

  void ExpectNoLoadFailures() {
    for (DWORD id : {kEventQueueNotLoaded, kEventJobNotLoaded, kEventJobNotEntered,
                     kEventSpoolDirectoryDeleted, kEventKeyNotOpened})
      EXPECT_FALSE(HasEvent(id)) << std::hex << id;
  }
};

TEST_F(Persistence, QueuesAndJobsSurviveAStopAndAKill) {
  MakeQueuesAndJobs();
  if (HasFatalFailure()) return;
  const std::string before = DescribeStored();
  // Guards the later comparisons: two descriptions that are both empty would be equal as well.
  ASSERT_NE(before.find("queue Nightly"), std::string::npos) << before;
  ASSERT_NE(before.find("job 7.elsewhere"), std::string::npos) << before;

  // A regular start and stop.
  StartAndWaitForPipe();
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
  // Waits for the process and not just for the stopped state, so that the service cannot still be
  // writing while the registry is read.
  SERVICE_STATUS_PROCESS ended = WaitForProcessEnd(kProcessEndBound);
  ASSERT_EQ(ended.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(DescribeStored(), before);

  // A start and then the process killed without its shutdown.
  StartAndWaitForPipe();
  DWORD pid = CurrentStatus().dwProcessId;
  // A pid of 0 must not reach kill, which would then signal the test's own process group.
  ASSERT_NE(pid, 0u);
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
  // The process is gone once signal 0 can no longer reach it.
  for (int i = 0; i < 600 && kill(static_cast<pid_t>(pid), 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  WaitForProcessEnd(kProcessEndBound);
  EXPECT_EQ(DescribeStored(), before);
  // Comes last so that the events of both service starts are covered.
  ExpectNoLoadFailures();
}

}  // namespace
