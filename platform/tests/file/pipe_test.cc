/*
 * Exercises named pipes within one process: naming, creation limits, connecting, data transfer,
 * disconnecting, and waking blocked listeners. Most tests make a server instance, open a client by
 * name and check both the result and the last error, which has to be read before another call can
 * change it. A client may connect before the server calls ConnectNamedPipe, so that call failing
 * with ERROR_PIPE_CONNECTED counts as success throughout. The final test puts these steps together
 * in a small threaded server under the load of many clients.
 */
#include "platform/pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "testing/test_instance.h"

namespace {

constexpr char kPipe[] = "\\\\.\\pipe\\TestPipe";

// The long default timeout, 10,000,000 ms or about 2.8 hours, is what NMPWAIT_USE_DEFAULT_WAIT
// refers to, so such a wait does not run out during a test.
HANDLE MakeInstance(const char* name = kPipe, DWORD max_instances = PIPE_UNLIMITED_INSTANCES) {
  return CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                          max_instances, 4096, 4096, 10000000, nullptr);
}

// Tries once and does not wait; a caller that may meet ERROR_PIPE_BUSY has to wait and retry
// itself.
HANDLE OpenClient(const char* name = kPipe) {
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// A short write counts as a failure, so callers need not look at the count.
bool WriteAll(HANDLE pipe, const std::string& text) {
  DWORD written = 0;
  return WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

// Reads exactly `size` bytes (a pipe read returns what has arrived).
std::string ReadExactly(HANDLE pipe, size_t size) {
  std::string text;
  while (text.size() < size) {
    char buffer[256];
    DWORD got = 0;
    // Never asks for more than is still missing, so later bytes stay in the pipe: for a size of
    // 300 it asks for at most 256 and then for the rest.
    DWORD want = static_cast<DWORD>(std::min(sizeof buffer, size - text.size()));
    // On failure the text so far is returned, shorter than asked; callers notice by its size or
    // content.
    if (!ReadFile(pipe, buffer, want, &got, nullptr)) break;
    text.append(buffer, got);
  }
  return text;
}

class PipeTest : public ::testing::Test {
 protected:
  // A fresh root for each test keeps the fixed pipe name from meeting instances of another test.
  platform_test::TemporaryInstance instance_;
};

TEST_F(PipeTest, NoServerMeansFileNotFound) {
  EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // The timeout is for a busy pipe, not for a name to appear, so an unknown name fails as not
  // found and not as a timeout.
  EXPECT_FALSE(WaitNamedPipeA(kPipe, 500));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // The same once the last instance of a name has closed.
  HANDLE server = MakeInstance();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // An instance that is listening with no client satisfies the wait.
  EXPECT_TRUE(WaitNamedPipeA(kPipe, NMPWAIT_USE_DEFAULT_WAIT));
  CloseHandle(server);
  EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(WaitNamedPipeA(kPipe, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Creating and opening can refuse the same name with different codes, so each case lists both. A
// drive path, for example, is an invalid pipe name to the server but an ordinary missing path to
// the client.
TEST_F(PipeTest, NamesAreCheckedAndRemoteComputersRefused) {
  struct Case {
    const char* name;
    DWORD create_error;  // CreateNamedPipeA
    DWORD open_error;    // CreateFileA, with no server
  } cases[] = {
      {"\\\\.\\pipe\\", ERROR_INVALID_NAME, ERROR_BAD_NETPATH},
      {"\\\\.\\notpipe\\x", ERROR_INVALID_NAME, ERROR_BAD_NETPATH},
      {"C:\\pipe\\x", ERROR_INVALID_NAME, ERROR_PATH_NOT_FOUND},
      {"\\\\FARAWAY\\pipe\\TestPipe", ERROR_BAD_NETPATH, ERROR_BAD_NETPATH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MakeInstance(c.name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.create_error);
    EXPECT_EQ(OpenClient(c.name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.open_error);
  }
  EXPECT_FALSE(WaitNamedPipeA("\\\\FARAWAY\\pipe\\TestPipe", 100));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_NETPATH));
}

// Instance counts run from 1 to 255, so 0 and 256 lie just outside. The other cases have no access
// direction, or ask for message mode or overlapped use, which are refused as unsupported.
TEST_F(PipeTest, CreationParametersAreChecked) {
  struct Case {
    DWORD open_mode, pipe_mode, instances, error;
  } cases[] = {
      {PIPE_ACCESS_DUPLEX, 0, 0, ERROR_INVALID_PARAMETER},
      {PIPE_ACCESS_DUPLEX, 0, 256, ERROR_INVALID_PARAMETER},
      {0, 0, 1, ERROR_INVALID_PARAMETER},
      {PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, ERROR_NOT_SUPPORTED},
      {PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 1, ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.open_mode << " " << c.pipe_mode << " " << c.instances);
    EXPECT_EQ(CreateNamedPipeA(kPipe, c.open_mode, c.pipe_mode, c.instances, 0, 0, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }

  // This first instance fixes the maximum at 2 for as long as the name lives, and the checks below
  // count against it.
  HANDLE first = MakeInstance(kPipe, 2);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  // The flag demands that the name be new, so it fails while the first instance is open.
  EXPECT_EQ(CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, 0, 2, 0, 0,
                             0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(MakeInstance(kPipe, 3), INVALID_HANDLE_VALUE);  // the maximum is the first one's
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  HANDLE second = MakeInstance("\\\\.\\PIPE\\testpipe", 2);  // the same name in other letters
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  // Two instances are open and the maximum is 2, so a third is refused as busy; closing one below
  // frees its place.
  EXPECT_EQ(MakeInstance(kPipe, 2), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  CloseHandle(second);
  HANDLE third = MakeInstance(kPipe, 2);
  EXPECT_NE(third, INVALID_HANDLE_VALUE);
  CloseHandle(third);
  CloseHandle(first);
}

TEST_F(PipeTest, ANameServedByAnotherProcessIsNotTaken) {
  // Another server holds the name's lock and its live marker (here through descriptors of our
  // own, which the locks treat as another owner); its lock file may also be one an older server
  // made readable by all, which a live server's lock still keeps.
  ASSERT_EQ(::mkdir((instance_.root() + "/pipes").c_str(), 0755), 0);
  for (mode_t mode : {0600, 0644}) {
    SCOPED_TRACE(mode);
    std::string lock_path = instance_.root() + "/pipes/TESTPIPE.lock";
    ::unlink(lock_path.c_str());
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT, mode);
    int live = ::open((instance_.root() + "/pipes/TESTPIPE.live").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_GE(live, 0);
    // The mode given to open is reduced by the umask, so it is set again here to be exactly the
    // one under test.
    ASSERT_EQ(::fchmod(lock, mode), 0);
    // A zero start and a zero length cover the file from its beginning to its end, however long it
    // grows.
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    // Open file description locks belong to the descriptor's open file and not to the process, so
    // they conflict with the library's even here. Ordinary record locks of one process would not.
    ASSERT_EQ(::fcntl(lock, F_OFD_SETLK, &whole), 0);
    ASSERT_EQ(::fcntl(live, F_OFD_SETLK, &whole), 0);
    // The held locks alone make the name count as served, though no instance was created.
    EXPECT_TRUE(WaitNamedPipeA(kPipe, 0));
    EXPECT_EQ(MakeInstance(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ::close(lock);
    ::close(live);
    // Closing the descriptors drops the locks, so the files left behind do not keep the name
    // alive, and the next server can take it over.
    EXPECT_FALSE(WaitNamedPipeA(kPipe, 0));
    HANDLE server = MakeInstance();
    EXPECT_NE(server, INVALID_HANDLE_VALUE);
    CloseHandle(server);
  }
}

TEST_F(PipeTest, EachInstanceRootHasItsOwnNames) {
  HANDLE first = MakeInstance();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  {
    // Constructing this makes its root the current one, which is why the first server's name is
    // not found below.
    platform_test::TemporaryInstance other;  // a second installation served by this process
    EXPECT_FALSE(WaitNamedPipeA(kPipe, 0));
    HANDLE second = MakeInstance();
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    HANDLE client = OpenClient();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ConnectNamedPipe(second, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    CloseHandle(client);
    CloseHandle(second);
  }
  // The root is set back by hand, as the calls below look up the name under whichever root is
  // current.
  platform::SetInstanceRoot(instance_.root());
  HANDLE client = OpenClient();
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  // The new client lands on the first instance, which also shows that the client of the other root
  // never reached it.
  EXPECT_FALSE(ConnectNamedPipe(first, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
  CloseHandle(client);
  CloseHandle(first);
}

TEST_F(PipeTest, WaitingMakesNoConnectionAndAnEarlyClientIsConnected) {
  HANDLE server = MakeInstance();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(WaitNamedPipeA(kPipe, 500));
  // The pipe's letters differ in case from the server's, so this covers the name comparison as
  // well as the computer name.
  std::string computer = "\\\\" + platform::ComputerNameSetting() + "\\pipe\\testPIPE";
  HANDLE client = OpenClient(computer.c_str());  // this computer's own name is local
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  // Written before the server has accepted anything; the bytes must be kept until it reads.
  ASSERT_TRUE(WriteAll(client, "first"));
  // The client came before ConnectNamedPipe, and it is the only connection: the wait made none.
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
  EXPECT_EQ(ReadExactly(server, 5), "first");
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));  // already connected
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
  CloseHandle(client);
  CloseHandle(server);
}

TEST_F(PipeTest, BothEndsReadAndWriteUntilTheOtherGoes) {
  HANDLE server = MakeInstance();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  char byte;
  DWORD count = 0;
  EXPECT_FALSE(ReadFile(server, &byte, 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING));
  EXPECT_FALSE(DisconnectNamedPipe(server));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING));

  // The client needs its own thread, since the server below blocks while it waits for the
  // connection and for the request.
  std::thread client_thread([] {
    HANDLE client = OpenClient();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteAll(client, "request"));
    EXPECT_EQ(ReadExactly(client, 5), "reply");
    char rest;
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(client, &rest, 1, &got, nullptr));  // the server disconnected
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    CloseHandle(client);
  });
  ASSERT_TRUE(ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
  EXPECT_EQ(ReadExactly(server, 7), "request");
  ASSERT_TRUE(WriteAll(server, "reply"));
  // Waits until the client has read the reply, since disconnecting discards what is still unread.
  EXPECT_TRUE(FlushFileBuffers(server));
  EXPECT_TRUE(DisconnectNamedPipe(server));
  client_thread.join();
  // After its own disconnect the server gets ERROR_PIPE_NOT_CONNECTED. When the client leaves
  // instead, as further below, a read gives ERROR_BROKEN_PIPE and a write ERROR_NO_DATA.
  EXPECT_FALSE(WriteAll(server, "x"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));

  // A disconnected instance connects again; a client that goes away is seen by the server.
  HANDLE client = OpenClient();
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
  CloseHandle(client);
  EXPECT_FALSE(ReadFile(server, &byte, 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_FALSE(WriteAll(server, "late"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
  CloseHandle(server);
}

// Whether system thread `tid` of this process is blocked in an epoll wait, as the kernel reports
// the call a thread sleeps in.
bool BlockedInEpollWait(long tid) {
  // The file starts with the number of the system call the thread sleeps in. For a running thread
  // it holds a word instead, so the parse fails and the answer is false.
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(file >> number)) return false;
  // Some architectures have no epoll_wait call, only epoll_pwait, hence the conditional entry.
  for (long epoll_call : {
#ifdef SYS_epoll_wait
           static_cast<long>(SYS_epoll_wait),
#endif
           static_cast<long>(SYS_epoll_pwait)})
    if (number == epoll_call) return true;
  return false;
}

// Eight listeners on one name are closed from eight threads at once, so a wakeup that is lost or
// goes to the wrong listener would leave a join hanging or the count short.
TEST_F(PipeTest, ClosingInstancesWakesTheirBlockedListeners) {
  constexpr int kInstances = 8;
  std::vector<HANDLE> instances;
  for (int i = 0; i < kInstances; ++i) {
    instances.push_back(MakeInstance());
    ASSERT_NE(instances.back(), INVALID_HANDLE_VALUE);
  }
  std::atomic<int> aborted{0};
  // Zero means that the thread has not reported its id yet.
  std::vector<std::atomic<long>> tids(kInstances);
  std::vector<std::thread> listeners;
  for (int i = 0; i < kInstances; ++i) {
    listeners.emplace_back([&, i] {
      // The path under /proc needs the kernel's thread id, which std::thread::id does not give.
      tids[i] = syscall(SYS_gettid);
      if (!ConnectNamedPipe(instances[i], nullptr) && GetLastError() == ERROR_OPERATION_ABORTED)
        ++aborted;
    });
  }
  // Close only once every listener sleeps in its wait; the bound only keeps a hang finite.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (std::atomic<long>& tid : tids)
    while ((tid == 0 || !BlockedInEpollWait(tid)) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<std::thread> closers;
  for (HANDLE instance : instances)
    closers.emplace_back([instance] { EXPECT_TRUE(CloseHandle(instance)); });
  for (auto& t : closers) t.join();
  for (auto& t : listeners) t.join();
  EXPECT_EQ(aborted.load(), kInstances);
  EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// A server as the service runs one: a listener thread connects one client at a time on the
// current instance; the "main loop" replaces the instance and starts a connection thread for the
// connected one, which serves one request and closes it.
class ConnectionServer {
 public:
  // The length of the requests the clients format as "client%04d-%05d": 6 + 4 + 1 + 5 = 16
  // characters.
  static constexpr size_t kRequestSize = 16;

  explicit ConnectionServer(std::atomic<int>& served) : served_(served) {
    // The instance must exist before the threads start, because both use it.
    current_ = MakeInstance();
    EXPECT_NE(current_, INVALID_HANDLE_VALUE);
    listener_ = std::thread([this] { Listen(); });
    main_loop_ = std::thread([this] { MainLoop(); });
  }

  ~ConnectionServer() {
    {
      // The flag and the close share one hold of the lock. A listener woken by the close then
      // finds stopping_ set, and the main loop cannot replace current_ in between.
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
      CloseHandle(current_);  // wakes the listener in ConnectNamedPipe
    }
    changed_.notify_all();
    connected_changed_.notify_all();
    listener_.join();
    // The main loop is joined before the connections, since it is the thread that adds to that
    // vector.
    main_loop_.join();
    for (auto& t : connections_) t.join();
  }

 private:
  void Listen() {
    // The instance already waited on. Without it the listener would call ConnectNamedPipe again on
    // the connected instance before the main loop had replaced it.
    HANDLE last = nullptr;
    for (;;) {
      HANDLE cur;
      {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return stopping_ || current_ != last; });
        if (stopping_) return;
        cur = last = current_;
      }
      // Called without the lock, because it can block for long and both the main loop and the
      // destructor need the lock meanwhile.
      if (ConnectNamedPipe(cur, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
        std::lock_guard<std::mutex> guard(lock_);
        connected_ = true;
        connected_changed_.notify_all();
      } else {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_) return;
        ADD_FAILURE() << "ConnectNamedPipe failed with " << GetLastError();
        return;
      }
    }
  }

  void MainLoop() {
    for (;;) {
      HANDLE connected;
      {
        std::unique_lock<std::mutex> guard(lock_);
        connected_changed_.wait(guard, [&] { return stopping_ || connected_; });
        if (stopping_) return;
        // The replacement is made before the connected instance is handed over and can be closed,
        // so the name always has an instance and clients see busy rather than not found.
        HANDLE next = MakeInstance();
        if (next == INVALID_HANDLE_VALUE) {
          ADD_FAILURE() << "CreateNamedPipeA failed with " << GetLastError();
          return;
        }
        // The handle changes owner here: from now on the connection thread closes it, and the
        // destructor closes only the new current_.
        connected = current_;
        current_ = next;
        connected_ = false;
      }
      changed_.notify_all();
      connections_.emplace_back([this, connected] { Serve(connected); });
    }
  }

  void Serve(HANDLE pipe) {
    std::string request = ReadExactly(pipe, kRequestSize);
    // Counted after the reply is written, so a client can hold its reply before the count has
    // grown.
    if (request.size() == kRequestSize && WriteAll(pipe, "served:" + request)) ++served_;
    // Flush, disconnect, close, in this order, so that the client gets the whole reply first.
    FlushFileBuffers(pipe);
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
  }

  std::mutex lock_;
  std::condition_variable changed_, connected_changed_;
  HANDLE current_ = nullptr;
  bool connected_ = false;
  bool stopping_ = false;
  std::thread listener_, main_loop_;
  std::vector<std::thread> connections_;  // touched by the main loop thread only until joined
  std::atomic<int>& served_;              // requests answered in full
};

TEST_F(PipeTest, FiveHundredClientsAtOnceAreAllServed) {
  // Every client and every connection holds a descriptor at the same time.
  struct rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // 500 clients and their 500 server ends need 1000 descriptors at once, close to a common soft
  // limit of 1024. The soft limit can be raised only as far as the hard one.
  if (limit.rlim_cur < 4096) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  constexpr int kThreads = 10, kPerThread = 50;
  std::atomic<int> replies{0}, served{0};
  {
    // The server's destructor joins its connection threads at the end of this block, so the count
    // read after it is final.
    ConnectionServer server(served);
    std::atomic<int> ready{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
      clients.emplace_back([&, t] {
        ++ready;
        while (ready < kThreads) std::this_thread::yield();
        // All of this thread's clients connect first, so 500 are connected together.
        std::vector<HANDLE> pipes;
        for (int i = 0; i < kPerThread; ++i) {
          HANDLE pipe = OpenClient();
          // Another client may take the free instance between the wait and the open, so the pair
          // is repeated while the open reports busy.
          while (pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY &&
                 WaitNamedPipeA(kPipe, NMPWAIT_USE_DEFAULT_WAIT))
            pipe = OpenClient();
          EXPECT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
          pipes.push_back(pipe);
        }
        char request[ConnectionServer::kRequestSize + 1];
        for (int i = 0; i < kPerThread; ++i) {
          // Thread 3 and index 7 give "client0003-00007", so a reply sent to the wrong client
          // would not match.
          std::snprintf(request, sizeof request, "client%04d-%05d", t, i);
          bool slow = i % 10 == 0;  // writes half, dawdles, then the rest
          if (slow) {
            // Sends "client00" alone, so the server's first read comes up short and it has to go
            // on reading.
            WriteAll(pipes[i], std::string(request, 8));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            WriteAll(pipes[i], std::string(request + 8));
          } else {
            WriteAll(pipes[i], request);
          }
        }
        for (int i = 0; i < kPerThread; ++i) {
          std::snprintf(request, sizeof request, "client%04d-%05d", t, i);
          std::string expected = std::string("served:") + request;
          // The expected reply is 7 + 16 = 23 bytes.
          if (ReadExactly(pipes[i], expected.size()) == expected) ++replies;
          CloseHandle(pipes[i]);
        }
      });
    }
    for (auto& t : clients) t.join();
  }
  EXPECT_EQ(served.load(), kThreads * kPerThread);
  EXPECT_EQ(replies.load(), kThreads * kPerThread);
}

}  // namespace
