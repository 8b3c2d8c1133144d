// The durability promise: a write that RegSetValueExA acknowledged survives a kill -9 of the
// writing process, and the database stays consistent, wherever the kill lands.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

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

// Runs the writer from `first` for `run_for`, kills it with SIGKILL and returns the numbers it
// acknowledged (every line it wrote before it died).
std::vector<unsigned long> RunAndKill(unsigned long first, std::chrono::milliseconds run_for) {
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
  std::string output;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, n);
  });
  std::this_thread::sleep_for(run_for);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;
  std::vector<unsigned long> acknowledged;
  size_t at = 0, end;
  while ((end = output.find('\n', at)) != std::string::npos) {
    acknowledged.push_back(std::stoul(output.substr(at, end - at)));
    at = end + 1;
  }
  return acknowledged;
}

TEST(RegistryCrash, AcknowledgedWritesSurviveAKill) {
  platform_test::TemporaryInstance instance;
  std::random_device device;
  unsigned seed = device();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pause(20, 250);

  unsigned long next = 0;
  size_t total = 0;
  for (int round = 0; round < 8; ++round) {
    std::vector<unsigned long> acknowledged =
        RunAndKill(next, std::chrono::milliseconds(pause(random)));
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
  EXPECT_GT(total, 100u) << "the writer hardly wrote anything before it was killed";
}

}  // namespace
