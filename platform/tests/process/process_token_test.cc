// Primary tokens given to suspended processes: the child runs as the token's account, a token that
// cannot be adopted runs nothing, and a process that runs takes no token any more.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/token.h"
#include "testing/fault_injection.h"
#include "testing/test_accounts.h"
#include "testing/test_instance.h"

namespace {

namespace fs = std::filesystem;

// Children are created suspended here, so that a test can act on them before their program has run
// an instruction, and afterwards the exit code, the piped output or a marker file tells whether it
// ran. StartSuspended hands out a Child whose three handles the test owns; Finish resumes the
// child and closes them, and tests that skip Finish close them by hand. Assign belongs between
// start and resume. The impersonation test calls CreateProcessA directly, because there the
// creation itself has to fail.
constexpr DWORD kLongWait = 120000;

class ProcessTokenTest : public ::testing::Test {
 protected:
  struct Child {
    PROCESS_INFORMATION pi{};
    HANDLE output = nullptr;
  };

  // Starts `command` suspended with its output on a pipe.
  Child StartSuspended(const std::string& command) {
    Child child;
    // The pipe must be inheritable, and CreateProcessA must be told to inherit, or the child could
    // not use write_end as its output.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE write_end = nullptr;
    EXPECT_TRUE(CreatePipe(&child.output, &write_end, &inherit, 0));
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    // CreateProcessA takes a writable command line, so the constant string is copied first.
    std::string line = command;
    EXPECT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                               nullptr, "/", &startup, &child.pi))
        << GetLastError();
    // While the parent held this write end open, the read loop in Finish would never see the end
    // of the pipe.
    CloseHandle(write_end);
    return child;
  }

  static NTSTATUS Assign(const Child& child, HANDLE token) {
    PROCESS_ACCESS_TOKEN request{token, child.pi.hThread};
    return NtSetInformationProcess(child.pi.hProcess, ProcessAccessToken, &request, sizeof request);
  }

  // Resumes, reads the output to its end and returns it with the exit code.
  static std::string Finish(Child& child, DWORD* code) {
    // ResumeThread returns the previous suspend count, so 1 means that this very call let the
    // thread run.
    EXPECT_EQ(ResumeThread(child.pi.hThread), 1u);
    std::string text;
    char buffer[512];
    DWORD got = 0;
    // The pipe is drained before the wait, because a child blocked on a full pipe would never
    // exit.
    while (ReadFile(child.output, buffer, sizeof buffer, &got, nullptr) && got > 0)
      text.append(buffer, got);
    EXPECT_EQ(WaitForSingleObject(child.pi.hProcess, kLongWait), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(child.pi.hProcess, code));
    CloseHandle(child.output);
    CloseHandle(child.pi.hThread);
    CloseHandle(child.pi.hProcess);
    return text;
  }

  platform_test::TemporaryInstance instance_;
};

TEST_F(ProcessTokenTest, ChildRunsAsTheTokensAccount) {
  if (!platform_test::TestAccounts::CanCreate()) GTEST_SKIP() << "needs the superuser";
  platform_test::TestAccounts accounts;
  ASSERT_TRUE(accounts.ok());
  HANDLE token = platform::CreateTokenForUnixAccount(accounts.uid_a);
  ASSERT_NE(token, nullptr);
  Child child = StartSuspended("/bin/sh -c \"id -u; id -g; id -G\"");
  EXPECT_EQ(Assign(child, token), STATUS_SUCCESS);
  // Starts as a failure code, so that an exit code never written cannot pass for 0.
  DWORD code = 1;
  std::string text = Finish(child, &code);
  EXPECT_EQ(code, 0u);
  // For uid 1001 and gid 1002 the output has to begin with "1001\n1002\n"; the list from id -G
  // follows.
  std::string expected_start =
      std::to_string(accounts.uid_a) + "\n" + std::to_string(accounts.gid_a) + "\n";
  EXPECT_EQ(text.substr(0, expected_start.size()), expected_start) << text;
  EXPECT_NE(text.find(std::to_string(accounts.gid)), std::string::npos) << text;
  CloseHandle(token);
}

TEST_F(ProcessTokenTest, ChildThatCannotAdoptItsTokenRunsNothing) {
  HANDLE token = nullptr;
  std::string marker = instance_.root() + "/ran";
  // As the superuser, make setresuid fail; otherwise a token of another account (root's) cannot
  // be taken by an ordinary process anyway.
  bool root = geteuid() == 0;
  token = platform::CreateTokenForUnixAccount(root ? 65534 : 0);
  ASSERT_NE(token, nullptr);
  Child child = StartSuspended("/bin/sh -c \"touch " + marker + "\"");
  // The assignment succeeds even though the child cannot take the account; the failure shows only
  // after the resume, as the exit code.
  EXPECT_EQ(Assign(child, token), STATUS_SUCCESS);
  DWORD code = 0;
  std::string text;
  if (root) {
    // The fault has to be in place before Finish resumes the child, as the token is adopted only
    // then.
    platform_test::ScopedSystemCallFault fault("setresuid", EPERM);
    text = Finish(child, &code);
    EXPECT_EQ(fault.injected(), 1u);
  } else {
    text = Finish(child, &code);
  }
  EXPECT_EQ(code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(text, "");
  EXPECT_FALSE(fs::exists(marker));
  CloseHandle(token);
}

TEST_F(ProcessTokenTest, AssignmentIsRefusedOnceTheProcessRuns) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
  Child child = StartSuspended("/bin/true");
  HANDLE impersonation = nullptr;
  ASSERT_TRUE(DuplicateToken(token, SecurityImpersonation, &impersonation));
  EXPECT_EQ(Assign(child, impersonation), STATUS_BAD_TOKEN_TYPE);
  // A valid handle of the wrong kind: it names a process, not a token.
  EXPECT_EQ(Assign(child, child.pi.hProcess), STATUS_INVALID_HANDLE);
  PROCESS_ACCESS_TOKEN request{token, nullptr};
  EXPECT_EQ(NtSetInformationProcess(child.pi.hProcess, ProcessAccessToken, &request, 4),
            STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(ResumeThread(child.pi.hThread), 1u);
  // The same token is of the right type, so the resume alone is the reason for this refusal, even
  // if the child has already exited.
  EXPECT_EQ(Assign(child, token), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(WaitForSingleObject(child.pi.hProcess, kLongWait), WAIT_OBJECT_0);
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeProcess(child.pi.hProcess, &code));
  EXPECT_EQ(code, 0u);
  CloseHandle(child.output);
  CloseHandle(child.pi.hThread);
  CloseHandle(child.pi.hProcess);
  CloseHandle(impersonation);
  CloseHandle(token);
}

TEST_F(ProcessTokenTest, AnImpersonatingCallerIsCheckedAsItsAccount) {
  if (!platform_test::TestAccounts::CanCreate()) GTEST_SKIP() << "needs the superuser";
  platform_test::TestAccounts accounts;
  ASSERT_TRUE(accounts.ok());
  std::string program = instance_.root() + "/owner-only.sh";
  std::ofstream(program) << "#!/bin/sh\nexit 0\n";
  fs::permissions(program, fs::perms(0700));
  // Others may enter the directory, so the refusal comes from the script's own 0700 mode.
  fs::permissions(instance_.root(), fs::perms(0755));
  HANDLE token = platform::CreateTokenForUnixAccount(accounts.uid_b);
  ASSERT_NE(token, nullptr);
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION pi{};
  std::string line = program;
  BOOL created = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                                nullptr, "/", &startup, &pi);
  // The error is read before RevertToSelf, which could overwrite it.
  DWORD error = GetLastError();
  ASSERT_TRUE(RevertToSelf());
  EXPECT_FALSE(created);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(token);
}

TEST_F(ProcessTokenTest, ClosingAnUnresumedProcessEndsItUnrun) {
  std::string marker = instance_.root() + "/ran";
  Child child = StartSuspended("/bin/sh -c \"touch " + marker + "\"");
  HANDLE process = child.pi.hProcess;
  // The thread handle is closed without a resume, while the process handle stays open to wait on.
  CloseHandle(child.pi.hThread);
  EXPECT_EQ(WaitForSingleObject(process, kLongWait), WAIT_OBJECT_0);
  EXPECT_FALSE(fs::exists(marker));
  CloseHandle(child.output);
  CloseHandle(process);
}

}  // namespace
