// The request server of a running service under load: a thousand clients of ordinary accounts
// connected at once, with a client that sends its request a byte at a time and one that connects
// and says nothing among them, are all served, and afterwards the service's threads and memory go
// back to where they were when it was idle. The service's limit of connections in all bounds its
// threads, and the per-account limit below it keeps one account's idle connections from taking
// the service from others. Measured from /proc of the service's process; every wait is for a
// condition, with a generous bound.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account_client.h"
#include "pipe_client.h"
#include "request/limits.h"
#include "resources/identifiers.h"
#include "service_instance.h"
#include "testing/event_records.h"
#include "testing/test_accounts.h"

namespace {

using e2e::AccountClient;
using e2e::Bytes;
using e2e::ChildSide;
using e2e::PutDword;
using e2e::Request;

// The answer a client expects: for an echo the status 0 and its own request back, for a
// get-server request the status 0 and at least a reply header.
struct Expected {
  Bytes request;
  Bytes answer;       // an echo's exact answer; empty: only status 0 and a header
  size_t least = 20;  // bytes at least
};

Bytes EchoBody(DWORD seed) {
  Bytes body;
  PutDword(body, 2);
  PutDword(body, seed);
  PutDword(body, ~seed);
  PutDword(body, 1);
  for (const char* text = "load"; *text; ++text) body.push_back(static_cast<BYTE>(*text));
  body.push_back(0);
  PutDword(body, 0);
  PutDword(body, 0);
  return body;
}

Expected Echo(DWORD seed) {
  Expected expected;
  expected.request = Request(REQUEST_ECHO, EchoBody(seed));
  PutDword(expected.answer, 0);
  expected.answer.insert(expected.answer.end(), expected.request.begin(), expected.request.end());
  expected.least = expected.answer.size();
  return expected;
}

Expected GetServer() {
  Bytes body;
  PutDword(body, 1);
  PutDword(body, 4096);
  for (int i = 0; i < 3; ++i) PutDword(body, 0);
  return Expected{Request(REQUEST_GET_SERVER, body), {}, 20};
}

// What one client process does with its connections, laid out before fork: the child may only
// make system calls (the test process has other threads), so it allocates nothing.
struct ClientLoad {
  explicit ClientLoad(int count) : fds(count, -1), polls(count), got(count, 0), good(count, 1) {
    for (int i = 0; i < count; ++i) expected.push_back(i % 10 == 9 ? GetServer() : Echo(i));
  }
  std::vector<Expected> expected;
  std::vector<int> fds;
  std::vector<pollfd> polls;
  std::vector<size_t> got;
  std::vector<char> good;
};

// The child's side: connect every client, tell the test, wait, send every request, then read every
// answer as it comes until the service closes each connection. Exit 0 when every client was
// served, else what went wrong.
int ServeAll(ChildSide& side, ClientLoad& load) {
  const int count = static_cast<int>(load.fds.size());
  for (int i = 0; i < count; ++i)
    if ((load.fds[i] = side.Connect()) < 0) return 10;
  side.Report('C');
  side.WaitForRelease();
  for (int i = 0; i < count; ++i) {
    const Bytes& request = load.expected[i].request;
    if (!ChildSide::Send(load.fds[i], request.data(), request.size())) return 11;
  }
  int open = count;
  long deadline = ChildSide::Now() + 300000;
  for (int i = 0; i < count; ++i) load.polls[i] = {load.fds[i], POLLIN, 0};
  while (open > 0) {
    long left = deadline - ChildSide::Now();
    if (left <= 0) return 12;
    int ready = ::poll(load.polls.data(), load.polls.size(), static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return 12;
    for (int i = 0; i < count; ++i) {
      if (load.polls[i].fd < 0 || load.polls[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(load.fds[i], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      const Expected& expected = load.expected[i];
      for (ssize_t k = 0; k < n; ++k, ++load.got[i]) {
        size_t at = load.got[i];
        BYTE want = at < expected.answer.size() ? expected.answer[at] : 0;
        bool checked = at < expected.answer.size() || (expected.answer.empty() && at < 4);
        if (checked && static_cast<BYTE>(buffer[k]) != want) load.good[i] = 0;
      }
      if (n > 0) continue;
      // The service closed the connection: served when the whole answer came.
      if (load.got[i] < expected.least ||
          (!expected.answer.empty() && load.got[i] != expected.answer.size()))
        load.good[i] = 0;
      ::close(load.fds[i]);
      load.polls[i].fd = -1;
      --open;
    }
  }
  for (char good : load.good)
    if (!good) return 13;
  side.Report('D');
  return 0;
}

// Threads and resident memory of a process, from /proc.
struct ProcessFigures {
  long threads = -1;
  long rss_kib = -1;
};

ProcessFigures Figures(DWORD pid) {
  ProcessFigures figures;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string name;
    long value = 0;
    fields >> name >> value;
    if (name == "Threads:") figures.threads = value;
    if (name == "VmRSS:") figures.rss_kib = value;
  }
  return figures;
}

// Whether `condition` holds within `seconds`, looking every 100 ms.
template <class Condition>
bool Eventually(Condition condition, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

// Whether the programs of this build run under a sanitizer, whose own bookkeeping (the address
// sanitizer's quarantine, the thread sanitizer's per-thread state) keeps far more memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif
#else
constexpr bool kSanitizer = false;
#endif

class LoadedService : public e2e::ServiceInstance {
 protected:
  void SetUp() override {
    ServiceInstance::SetUp();
    if (HasFatalFailure()) return;
    if (!accounts_.ok()) GTEST_SKIP() << "needs the superuser to make test accounts";
    ::chmod(instance_.root().c_str(), 0755);  // the clients must reach the pipe folder
    // The service, started from this process, inherits its limit of descriptors: a thousand
    // connections need more than the usual soft limit of 1024.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < kDescriptors)
      GTEST_SKIP() << "the hard limit of descriptors is below " << kDescriptors;
    saved_files_ = files;
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, kDescriptors);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }

  void TearDown() override {
    ServiceInstance::TearDown();
    if (saved_files_.rlim_max != 0) ::setrlimit(RLIMIT_NOFILE, &saved_files_);
  }

  DWORD Pid() { return CurrentStatus().dwProcessId; }

  // Waits until the service has at least `threads` threads: with as many connections connected,
  // that is when it holds every one of them (each has a thread of its own).
  bool WaitForThreads(long threads) {
    DWORD pid = Pid();
    return Eventually([&] { return Figures(pid).threads >= threads; }, 300);
  }

  // The service's figures once it is idle after `burst` clients at once (so that what it makes on
  // first use is there, and with a burst above 64 the threads the platform keeps parked for later
  // connections), or a few one after another, taken when its thread count has stayed the same for
  // a second.
  ProcessFigures IdleFigures(int burst = 0) {
    if (burst > 0) {
      ClientLoad load(burst);
      AccountClient warm_up(accounts_.uid_a, accounts_.gid_a, Socket(),
                            [&load](ChildSide& side) { return ServeAll(side, load); });
      EXPECT_EQ(warm_up.NextReport(300000), 'C');
      EXPECT_TRUE(WaitForThreads(burst));
      warm_up.Release();
      EXPECT_EQ(warm_up.NextReport(300000), 'D');
      EXPECT_EQ(warm_up.Finish(), 0);
    }
    for (DWORD i = 0; i < 5; ++i)
      EXPECT_EQ(e2e::Exchange(Echo(i).request), Echo(i).answer) << "warm-up " << i;
    ProcessFigures last = Figures(Pid());
    Eventually(
        [&] {
          std::this_thread::sleep_for(std::chrono::seconds(1));
          ProcessFigures now = Figures(Pid());
          bool steady = now.threads == last.threads;
          last = now;
          return steady;
        },
        60);
    return last;
  }

  std::string Socket() const { return e2e::BatchPipeSocket(instance_.root()); }

  static constexpr rlim_t kDescriptors = 4096;
  // As many as the load: the service's idle level is what it keeps after such a burst (the
  // platform parks up to 64 finished threads for later connections; allocators keep caches).
  static constexpr int kWarmUpClients = 1000;
  platform_test::TestAccounts accounts_;
  rlimit saved_files_{};
};

TEST_F(LoadedService, AThousandClientsAtOnceAreServedAndTheServiceGoesBackToIdle) {
  constexpr int kProcesses = 4, kPerProcess = 250;
  SetServerDword("accountconnections", 2 * kProcesses * kPerProcess);
  SetServerDword("requesttimeout", 600000);  // no time-out on a loaded machine
  StartAndWaitForPipe();
  const DWORD pid = Pid();
  ASSERT_NE(pid, 0u);
  const ProcessFigures idle = IdleFigures(kWarmUpClients);
  ASSERT_GT(idle.threads, 0);
  ASSERT_GT(idle.rss_kib, 0);

  // The slow ones, of the other account: a request a byte at a time, and a silent connection.
  Expected slow = Echo(0x510);
  AccountClient trickle(accounts_.uid_b, accounts_.gid_b, Socket(), [&](ChildSide& side) {
    int fd = side.Connect();
    if (fd < 0) return 1;
    side.Report('T');
    for (BYTE byte : slow.request) {
      if (!ChildSide::Send(fd, &byte, 1)) return 2;
      timespec pause = {0, 50 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
    Bytes got(slow.answer.size() + 1);
    long size = ChildSide::ReadUntilEnd(fd, got.data(), got.size(), 300000);
    return size == static_cast<long>(slow.answer.size()) &&
                   std::memcmp(got.data(), slow.answer.data(), slow.answer.size()) == 0
               ? 0
               : 3;
  });
  AccountClient silent(accounts_.uid_b, accounts_.gid_b, Socket(), [](ChildSide& side) {
    int fd = side.Connect();
    if (fd < 0) return 1;
    side.Report('S');
    side.WaitForRelease();
    ::close(fd);
    return 0;
  });
  ASSERT_EQ(trickle.NextReport(60000), 'T');
  ASSERT_EQ(silent.NextReport(60000), 'S');

  // The service's threads while it holds them all: one per admitted connection at most.
  std::atomic<bool> sampling{true};
  std::atomic<long> peak_threads{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      long threads = Figures(pid).threads;
      if (threads > peak_threads.load()) peak_threads.store(threads);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // The thousand, of one account, every one connected before any sends.
  std::vector<std::unique_ptr<ClientLoad>> loads;
  std::vector<std::unique_ptr<AccountClient>> clients;
  for (int p = 0; p < kProcesses; ++p) {
    loads.push_back(std::make_unique<ClientLoad>(kPerProcess));
    ClientLoad& load = *loads.back();
    clients.push_back(
        std::make_unique<AccountClient>(accounts_.uid_a, accounts_.gid_a, Socket(),
                                        [&load](ChildSide& side) { return ServeAll(side, load); }));
    ASSERT_TRUE(clients.back()->started());
  }
  for (int p = 0; p < kProcesses; ++p) EXPECT_EQ(clients[p]->NextReport(300000), 'C') << p;
  // Every one of them (and the two slow ones) is held by the service at once.
  EXPECT_TRUE(WaitForThreads(kProcesses * kPerProcess + 2));

  for (auto& client : clients) client->Release();
  for (int p = 0; p < kProcesses; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(clients[p]->NextReport(300000), 'D');
    EXPECT_EQ(clients[p]->Finish(), 0) << "10: no connection, 11: no send, 12: no answer in "
                                          "time, 13: a wrong answer";
  }
  EXPECT_EQ(trickle.Finish(), 0);
  silent.Release();
  EXPECT_EQ(silent.Finish(), 0);
  sampling.store(false);
  sampler.join();
  EXPECT_LE(peak_threads.load(), idle.threads + static_cast<long>(kDefaultMaxConnections) + 8);
  std::printf("service idle: %ld threads, %ld KiB; under load: up to %ld threads\n", idle.threads,
              idle.rss_kib, peak_threads.load());

  // Back to idle: the threads within a few of the parked ones that a burst may leave differently,
  // the memory within what allocator caches keep (a sanitizer's bookkeeping keeps much more).
  const long memory_bound = idle.rss_kib + (kSanitizer ? 1024 : 64) * 1024;
  ProcessFigures after;
  EXPECT_TRUE(Eventually(
      [&] {
        after = Figures(pid);
        return after.threads <= idle.threads + 8 && after.rss_kib <= memory_bound;
      },
      120))
      << "idle " << idle.threads << " threads, " << idle.rss_kib << " KiB; now " << after.threads
      << " threads, " << after.rss_kib << " KiB";
  std::printf("service afterwards: %ld threads, %ld KiB\n", after.threads, after.rss_kib);
  // And it still serves.
  EXPECT_EQ(e2e::Exchange(Echo(7).request), Echo(7).answer);
}

// Connections that an account opens one after another and holds without sending anything. The
// service takes them in that order, so the first `admitted` are admitted and each later one is
// refused at once: the child reports 'R' for each of those answered with ERROR_PIPE_BUSY (and 'X'
// for any other answer), then 'H', and holds the rest until it is let go.
int HoldIdle(ChildSide& side, int count, int admitted, int* fds) {
  for (int i = 0; i < count; ++i)
    if ((fds[i] = side.Connect()) < 0) return 1;
  long deadline = ChildSide::Now() + 120000;
  for (int i = admitted; i < count; ++i) {
    DWORD status = 0;
    long got = ChildSide::ReadUntilEnd(fds[i], &status, 4, deadline - ChildSide::Now());
    side.Report(got == 4 && status == ERROR_PIPE_BUSY ? 'R' : 'X');
  }
  side.Report('H');
  side.WaitForRelease();
  return 0;
}

// One echo as account `uid`; the status the service answered (0xFFFFFFFF when nothing came).
DWORD EchoAs(uid_t uid, gid_t gid, const std::string& socket) {
  Expected echo = Echo(0xB0B);
  AccountClient client(uid, gid, socket, [&](ChildSide& side) {
    int fd = side.Connect();
    if (fd < 0) return 1;
    // A refusal may come, and the service close its end, before the whole request is sent: the
    // answer is read whether or not the send got through.
    const bool sent = ChildSide::Send(fd, echo.request.data(), echo.request.size());
    Bytes got(echo.answer.size() + 1);
    long size = ChildSide::ReadUntilEnd(fd, got.data(), got.size(), 60000);
    if (size == static_cast<long>(echo.answer.size()) &&
        std::memcmp(got.data(), echo.answer.data(), echo.answer.size()) == 0)
      return 0;
    DWORD status = 0xFFFFFFFF;
    if (size >= 4) std::memcpy(&status, got.data(), 4);
    if (status == ERROR_PIPE_BUSY) return 2;
    return sent ? 3 : 1;
  });
  int code = client.Finish();
  return code == 0 ? 0 : code == 2 ? static_cast<DWORD>(ERROR_PIPE_BUSY) : 0xFFFFFFFF;
}

// Waits for the holder's reports: every refusal it expects, then 'H'.
void ExpectRefusals(AccountClient& holder, int refusals) {
  for (int i = 0; i < refusals; ++i) EXPECT_EQ(holder.NextReport(180000), 'R') << i;
  EXPECT_EQ(holder.NextReport(180000), 'H');
}

TEST_F(LoadedService, OneAccountTakesOnlyItsShareOfTheServicesConnections) {
  constexpr int kShare = 16, kAll = 48, kTried = 40;
  SetServerDword("accountconnections", kShare);
  SetServerDword("maxconnections", kAll);
  SetServerDword("requesttimeout", 600000);
  StartAndWaitForPipe();
  const ProcessFigures idle = IdleFigures();
  std::vector<int> fds(kTried, -1);
  AccountClient holder(accounts_.uid_a, accounts_.gid_a, Socket(),
                       [&](ChildSide& side) { return HoldIdle(side, kTried, kShare, fds.data()); });
  ExpectRefusals(holder, kTried - kShare);
  // The other account is served, and the service's threads stay within what it admitted.
  EXPECT_EQ(EchoAs(accounts_.uid_b, accounts_.gid_b, Socket()), 0u);
  EXPECT_LE(Figures(Pid()).threads, idle.threads + kShare + 2);
  holder.Release();
  EXPECT_EQ(holder.Finish(), 0);
}

TEST_F(LoadedService, TheServicesLimitBoundsItsThreadsAndIsReported) {
  constexpr int kAll = 8, kTried = 20;
  SetServerDword("accountconnections", 100);
  SetServerDword("maxconnections", kAll);
  SetServerDword("requesttimeout", 600000);
  StartAndWaitForPipe();
  const ProcessFigures idle = IdleFigures();
  std::vector<int> fds(kTried, -1);
  AccountClient holder(accounts_.uid_a, accounts_.gid_a, Socket(),
                       [&](ChildSide& side) { return HoldIdle(side, kTried, kAll, fds.data()); });
  ExpectRefusals(holder, kTried - kAll);
  // Full: another account is refused too, and the threads stay bounded.
  EXPECT_EQ(EchoAs(accounts_.uid_b, accounts_.gid_b, Socket()),
            static_cast<DWORD>(ERROR_PIPE_BUSY));
  // (The margin is the service's own threads that come and go: parked pool threads, the
  // registry's checkpoint thread; far below the connections that were refused.)
  EXPECT_LE(Figures(Pid()).threads, idle.threads + kAll + 8);
  // Once the connections go, the other account is served.
  holder.Release();
  EXPECT_EQ(holder.Finish(), 0);
  EXPECT_TRUE(
      Eventually([&] { return EchoAs(accounts_.uid_b, accounts_.gid_b, Socket()) == 0; }, 60));
  int reports = 0;
  for (const auto& record : platform_test::ReadEvents()) {
    if (record.id != kEventServerConnectionsRefused) continue;
    ++reports;
    ASSERT_GE(record.strings.size(), 2u);
    EXPECT_EQ(record.strings[0], std::to_string(kAll));
    EXPECT_EQ(record.type, EVENTLOG_WARNING_TYPE);
  }
  EXPECT_GE(reports, 1);
  EXPECT_LT(reports, kTried - kAll + 1);  // not once per refusal
}

}  // namespace
