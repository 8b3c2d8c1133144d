// The durability promise: a write that RegSetValueExA acknowledged survives a kill -9 of the
// writing process, and the database stays consistent, wherever the kill lands.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "registry_crash_data.h"
#include "registry_test_util.h"
#include "testing/test_instance.h"

extern char** environ;

namespace {

std::string WriterProgram() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "registry_crash_writer")
      .string();
}

// The writer's acknowledgements as they arrive: the numbers it printed, and whether its output
// has ended.
class Acknowledgements {
 public:
  void Add(unsigned long number) {
    std::lock_guard<std::mutex> guard(lock_);
    numbers_.push_back(number);
    changed_.notify_all();
  }
  void End() {
    std::lock_guard<std::mutex> guard(lock_);
    ended_ = true;
    changed_.notify_all();
  }
  // Waits until `count` numbers have come or the output ended; a bound far beyond any machine's
  // pace only keeps a broken writer from hanging the test.
  void WaitFor(size_t count) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, std::chrono::minutes(5),
                      [&] { return ended_ || numbers_.size() >= count; });
  }
  std::vector<unsigned long> Numbers() {
    std::lock_guard<std::mutex> guard(lock_);
    return numbers_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<unsigned long> numbers_;
  bool ended_ = false;
};

// Runs the writer from `first` until it has acknowledged `count` writes, lets it go on for
// `extra` more (so that the kill lands anywhere in a write), kills it with SIGKILL and returns
// the numbers it acknowledged (every line it wrote before it died).
std::vector<unsigned long> RunAndKill(unsigned long first, size_t count,
                                      std::chrono::microseconds extra) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string program = WriterProgram(), start = std::to_string(first);
  char* argv[] = {program.data(), start.data(), nullptr};
  pid_t child = -1;
  EXPECT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  Acknowledgements acknowledged;
  std::thread reader([&] {
    std::string pending;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
      pending.append(buffer, n);
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        acknowledged.Add(std::stoul(pending.substr(0, end)));
        pending.erase(0, end + 1);
      }
    }
    acknowledged.End();
  });
  acknowledged.WaitFor(count);
  std::this_thread::sleep_for(extra);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;
  return acknowledged.Numbers();
}

TEST(RegistryCrash, AcknowledgedWritesSurviveAKill) {
  platform_test::TemporaryInstance instance;
  std::random_device device;
  unsigned seed = device();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Each round waits for kPerRound acknowledgements, so the rounds together check more than 100
  // writes on any machine; the random extra time moves the kill around within a write.
  constexpr size_t kRounds = 8, kPerRound = 16;
  std::uniform_int_distribution<int> extra_us(0, 20000);

  unsigned long next = 0;
  size_t total = 0;
  for (size_t round = 0; round < kRounds; ++round) {
    std::vector<unsigned long> acknowledged =
        RunAndKill(next, kPerRound, std::chrono::microseconds(extra_us(random)));
    total += acknowledged.size();
    for (unsigned long i : acknowledged) {
      registry_test::Key key;
      ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, registry_crash::KeyPath(i).c_str(), 0, KEY_READ,
                              key.out()),
                ERROR_SUCCESS)
          << "round " << round << " write " << i;
      DWORD type = 0;
      std::string data;
      ASSERT_EQ(registry_test::Get(key.get(), registry_crash::ValueName(i).c_str(), &type, &data),
                ERROR_SUCCESS)
          << "round " << round << " write " << i;
      EXPECT_EQ(type, REG_BINARY);
      ASSERT_EQ(data, registry_crash::Data(i)) << "write " << i;
    }
    std::string problems;
    ASSERT_EQ(platform::CheckRegistryIntegrity(&problems), ERROR_SUCCESS) << problems;
    // The next run starts after the last acknowledged write; one that was in flight may or may
    // not be there, and is written again.
    if (!acknowledged.empty()) next = acknowledged.back() + 1;
  }
  RecordProperty("acknowledged", static_cast<int>(total));
  EXPECT_GE(total, kRounds * kPerRound) << "the writer stopped before it was killed";
}

}  // namespace
