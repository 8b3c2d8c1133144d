// CreateProcessA and the process handle: command lines, errors found before a child exists,
// suspended starts, exit codes, groups, inherited handles, environment, directory, the command
// interpreter, waits and times.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/sync.h"
#include "testing/process_state.h"
#include "testing/test_instance.h"

namespace {

namespace fs = std::filesystem;

// In milliseconds, so two minutes. It bounds the waits so that a stuck child fails its test
// instead of hanging it; a wait returns as soon as the process has ended.
constexpr DWORD kLongWait = 120000;

// Start launches a command with its output on a pipe, and Finish drains that pipe, checks the end
// and closes the handles. A Run that was created goes through Finish once; for one that was not,
// only `output` is open and the test closes it itself.
class ProcessTest : public ::testing::Test {
 public:  // the helpers are also used from threads the tests start
  void SetUp() override {
    dir_ = instance_.root() + "/work";
    fs::create_directories(dir_);
  }

  // Writes the file under dir_ and replaces an earlier one of the same name. The stream is a
  // temporary, closed at the end of its statement, so the text is complete and this thread has no
  // writing descriptor open when the file is run. The mode is set explicitly, so the umask has no
  // say in it.
  std::string Script(const std::string& name, const std::string& body, bool executable = true) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << body;
    fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
    return path;
  }

  // `pi` stays zeroed when the launch fails. `error` has a meaning only when `created` is false.
  struct Run {
    BOOL created = FALSE;
    DWORD error = 0;
    PROCESS_INFORMATION pi{};
    HANDLE output = nullptr;  // read end of the child's standard output and error
  };

  // Starts `command` with its standard output and error on a pipe (standard input /dev/null).
  Run Start(const std::string& command, DWORD flags = 0, LPVOID environment = nullptr,
            const char* directory = nullptr) {
    Run run;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE write_end = nullptr;
    EXPECT_TRUE(CreatePipe(&run.output, &write_end, &inherit, 0));
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    // CreateProcessA takes a writable command line, so it gets a copy and not the caller's const
    // string.
    std::string line = command;
    run.created = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, flags, environment,
                                 directory, &startup, &run.pi);
    // Read before CloseHandle below, which could change the thread's last error.
    run.error = GetLastError();
    // Our copy of the write end must go, also after a failed launch: while it is open, ReadAll
    // never sees the end of the pipe.
    CloseHandle(write_end);
    return run;
  }

  // Stops when ReadFile fails or delivers no bytes, which happens once the last write end is
  // closed. A grandchild that still holds the pipe therefore keeps this waiting, and there is no
  // time limit.
  static std::string ReadAll(HANDLE pipe) {
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
      text.append(buffer, got);
    return text;
  }

  // Reads the output to its end, waits for the process and closes everything.
  static std::string Finish(Run& run, DWORD* exit_code = nullptr) {
    // The output is read before the wait: a child that writes more than the pipe holds would block
    // in its write and never end if nobody read.
    std::string text = ReadAll(run.output);
    EXPECT_EQ(WaitForSingleObject(run.pi.hProcess, kLongWait), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(run.pi.hProcess, &code));
    if (exit_code) *exit_code = code;
    CloseHandle(run.output);
    CloseHandle(run.pi.hThread);
    CloseHandle(run.pi.hProcess);
    return text;
  }

  platform_test::TemporaryInstance instance_;
  std::string dir_;
};

TEST_F(ProcessTest, CommandLinesSplitByWin32Rules) {
  struct Case {
    const char* arguments;
    std::vector<std::string> expected;
  };
  // Backslashes are literal unless they stand directly before a quote. There each pair gives one
  // backslash, and an odd one left over makes the quote literal: two and a quote give one
  // backslash and open a quoted part, three and a quote give a backslash and a quote character.
  const Case cases[] = {
      {"a b\tc", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\\\\b", {"a\\\\b"}},
      {"\"a\\\"b\"", {"a\"b"}},
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"a\\\\\\\"b", {"a\\\"b"}},
      {"\"\"", {""}},
      {"  lead   trail  ", {"lead", "trail"}},
      {"x\"y z\"w", {"xy zw"}},
  };
  // The script prints each argument in brackets, so that word limits and empty words show: "a b" c
  // gives [a b][c], and a lone pair of quotes gives [].
  std::string echo =
      Script("args.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    Run run = Start(echo + " " + c.arguments);
    ASSERT_TRUE(run.created) << run.error;
    std::string expected;
    for (const std::string& word : c.expected) expected += "[" + word + "]";
    // Starts at a value that is not the expected one, so a code that was never stored cannot pass
    // for success.
    DWORD code = 1;
    EXPECT_EQ(Finish(run, &code), expected);
    EXPECT_EQ(code, 0u);
  }
}

TEST_F(ProcessTest, ErrorsAreFoundBeforeAChildExists) {
  // Executable by its mode, but neither a binary nor a script with a "#!" line, so only its
  // content can be the reason for the refusal.
  std::string text = Script("text.bin", "just words, no program\n");
  // A valid script without an execute bit: here the mode alone is the reason.
  std::string plain = Script("plain.sh", "#!/bin/sh\nexit 0\n", false);
  std::string orphan = Script("orphan.sh", "#!/no/such/interpreter\n");
  fs::create_directories(dir_ + "/adir");
  struct Case {
    std::string command;
    const char* directory;
    DWORD error;
  };
  // A missing last part of the path and a missing directory before it give different codes. As a
  // working directory, /etc/hostname is refused because it is a file, with the same code as a path
  // that does not exist.
  const Case cases[] = {
      {dir_ + "/missing", nullptr, ERROR_FILE_NOT_FOUND},
      {"no-such-program-anywhere", nullptr, ERROR_FILE_NOT_FOUND},
      {dir_ + "/nodir/prog", nullptr, ERROR_PATH_NOT_FOUND},
      {plain, nullptr, ERROR_ACCESS_DENIED},
      {dir_ + "/adir", nullptr, ERROR_ACCESS_DENIED},
      {text, nullptr, ERROR_BAD_EXE_FORMAT},
      // Found by exec in the child, still before the program runs.
      {orphan, nullptr, ERROR_FILE_NOT_FOUND},
      {"/bin/true", "/no/such/directory", ERROR_DIRECTORY},
      {"/bin/true", "/etc/hostname", ERROR_DIRECTORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Run run = Start(c.command, 0, nullptr, c.directory);
    EXPECT_FALSE(run.created);
    EXPECT_EQ(run.error, c.error);
    // No child was made: the pipe's only write end was ours, so the read end sees its end at once.
    EXPECT_EQ(ReadAll(run.output), "");
    CloseHandle(run.output);
  }
}

TEST_F(ProcessTest, ProgramFoundOnPathWithOrWithoutExe) {
  // "true.exe" is not expected to exist under that name; the search also tries the name without
  // its ".exe".
  for (const char* command : {"true", "true.exe", "TRUE.EXE"}) {
    SCOPED_TRACE(command);
    Run run = Start(command);
    if (std::string(command) == "TRUE.EXE") {
      EXPECT_FALSE(run.created);  // Unix names keep their case
      EXPECT_EQ(run.error, ERROR_FILE_NOT_FOUND);
      CloseHandle(run.output);
      continue;
    }
    ASSERT_TRUE(run.created) << run.error;
    DWORD code = 1;
    Finish(run, &code);
    EXPECT_EQ(code, 0u);
  }
  // The other way round: the file on disk has the ".exe" and the command leaves it out.
  std::string tool = Script("tool.exe", "#!/bin/sh\necho tool\n");
  Run run = Start(dir_ + "/tool");
  ASSERT_TRUE(run.created) << run.error;
  EXPECT_EQ(Finish(run), "tool\n");
}

TEST_F(ProcessTest, SuspendedProcessRunsOnlyAfterResume) {
  std::string marker = dir_ + "/ran";
  // The marker file shows whether the script ran without relying on the pipe, which stays silent
  // for a suspended child as well.
  std::string script = Script("mark.sh", "#!/bin/sh\necho ran > " + marker + "\necho done\n");
  Run run = Start(script, CREATE_SUSPENDED);
  ASSERT_TRUE(run.created) << run.error;
  DWORD code = 0;
  // This wait is meant to run out. It gives a child that was wrongly started 200 ms to leave its
  // marker or to end.
  EXPECT_EQ(WaitForSingleObject(run.pi.hProcess, 200), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(GetExitCodeProcess(run.pi.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_FALSE(fs::exists(marker));
  // ResumeThread returns the suspend count from before the call, so 1 means suspended once and
  // running now.
  EXPECT_EQ(ResumeThread(run.pi.hThread), 1u);
  EXPECT_EQ(Finish(run, &code), "done\n");
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(ProcessTest, SuspendedProcessCanBeTerminatedUnrun) {
  std::string marker = dir_ + "/ran";
  std::string script = Script("mark.sh", "#!/bin/sh\necho ran > " + marker + "\n");
  Run run = Start(script, CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP);
  ASSERT_TRUE(run.created) << run.error;
  // A Unix exit status carries only 8 bits, which would leave 0xBF of this value. Getting all of
  // 0x2EBF back below shows that the code given to TerminateProcess is kept apart from that
  // status.
  EXPECT_TRUE(TerminateProcess(run.pi.hProcess, 0x2EBF));
  // The thread handle is signalled by the end of the process too, so either handle can be waited
  // on.
  ASSERT_EQ(WaitForSingleObject(run.pi.hThread, kLongWait), WAIT_OBJECT_0);
  // Resuming a process that has ended changes nothing.
  ResumeThread(run.pi.hThread);
  DWORD code = 0;
  EXPECT_EQ(Finish(run, &code), "");
  EXPECT_EQ(code, 0x2EBFu);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ProcessTest, ExitCodes) {
  struct Case {
    const char* body;
    DWORD code;
  };
  // TERM, INT and HUP share one code that stands for an interrupted program. Another signal gives
  // 128 plus its number: USR1 is 10, so 138.
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", STATUS_CONTROL_C_EXIT},
      {"kill -INT $$", STATUS_CONTROL_C_EXIT},
      {"kill -HUP $$", STATUS_CONTROL_C_EXIT},
      {"kill -USR1 $$", 128 + 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string script = Script("exit.sh", std::string("#!/bin/sh\n") + c.body + "\n");
    Run run = Start(script);
    ASSERT_TRUE(run.created) << run.error;
    DWORD code = 0;
    Finish(run, &code);
    EXPECT_EQ(code, c.code);
  }
}

TEST_F(ProcessTest, TerminateProcessEndsTheWholeGroup) {
  // The script writes the ids to a ".tmp" file, renames it and only then prints "ready". Once
  // "ready" has been read, the file is there and complete.
  std::string pids = dir_ + "/pids";
  // The grandchild keeps the pipe open; both must go for the read to end.
  std::string script =
      Script("tree.sh", "#!/bin/sh\nsleep 1000 &\necho $$ $! > " + pids + ".tmp\nmv " + pids +
                            ".tmp " + pids + "\necho ready\nwait\n");
  Run run = Start(script, CREATE_NEW_PROCESS_GROUP);
  ASSERT_TRUE(run.created) << run.error;
  // Exactly the six bytes of "ready" and its newline. They are consumed here, so Finish must find
  // nothing more.
  char ready[6] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(run.output, ready, 6, &got, nullptr));
  pid_t child = 0, grandchild = 0;
  std::ifstream(pids) >> child >> grandchild;
  ASSERT_GT(grandchild, 0);
  // The shell's own $$ equals the reported id, so the handle stands for the script itself and not
  // for a helper process in between.
  EXPECT_EQ(static_cast<DWORD>(child), run.pi.dwProcessId);
  EXPECT_TRUE(TerminateProcess(run.pi.hProcess, 0x2EBF));
  DWORD code = 0;
  EXPECT_EQ(Finish(run, &code), "");  // reading ended: no process holds the pipe any more
  EXPECT_EQ(code, 0x2EBFu);
  // Finish has closed this handle, so the call must be refused.
  EXPECT_FALSE(TerminateProcess(run.pi.hProcess, 1));
  // The grandchild was killed too: it is gone (or a zombie) once the kernel has finished its exit,
  // which may come a moment after it closed its descriptors.
  for (int tries = 0; tries < 6000 && !platform_test::ProcessEnded(grandchild); ++tries) Sleep(10);
  EXPECT_TRUE(platform_test::ProcessEnded(grandchild)) << platform_test::ProcessState(grandchild);
}

TEST_F(ProcessTest, TerminatingAnEndedProcessIsRefused) {
  Run run = Start("/bin/true");
  ASSERT_TRUE(run.created);
  DWORD code = 1;
  std::string text = ReadAll(run.output);
  ASSERT_EQ(WaitForSingleObject(run.pi.hProcess, kLongWait), WAIT_OBJECT_0);
  // The refused call must also leave the recorded result alone: the code read below is still the 0
  // of /bin/true, not 9.
  EXPECT_FALSE(TerminateProcess(run.pi.hProcess, 9));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  Finish(run, &code);
  EXPECT_EQ(code, 0u);
}

TEST_F(ProcessTest, OnlyTheStandardHandlesAreInherited) {
  // A handle that is inheritable but not a standard one stays behind.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE other_read = nullptr, other_write = nullptr;
  ASSERT_TRUE(CreatePipe(&other_read, &other_write, &inherit, 0));
  // Start asks for handle inheritance and its own read end is inheritable as well, so both ends of
  // the other pipe and run.output could show up as further numbers in the listing.
  Run run = Start("/bin/sh -c \"ls /proc/self/fd\"");
  ASSERT_TRUE(run.created) << run.error;
  std::string listing = Finish(run);
  // ls itself opens one descriptor for the listing (3).
  EXPECT_EQ(listing, "0\n1\n2\n3\n");
  CloseHandle(other_read);
  CloseHandle(other_write);
}

TEST_F(ProcessTest, EnvironmentBlockAndCurrentDirectory) {
  // Entries end in a zero byte, and the literal's own terminator adds the second zero that ends
  // the block. HOME is left out on purpose: its empty value in the output shows that the block
  // replaces the parent's environment and is not added to it.
  const char block[] = "ALPHA=one\0BETA=two words\0PATH=/usr/bin:/bin\0";
  fs::create_directories(dir_ + "/here");
  Run run = Start("/bin/sh -c \"echo $ALPHA,$BETA,$HOME; pwd\"", 0, const_cast<char*>(block),
                  (dir_ + "/here").c_str());
  ASSERT_TRUE(run.created) << run.error;
  // The block passes no PWD, so the shell asks the system for its directory and prints it with
  // symbolic links resolved; fs::canonical does the same to the expected path.
  EXPECT_EQ(Finish(run), "one,two words,\n" + fs::canonical(dir_ + "/here").string() + "\n");
}

TEST_F(ProcessTest, CommandInterpreterRunsTheFileWithSh) {
  // Not executable, so it can only run as an argument of the interpreter. $0 shows the path under
  // which the interpreter received it.
  std::string file = Script("job.bat", "echo from $0 \"$1\"\n", false);
  // The interpreter is recognised with or without ".exe", behind a drive and directories, and in
  // capitals, whereas an ordinary program name keeps its case.
  for (const char* name : {"cmd", "cmd.exe", "C:\\WINNT\\System32\\CMD.EXE"}) {
    SCOPED_TRACE(name);
    Run run = Start(std::string(name) + " /c " + file + " arg");
    ASSERT_TRUE(run.created) << run.error;
    DWORD code = 1;
    EXPECT_EQ(Finish(run, &code), "from " + file + " arg\n");
    EXPECT_EQ(code, 0u);
  }
  // The file "/c" names is a Win32 path: backslashes and a drive reach the interpreter as the
  // POSIX path they stand for.
  std::string win32 = "C:" + file;
  // /a/job.bat becomes C:\a\job.bat. No backslash stands before a quote, so splitting the command
  // line leaves them as they are.
  for (char& c : win32)
    if (c == '/') c = '\\';
  Run run = Start("cmd.exe /c " + win32 + " arg");
  ASSERT_TRUE(run.created) << run.error;
  EXPECT_EQ(Finish(run), "from " + file + " arg\n");
}

TEST_F(ProcessTest, CommandInterpreterIsASetting) {
  // With echo as the interpreter, the output is the argument list it was given: the file alone,
  // without the "/c".
  ASSERT_TRUE(platform::WriteSetting("commandinterpreter", "/bin/echo"));
  Run run = Start("cmd.exe /c some.bat");
  ASSERT_TRUE(run.created) << run.error;
  EXPECT_EQ(Finish(run), "some.bat\n");
}

TEST_F(ProcessTest, WaitReturnsWhenTheProcessEnds) {
  // The child ends when we close its standard input; a long wait returns once it has.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE input_read = nullptr, input_write = nullptr;
  ASSERT_TRUE(CreatePipe(&input_read, &input_write, &inherit, 0));
  // cat ends only when the last write end of its input is closed. A copy in the child itself would
  // keep it waiting for ever.
  SetHandleInformation(input_write, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input_read;
  char line[] = "/bin/cat";
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(
      CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &pi));
  CloseHandle(input_read);
  // A timeout of 0 only looks at the state: cat has no input yet and its pipe is still open, so it
  // must be running.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(input_write);
  HANDLE both[2] = {pi.hProcess, pi.hThread};
  // TRUE asks for both handles, so this returns WAIT_OBJECT_0 only when process and thread are
  // both signalled.
  EXPECT_EQ(WaitForMultipleObjectsEx(2, both, TRUE, kLongWait, FALSE), WAIT_OBJECT_0);
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 0u);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

TEST_F(ProcessTest, ProcessTimesShowTheChildsUserTime) {
  // The loop uses nothing but shell built-ins, so the time is spent in the process itself and not
  // in children of it.
  std::string script =
      Script("busy.sh", "#!/bin/sh\ni=0\nwhile [ $i -lt 300000 ]; do i=$((i+1)); done\n");
  Run run = Start(script);
  ASSERT_TRUE(run.created) << run.error;
  HANDLE process = run.pi.hProcess;
  ReadAll(run.output);
  ASSERT_EQ(WaitForSingleObject(process, kLongWait), WAIT_OBJECT_0);
  FILETIME created{}, exited{}, kernel{}, user{};
  // Asked after the end, when the exit time exists, and before Finish closes the handle.
  ASSERT_TRUE(GetProcessTimes(process, &created, &exited, &kernel, &user));
  // Joins the two 32-bit halves into one number that can be compared: high 1 and low 5 give
  // 4294967301.
  auto value = [](const FILETIME& t) {
    return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  EXPECT_GT(value(user), 0u);
  EXPECT_GE(value(exited), value(created));
  EXPECT_GT(value(created), 0u);
  DWORD code = 1;
  Finish(run, &code);
  EXPECT_EQ(code, 0u);
}

TEST_F(ProcessTest, CtrlBreakSignalsTheGroup) {
  // exec puts sleep in the place of the shell under the same process id. Reading "ready" before
  // the event makes sure the script has started; sleep would outlast the wait in Finish, so only
  // the signal can end it in time.
  std::string script = Script("wait.sh", "#!/bin/sh\necho ready\nexec sleep 1000\n");
  Run run = Start(script, CREATE_NEW_PROCESS_GROUP);
  ASSERT_TRUE(run.created) << run.error;
  char ready[6] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(run.output, ready, 6, &got, nullptr));
  EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, run.pi.dwProcessId));
  DWORD code = 0;
  Finish(run, &code);
  EXPECT_EQ(code, STATUS_CONTROL_C_EXIT);
  // A group id of 0 is refused. To kill() on Unix, 0 means the caller's own group, which would be
  // the test itself.
  EXPECT_FALSE(GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(ProcessTest, AffinityOfTheNewProcess) {
  DWORD_PTR process_mask = 0, system_mask = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask));
  ASSERT_NE(process_mask, 0u);
  // The lowest processor this process may use: a cpuset (a container, taskset) may leave out
  // processor 0, and a thread can only be given processors of its process.
  DWORD_PTR lowest = process_mask & (~process_mask + 1);
  // Suspended, so that the mask is in place before the program starts; grep then reports the mask
  // it inherited.
  Run run = Start("/bin/sh -c \"grep Cpus_allowed_list /proc/self/status\"", CREATE_SUSPENDED);
  ASSERT_TRUE(run.created) << run.error;
  // The return value is the mask from before the call, which the child took over from this
  // process.
  EXPECT_EQ(SetThreadAffinityMask(run.pi.hThread, lowest), process_mask);
  // An empty mask is refused with 0 and must not disturb the mask just set, which is read back
  // below.
  EXPECT_EQ(SetThreadAffinityMask(run.pi.hThread, 0), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  DWORD_PTR child_mask = 0;
  EXPECT_TRUE(GetProcessAffinityMask(run.pi.hProcess, &child_mask, &system_mask));
  EXPECT_EQ(child_mask, lowest);
  ResumeThread(run.pi.hThread);
  // `lowest` has a single bit set, so its trailing zeros are the processor's number: a process
  // mask of binary 1100 gives 0100 and processor 2.
  int cpu = __builtin_ctzll(lowest);
  EXPECT_EQ(Finish(run), "Cpus_allowed_list:\t" + std::to_string(cpu) + "\n");
}

// Each launch from many threads at once gets its own output and its own end.
TEST_F(ProcessTest, ConcurrentLaunchesKeepTheirOwnHandles) {
  // Each thread changes only its own Worker, and the test reads the counts after all threads have
  // ended, so no lock is needed.
  struct Worker {
    ProcessTest* test;
    int index;
    int failures = 0;
  };
  // The lambda captures nothing, because only then does it convert to the plain function pointer
  // CreateThread takes. The fixture therefore travels in the Worker.
  auto routine = [](LPVOID parameter) -> DWORD {
    auto* worker = static_cast<Worker*>(parameter);
    for (int round = 0; round < 8; ++round) {
      // Unique for each launch, such as "2-5", so output that reached the wrong pipe is noticed.
      std::string word = std::to_string(worker->index) + "-" + std::to_string(round);
      // Odd rounds start suspended and are resumed below, so both kinds of launch overlap between
      // the threads.
      Run run = worker->test->Start("/bin/echo " + word, round % 2 ? CREATE_SUSPENDED : 0);
      if (!run.created) {
        ++worker->failures;
        continue;
      }
      if (round % 2) ResumeThread(run.pi.hThread);
      DWORD code = 1;
      if (Finish(run, &code) != word + "\n" || code != 0) ++worker->failures;
    }
    return 0;
  };
  // The threads hold pointers into this array on the stack, so it must outlive them; the wait
  // below sees to that.
  Worker workers[4] = {{this, 0}, {this, 1}, {this, 2}, {this, 3}};
  HANDLE threads[4];
  for (int i = 0; i < 4; ++i) {
    threads[i] = CreateThread(nullptr, 0, routine, &workers[i], 0, nullptr);
    ASSERT_NE(threads[i], nullptr);
  }
  EXPECT_EQ(WaitForMultipleObjects(4, threads, TRUE, kLongWait), WAIT_OBJECT_0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(workers[i].failures, 0) << "worker " << i;
    CloseHandle(threads[i]);
  }
}

TEST_F(ProcessTest, BadArguments) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION pi{};
  char line[] = "/bin/true";
  // The two priority classes contradict each other, so the call must fail although the program
  // exists.
  EXPECT_FALSE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE,
                              IDLE_PRIORITY_CLASS | HIGH_PRIORITY_CLASS, nullptr, nullptr, &startup,
                              &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Blanks alone split into no words, so there is no program name to look for.
  char empty[] = "   ";
  EXPECT_FALSE(
      CreateProcessA(nullptr, empty, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeProcess(nullptr, &code));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ProcessTest, PriorityClassesBecomeNiceValues) {
  // Field 19 of the stat line is the nice value. /proc/self is cut here, which inherits the value
  // from the shell; its name has no blank, so counting fields by blanks works. 19 is the weakest
  // priority Linux has.
  Run run = Start("/bin/sh -c \"cut -d' ' -f19 /proc/self/stat\"", IDLE_PRIORITY_CLASS);
  ASSERT_TRUE(run.created) << run.error;
  EXPECT_EQ(Finish(run), "19\n");
}

}  // namespace
