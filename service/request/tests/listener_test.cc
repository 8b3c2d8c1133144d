// The hand-over of a connected instance when no connection thread can be made: the connected
// client gets a status and the end of the pipe, the next instance listens, and the action says it
// did not hand the connection on.
#include "request/listener.h"

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "host/batch_server.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/pipe.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "qclient/protocol.h"
#include "qclient/wire_io.h"
#include "testing/test_accounts.h"

namespace {

// Threads of this process, from /proc/self/task.
int ThreadCount() {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(tasks);
  }
  return count;
}

HANDLE OpenClient() {
  return CreateFileA(qclient::kBatchPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

DWORD WINAPI Nothing(LPVOID) { return 0; }

// In a process that may not make threads: a client has connected to the listening instance and
// OpenNextPipeInstance runs. Returns 0 when everything is as it should be, else the failed step.
int HandOverWithoutThreads() {
  BatchServer server;
  SetTheServer(&server);
  server.pipe_instance = CreateBatchPipeInstance();
  server.client_connected_event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  server.instance_ready_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (server.pipe_instance == INVALID_HANDLE_VALUE || !server.client_connected_event ||
      !server.instance_ready_event)
    return 1;
  HANDLE client = OpenClient();
  if (client == INVALID_HANDLE_VALUE) return 2;
  if (!ConnectNamedPipe(server.pipe_instance, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
    return 3;
  HANDLE connected = server.pipe_instance;
  rlimit none = {1, 1};  // this process is the account's one task
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 4;
  HANDLE probe = CreateThread(nullptr, 0, Nothing, nullptr, 0, nullptr);
  if (probe) return 5;  // threads can still be made: nothing would be shown

  if (OpenNextPipeInstance(0) != 0) return 6;
  if (server.pipe_instance == connected || server.pipe_instance == INVALID_HANDLE_VALUE) return 7;
  DWORD status = 0, got = 0;
  if (!ReadAll(client, &status, sizeof status, &got) || got != sizeof status || status == 0)
    return 8;
  char byte;
  if (ReadFile(client, &byte, 1, &got, nullptr) || got != 0) return 9;
  // The next instance listens.
  HANDLE again = OpenClient();
  if (again == INVALID_HANDLE_VALUE) return 10;
  if (!ConnectNamedPipe(server.pipe_instance, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
    return 11;
  return 0;
}

TEST(Listener, AConnectionWithoutAThreadIsClosedAndNotHandedOn) {
  if (!platform_test::TestAccounts::CanCreate())
    GTEST_SKIP() << "needs the superuser to make a test account";
  platform_test::TestAccounts accounts;
  ASSERT_TRUE(accounts.ok());
  // The child must be the only thread of its process: a forked copy of another thread's pool
  // would take the connection as if a thread had been made.
  if (ThreadCount() != 1) GTEST_SKIP() << "needs a process of its own (run it under ctest)";
  uid_t uid = accounts.uid_a;
  gid_t gid = accounts.gid_a;
  pid_t child = ::fork();
  if (child == 0) {
    // As an ordinary account, whose thread limit applies, in an instance of its own.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      ::_exit(100);
    char root[] = "/tmp/qarden-listener-XXXXXX";
    if (!::mkdtemp(root)) ::_exit(101);
    platform::SetInstanceRoot(root);
    int result = HandOverWithoutThreads();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    ::_exit(result);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step " << WEXITSTATUS(status);
}

}  // namespace
