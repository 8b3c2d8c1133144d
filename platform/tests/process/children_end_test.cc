// Children that end with their creator (SetChildrenEndWithProcess): a creator process makes a
// child with the setting on or off and is killed with SIGKILL; the child made with it ends, the
// other runs on. The child runs while its creator lives, although the thread that made it is not
// the creator's main thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.h"

namespace {

std::string Creator() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "child_end_creator")
      .string();
}

// The state letter of a process from /proc ('\0' once it is gone).
char StateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return '\0';
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : '\0';
}

bool Runs(pid_t pid) {
  char state = StateOf(pid);
  return state != '\0' && state != 'Z' && state != 'X';
}

std::string CommandOf(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string text;
  std::getline(comm, text);
  return text;
}

// Waits with a generous bound (never a measure of speed).
template <typename Condition>
bool WaitUntil(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(ChildrenEndWithProcess, AChildMadeWithTheSettingEndsWhenItsCreatorIsKilled) {
  const struct Case {
    const char* setting;
    bool ends;
  } cases[] = {{"ends", true}, {"stays", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string program = Creator();
    pid_t creator = ::fork();
    ASSERT_GE(creator, 0);
    if (creator == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl(program.c_str(), program.c_str(), c.setting, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char byte;
    while (::read(out[0], &byte, 1) == 1 && byte != '\n') text += byte;
    ::close(out[0]);
    const pid_t child = static_cast<pid_t>(std::atol(text.c_str()));
    ASSERT_GT(child, 0) << "the creator made no child";
    // The child has run its program and goes on while its creator lives.
    EXPECT_TRUE(WaitUntil([&] { return CommandOf(child) == "sleep"; }));
    EXPECT_TRUE(Runs(child));
    ASSERT_EQ(::kill(creator, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(creator, &status, 0), creator);
    if (c.ends) {
      EXPECT_TRUE(WaitUntil([&] { return !Runs(child); })) << "the child outlived its creator";
    } else {
      EXPECT_TRUE(Runs(child)) << "the child ended with its creator";
    }
    ::kill(child, SIGKILL);
  }
}

TEST(ChildrenEndWithProcess, TheSettingIsTheCallingThreadsAndReportsThePreviousOne) {
  EXPECT_FALSE(platform::SetChildrenEndWithProcess(TRUE));
  EXPECT_TRUE(platform::SetChildrenEndWithProcess(TRUE));
  std::thread([] { EXPECT_FALSE(platform::SetChildrenEndWithProcess(FALSE)); }).join();
  EXPECT_TRUE(platform::SetChildrenEndWithProcess(FALSE));
  EXPECT_FALSE(platform::SetChildrenEndWithProcess(FALSE));
}

}  // namespace
