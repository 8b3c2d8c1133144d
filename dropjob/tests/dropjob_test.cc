// dropjob as users run it: the option walk (a table of command lines), and the built program
// against a stand-in server that reads each request with the service's codec and answers as the
// test scripts it, for every option case, the lines on standard output and standard error and the
// exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "client_error.h"
#include "client_texts.h"
#include "command_line.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/pipe.h"
#include "platform/system.h"
#include "qclient/protocol.h"
#include "request/codec.h"
#include "testing/run_program.h"
#include "testing/test_instance.h"
#include "tools/failure.h"

namespace {

using dropjob::Parsed;
using Outcome = Parsed::Outcome;

// Checks the tool at three levels. The option walk and the code table are called directly; the
// message fetch and the reporter run in the test process with a temporary instance; the remaining
// tests start the built program and compare its output and exit status. Where a server is needed,
// StandInServer listens on the batch pipe in its own thread, records the requests it can read and
// answers with the status the test's function returns. It has to exist before the program runs,
// and its records are read after the program has ended.
TEST(DropjobCommandLineTest, OptionWalk) {
  struct Case {
    std::vector<std::string> words;
    Outcome outcome;
    DWORD message;
    bool kill;
    SHORT signal;
    std::vector<std::string> jobs;
  } cases[] = {
      {{"1.A"}, Outcome::kRun, 0, false, 0, {"1.A"}},
      {{"-k", "1.A", "2.A"}, Outcome::kRun, 0, true, 0, {"1.A", "2.A"}},
      {{"/k", "1.A"}, Outcome::kRun, 0, true, 0, {"1.A"}},
      {{"-kill", "-k", "1.A"}, Outcome::kRun, 0, true, 0, {"1.A"}},
      {{"-9", "-k", "1.A"}, Outcome::kRun, 0, true, 9, {"1.A"}},
      {{"/15", "1.A"}, Outcome::kRun, 0, true, 15, {"1.A"}},
      {{"-65545", "1.A"}, Outcome::kRun, 0, true, 9, {"1.A"}},  // wraps at 16 bits
      {{"-40000", "1.A"}, Outcome::kRun, 0, true, -25536, {"1.A"}},
      {{"-u", "someone", "1.A"}, Outcome::kRun, 0, false, 0, {"1.A"}},
      {{"-uxyz", "-k", "1.A"}, Outcome::kRun, 0, false, 0, {"1.A"}},  // -k is the user
      {{"1.A", "-k"}, Outcome::kRun, 0, false, 0, {"1.A", "-k"}},
      {{"-k", "-9", "1.A"}, Outcome::kMessage, dropjob::kSignalAfterKillText, false, 0, {}},
      {{"-9", "-9", "1.A"}, Outcome::kMessage, dropjob::kSignalAfterKillText, false, 0, {}},
      {{"-9x", "1.A"}, Outcome::kMessageThenUsage, dropjob::kSignalNotDigitsText, false, 0, {}},
      {{"-u", "a", "-u", "b", "1.A"}, Outcome::kMessage, dropjob::kUserTwiceText, false, 0, {}},
      {{"-k", "-u"}, Outcome::kMessage, dropjob::kUserMissingText, false, 0, {}},
      {{"-K", "1.A"}, Outcome::kMessageThenUsage, dropjob::kUnknownOptionText, false, 0, {}},
      {{"-", "1.A"}, Outcome::kMessageThenUsage, dropjob::kUnknownOptionText, false, 0, {}},
      {{"-h", "1.A"}, Outcome::kMessageThenUsage, dropjob::kUnknownOptionText, false, 0, {}},
      {{"-k"}, Outcome::kMessageThenUsage, dropjob::kNoJobText, false, 0, {}},
      {{}, Outcome::kMessageThenUsage, dropjob::kNoJobText, false, 0, {}},
      {{"-?", "-K"}, Outcome::kHelp, 0, false, 0, {}},
      {{"-k", "/?"}, Outcome::kHelp, 0, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Parsed parsed = dropjob::ParseCommandLine(c.words);
    EXPECT_EQ(parsed.outcome, c.outcome);
    EXPECT_EQ(parsed.message, c.message);
    // Stop builds a new Parsed, so options read before a mistake or -? are dropped and the
    // remaining fields carry nothing to compare.
    if (c.outcome != Outcome::kRun) continue;
    EXPECT_EQ(parsed.kill, c.kill);
    // The accumulator wraps digit by digit. For -65545 it goes 6, 65, 655, 6554, then 65545 -
    // 65536 = 9; for -40000 it reaches 4000, then 40000 - 65536 = -25536.
    EXPECT_EQ(parsed.signal, c.signal);
    EXPECT_EQ(parsed.jobs, c.jobs);
  }
}

// Every code of the table has its own text, and 0x1000001C and the codes beyond the table have
// none (they take the fallbacks).
TEST(DropjobErrorTextTest, CodeTable) {
  EXPECT_EQ(ClientErrorTextId(0), 0x380u);
  EXPECT_EQ(ClientErrorTextId(0x10000003), 0x382u);
  // The table gives 0x10000002, 0x10000003 and 0x10000010 the same identifier, so an identifier
  // cannot be mapped back to one code.
  EXPECT_EQ(ClientErrorTextId(0x10000010), 0x382u);
  EXPECT_EQ(ClientErrorTextId(0x1000000b), 0x390u);
  // Identifiers do not always rise with the codes: 0x10000020 has 0x409, 0x10000021 has 0x416 and
  // 0x10000022 has 0x410. A row has to be looked up, not computed.
  EXPECT_EQ(ClientErrorTextId(0x10000021), 0x416u);
  EXPECT_EQ(ClientErrorTextId(0x10000027), 0x412u);
  // The gap inside the range, the first code past its end, a small code outside it and the value
  // just below its first code.
  for (DWORD code : {0x1000001cu, 0x10000028u, 5u, 0x10000000u})
    EXPECT_EQ(ClientErrorTextId(code), 0u);
  // Walks all 39 values of the range; leaving out the gap, 38 rows must be found.
  for (DWORD code = 0x10000001; code <= 0x10000027; ++code)
    if (code != 0x1000001c) {
      EXPECT_NE(ClientErrorTextId(code), 0u) << std::hex << code;
    }
}

// A system text is taken as it is: an insert in it is left in place, not filled from arguments
// that do not exist. A catalog stands in for the system's table, which holds no insert today.
TEST(DropjobErrorTextTest, SystemTextsKeepTheirInserts) {
  platform_test::TemporaryInstance instance;
  std::string path = instance.root() + "/inserts.cat";
  // The stream is a temporary, destroyed at the end of this statement, so the file is written and
  // closed before LoadLibraryA opens it.
  std::ofstream(path) << "language en\n\n[messages]\n0x20 = The file %1 is in use by %2.\n";
  HMODULE module = LoadLibraryA(path.c_str());
  ASSERT_NE(module, nullptr);
  std::string text;
  // With both source flags set, FormatMessageA searches the module before the system table, so the
  // catalog's 0x20 answers while the production flags stay in force.
  ASSERT_TRUE(
      client::CopyMessageText(kSystemTextFlags | FORMAT_MESSAGE_FROM_HMODULE, module, 0x20, &text));
  EXPECT_EQ(text, "The file %1 is in use by %2.");
  // Without the flag the platform refuses the text, as it has no arguments to put in.
  EXPECT_FALSE(client::CopyMessageText(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE,
                                       module, 0x20, &text));
  // Safe to release here because CopyMessageText copied the text into a string of its own.
  FreeLibrary(module);
}

// The reporter chooses its stream by the program name: standard output for "Runctl" only.
TEST(DropjobErrorTextTest, StreamByProgramName) {
  platform_test::TemporaryInstance instance;
  struct Case {
    const char* program;
    bool to_out;
  } cases[] = {{"Runctl", true}, {"Dropjob", false}, {"runctl", false}, {"Runctl2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    // Replaces the process-wide program name on each turn. It stands before the captures, so a
    // failed assertion returns without leaving a capture open.
    ASSERT_TRUE(client::AttachTexts("dropjob.exe", "argtext.dll", c.program));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ReportClientError(BATCH_ERR_NO_SUCH_JOB, "8.Q");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    std::string line = std::string(c.program) + "[8.Q]: There is no job with that identifier.\n";
    // The other stream must stay empty. "runctl" and "Runctl2" show that the comparison takes case
    // and the whole name into account.
    EXPECT_EQ(out, c.to_out ? line : "");
    EXPECT_EQ(err, c.to_out ? "" : line);
  }
}

// ---- The built program ------------------------------------------------------------------------

using Body = ScopedBody;

// One request as the server decoded it: its code, then its numbers and strings in the order they
// arrived.
struct Seen {
  DWORD code;
  std::vector<DWORD> numbers;
  std::vector<std::string> strings;
};

// Serves `connections` requests; `answer` gives each one's status (the replies are empty).
class StandInServer {
 public:
  using Answer = std::function<DWORD(const Seen&)>;
  StandInServer(int connections, Answer answer) {
    // Created in the constructor, not in the thread, so the pipe name already exists when the test
    // starts the program.
    HANDLE first = Instance();
    thread_ = std::thread([this, connections, answer, first] {
      HANDLE pipe = first;
      for (int i = 0; i < connections && pipe != INVALID_HANDLE_VALUE; ++i) {
        // A client may connect between the creation of the pipe and this call; ConnectNamedPipe
        // then returns false with ERROR_PIPE_CONNECTED, which counts as a connection.
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) break;
        // The next instance is opened before this request is answered, so a program that goes
        // straight on to its next request finds the pipe name. The last turn opens none.
        HANDLE next = i + 1 < connections ? Instance() : INVALID_HANDLE_VALUE;
        Body request, reply;
        DWORD code = 0;
        WORD version = 0;
        // A connection without a readable request is neither recorded nor answered, but still uses
        // up one of the turns.
        if (ReadRequest(pipe, &request, &code, &version)) {
          Seen seen{code, {}, {}};
          for (DWORD n = 0; n < request.numberCount; ++n)
            seen.numbers.push_back(request.numbers[n]);
          // A null string is recorded as an empty one, since a std::string cannot be built from a
          // null pointer.
          for (DWORD s = 0; s < request.stringCount; ++s)
            seen.strings.push_back(request.strings[s] ? request.strings[s] : "");
          {
            // Held just for the append, so the answer function runs without the lock. Recording
            // before the status is sent means the entry is there once the program has its answer.
            std::lock_guard<std::mutex> hold(lock_);
            seen_.push_back(seen);
          }
          DWORD status = answer(seen);
          WriteStatus(pipe, status);
          // The empty reply body follows a status of 0; after any other status nothing more is
          // sent.
          if (status == 0) WriteReply(pipe, code, reply, version);
        }
        // Waits until the client has read what was written; DisconnectNamedPipe would otherwise
        // discard unread data.
        FlushFileBuffers(pipe);
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
        pipe = next;
      }
      // Reached with an open handle when waiting for a client failed and the loop was left by
      // break.
      if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
      std::lock_guard<std::mutex> hold(lock_);
      // Set after the pipe handles are closed, so a destructor that sees it has nobody left to
      // wake.
      done_ = true;
    });
  }
  // Ends a server that is still waiting for connections that will not come.
  ~StandInServer() {
    // Repeats because one connection releases one turn: a server made for two requests that
    // received none needs two empty connections.
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (done_) break;
      }
      // Opening the pipe and closing it unused makes the waiting ConnectNamedPipe return;
      // ReadRequest then finds no request and the thread moves on.
      HANDLE pipe = CreateFileA(qclient::kBatchPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
      // A failed open ends the attempts, and the join below waits for the thread to finish.
      if (pipe == INVALID_HANDLE_VALUE) break;
      CloseHandle(pipe);
    }
    // The thread uses lock_, seen_ and done_ through this object, so it must end before they are
    // destroyed.
    thread_.join();
  }
  // Returns a copy made under the lock, so the caller can walk it while the thread is still
  // running.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_;
  }
  std::vector<DWORD> codes() {
    std::vector<DWORD> codes;
    // Goes through seen() and takes no lock itself: std::mutex is not recursive, and locking it
    // twice in one thread would be an error.
    for (const Seen& s : seen()) codes.push_back(s.code);
    return codes;
  }

 private:
  static HANDLE Instance() {
    // Several instances of one name have to be allowed, because the next one is created while the
    // current one is still serving its client.
    return CreateNamedPipeA(qclient::kBatchPipeName, PIPE_ACCESS_DUPLEX, 0,
                            PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  }
  // Guards seen_ and done_, which the server's thread writes and the test's thread reads.
  std::mutex lock_;
  std::vector<Seen> seen_;
  bool done_ = false;
  std::thread thread_;
};

// The last line break comes from the "%s\n" format the usage is printed with; the one in the
// middle belongs to the text.
const std::string kUsage = "Usage: dropjob [-k | -signal] [-u user] jobid ...\n       dropjob -?\n";

// Builds COMPUTER\account for the current user, the value the tests expect as the third string of
// a request. The sizes passed in count the room for the NUL.
std::string Requester() {
  char computer[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD computer_size = sizeof computer;
  char account[UNLEN + 1];
  DWORD account_size = sizeof account;
  EXPECT_TRUE(GetComputerNameA(computer, &computer_size));
  EXPECT_TRUE(GetUserNameA(account, &account_size));
  return std::string(computer) + "\\" + account;
}

// Googletest builds a new fixture for each test, so files and settings one test puts into its
// instance do not carry over to the next.
class DropjobProgramTest : public ::testing::Test {
 protected:
  platform_test::ProgramResult Dropjob(const std::vector<std::string>& args) {
    return platform_test::RunProgram("dropjob", args);
  }
  platform_test::TemporaryInstance instance_;
};

// Command lines that end before any request: the texts, their streams and the statuses.
TEST_F(DropjobProgramTest, MistakesAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"-k", "-9", "1.A"}, 1, "", "A signal number cannot follow -k or another signal number.\n"},
      {{"-9x", "1.A"}, 1, "", "A signal option must hold only digits, as in -9.\n" + kUsage},
      {{"-u", "a", "-u", "b", "1.A"}, 1, "", "The -u option may be given only once.\n"},
      {{"-u"}, 1, "", "The -u option needs a user name after it.\n"},
      {{"-K", "1.A"}, 1, "", "Unknown option.\n" + kUsage},
      {{"-", "1.A"}, 1, "", "Unknown option.\n" + kUsage},
      {{"--version", "1.A"}, 0, "dropjob (qarden) ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    platform_test::ProgramResult result = Dropjob(c.args);
    EXPECT_EQ(result.status, c.status);
    // Compares the beginning only, as the table holds just the start of the version line.
    EXPECT_EQ(result.out.rfind(c.out, 0), 0u) << result.out;
    EXPECT_EQ(result.err, c.err);
  }
  // -k is taken as an option and the walk then runs out of words, which is the case of no job.
  platform_test::ProgramResult none = Dropjob({"-k"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "No job identifier was given.\n" + kUsage);
  platform_test::ProgramResult help = Dropjob({"-?"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err.rfind("dropjob deletes batch jobs", 0), 0u) << help.err;
  // Both line breaks come from the "%s\n\n" format of the help text.
  EXPECT_EQ(help.err.substr(help.err.size() - 2), "\n\n");
  platform_test::ProgramResult long_help = Dropjob({"--help"});
  EXPECT_EQ(long_help.status, 0);
  EXPECT_EQ(long_help.err, "");
  // The same help text as for -?, but on standard output and with the usage after it.
  EXPECT_EQ(long_help.out, help.err + kUsage);
}

// Each job gets its request in command-line order and its line; the status is 1 when any failed.
TEST_F(DropjobProgramTest, JobsAndTheirLines) {
  const std::string requester = Requester();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<DWORD(const Seen&)> answer;
    std::vector<DWORD> codes;
    int status;
    std::string out, err;
  } cases[] = {
      {"one job deleted",
       {"1.A"},
       [](const Seen&) { return 0u; },
       {REQUEST_DELETE_JOB},
       0,
       "1.A has been deleted.\n",
       ""},
      {"the user option is accepted and not used",
       {"-u", "someone", "1.A"},
       [](const Seen&) { return 0u; },
       {REQUEST_DELETE_JOB},
       0,
       "1.A has been deleted.\n",
       ""},
      {"a job that is not running is deleted after the abort",
       {"-k", "7.B"},
       [](const Seen& s) { return s.code == REQUEST_ABORT_JOB ? BATCH_ERR_JOB_NOT_RUNNING : 0u; },
       {REQUEST_ABORT_JOB, REQUEST_DELETE_JOB},
       0,
       "7.B has been deleted.\n",
       ""},
      {"a running job is aborted only",
       {"-9", "-k", "7.B"},
       [](const Seen&) { return 0u; },
       {REQUEST_ABORT_JOB},
       0,
       "7.B has been deleted.\n",
       ""},
      {"an option after the first job is a job",
       {"1.A", "-k"},
       [](const Seen&) { return 0u; },
       {REQUEST_DELETE_JOB, REQUEST_DELETE_JOB},
       0,
       "1.A has been deleted.\n-k has been deleted.\n",
       ""},
      {"a refusal, and the next job goes on",
       {"1.A", "2.A"},
       [](const Seen& s) { return s.strings[0] == "1.A" ? BATCH_ERR_NOT_OWNER : 0u; },
       {REQUEST_DELETE_JOB, REQUEST_DELETE_JOB},
       1,
       "2.A has been deleted.\n",
       "Dropjob[1.A]: Only the job's owner or an operator may delete or abort this job.\n"},
      {"the delete after an abort is refused",
       {"-k", "3.A"},
       [](const Seen& s) {
         // The not-running answer to the abort leads to the delete, whose result replaces it. So
         // the one line printed is about the delete's refusal.
         return s.code == REQUEST_ABORT_JOB ? BATCH_ERR_JOB_NOT_RUNNING : BATCH_ERR_JOB_ACTIVE;
       },
       {REQUEST_ABORT_JOB, REQUEST_DELETE_JOB},
       1,
       "",
       "Dropjob[3.A]: The job is running, exiting or being routed and cannot be changed now.\n"},
      {"a system code takes the system's text",
       {"1.A"},
       [](const Seen&) { return static_cast<DWORD>(ERROR_ACCESS_DENIED); },
       {REQUEST_DELETE_JOB},
       1,
       "",
       "Dropjob[1.A]: " + tools::ErrorText(ERROR_ACCESS_DENIED) + "\n"},
      {"a code the tool has no text for takes msgcat's",
       {"1.A"},
       [](const Seen&) { return 0x1000001Cu; },
       {REQUEST_DELETE_JOB},
       1,
       "",
       "Dropjob[1.A]: The reply of the batch server could not be read.\n"},
      {"a code nobody knows",
       {"1.A"},
       [](const Seen&) { return 0x10000099u; },
       {REQUEST_DELETE_JOB},
       1,
       "",
       "Dropjob[1.A]: Error 268435609 occurred\n"},
      {"a code with the top bit set prints as a signed number",
       {"-k", "1.A"},
       [](const Seen& s) { return s.code == REQUEST_ABORT_JOB ? 0xC0000001u : 0u; },
       {REQUEST_ABORT_JOB},
       1,
       "",
       "Dropjob[1.A]: Error -1073741823 occurred\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes exactly as many connections as codes are expected. A request too many finds no pipe
    // and fails; one too few is released by the destructor.
    StandInServer server(static_cast<int>(c.codes.size()), c.answer);
    platform_test::ProgramResult result = Dropjob(c.args);
    EXPECT_EQ(result.status, c.status);
    // A successful abort prints the same text as a delete, since HandleJob has one success line
    // for both.
    EXPECT_EQ(result.out, c.out);
    // The numbered fallback prints decimal: 0x10000099 is 268435456 + 153 = 268435609, and
    // 0xC0000001 read as signed is 3221225473 - 4294967296 = -1073741823.
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(server.codes(), c.codes);
    for (const Seen& s : server.seen()) {
      // An assertion, not an expectation, because the lines below index the strings.
      ASSERT_EQ(s.strings.size(), 3u);
      // The empty last argument that HandleJob passes to both batch calls.
      EXPECT_EQ(s.strings[1], "");
      EXPECT_EQ(s.strings[2], requester);
    }
  }
}

// The abort request carries restartable 0 and the signal as a signed 32-bit value.
TEST_F(DropjobProgramTest, AbortCarriesTheSignal) {
  struct Case {
    std::vector<std::string> args;
    // Compared as the unsigned number in the request. The signal is widened with its sign first,
    // so -25536 becomes 4294967296 - 25536 = 0xFFFF9C40.
    DWORD signal;
  } cases[] = {
      {{"-k", "5.H"}, 0},
      {{"-9", "5.H"}, 9},
      {{"-40000", "5.H"}, 0xFFFF9C40},  // -25536 after the 16-bit wrap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // One connection is enough: a status of 0 for the abort means that no delete follows.
    StandInServer server(1, [](const Seen&) { return 0u; });
    platform_test::ProgramResult result = Dropjob(c.args);
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<Seen> seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, static_cast<DWORD>(REQUEST_ABORT_JOB));
    EXPECT_EQ(seen[0].numbers, (std::vector<DWORD>{0, c.signal}));
    EXPECT_EQ(seen[0].strings[0], "5.H");
  }
}

// Without a StandInServer there is no pipe to open. The failure comes back as a result code like
// any other, misses the code table and gets the system's text.
TEST_F(DropjobProgramTest, NoServer) {
  platform_test::ProgramResult result = Dropjob({"1.A"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Dropjob[1.A]: " + tools::ErrorText(ERROR_FILE_NOT_FOUND) + "\n");
}

// The catalogs come from the instance's resources folder when it has one: a folder without
// argtext, or without one of its texts, gives the fixed English text and status 1; without msgcat
// an unknown code is "Error N occurred".
TEST_F(DropjobProgramTest, MissingCatalogs) {
  namespace fs = std::filesystem;
  const fs::path built = fs::path(platform_test::BinaryDirectory()) / "resources" / "en";
  const fs::path en = fs::path(instance_.root()) / "resources" / "en";
  // From here on the instance has a resources folder of its own, so what the program finds depends
  // on the files put into it step by step below.
  fs::create_directories(en);
  const std::string fixed =
      "Error loading locale sensitive string from resource only DLL. \n"
      "Please contact Corvath Corp. support for help.\n";

  fs::copy_file(built / "msgcat.cat", en / "msgcat.cat");
  platform_test::ProgramResult no_argtext = Dropjob({"1.A"});
  EXPECT_EQ(no_argtext.status, 1);
  // No "Dropjob[1.A]: " in front: Main ends when AttachTexts fails, before any job is looked at,
  // so this run needs no server either.
  EXPECT_EQ(no_argtext.err, fixed);

  // An argtext without the success text: the first job is deleted, then its line cannot be made.
  std::ofstream(en / "argtext.cat") << "language en\n\n[messages]\n0x385 = No such job.\n";
  {
    // The block ends this server before the next one is created under the same pipe name.
    StandInServer server(
        2, [](const Seen& s) { return s.strings[0] == "1.A" ? BATCH_ERR_NO_SUCH_JOB : 0u; });
    platform_test::ProgramResult partial = Dropjob({"1.A", "2.A", "3.A"});
    EXPECT_EQ(partial.status, 1);
    // HandleJob fetches the success text before it prints, so not even the job's name appears for
    // 2.A.
    EXPECT_EQ(partial.out, "");
    EXPECT_EQ(partial.err, "Dropjob[1.A]: No such job.\n" + fixed);
    // 2.A was already deleted when its text turned out to be missing, and the program ended before
    // 3.A was sent.
    EXPECT_EQ(server.codes(), (std::vector<DWORD>{REQUEST_DELETE_JOB, REQUEST_DELETE_JOB}));
  }

  // The reduced argtext stays, since the program cannot start without one.
  fs::remove(en / "msgcat.cat");
  StandInServer server(1, [](const Seen&) { return 0x1000001Cu; });
  platform_test::ProgramResult no_msgcat = Dropjob({"1.A"});
  EXPECT_EQ(no_msgcat.status, 1);
  // 0x1000001C is 268435456 + 28; it has no row in the code table and now no catalog either.
  EXPECT_EQ(no_msgcat.err, "Dropjob[1.A]: Error 268435484 occurred\n");
}

// When the OEM page differs from the ANSI page, msgcat's texts are converted to the OEM page.
TEST_F(DropjobProgramTest, MessageCatalogTextsInTheOemPage) {
  namespace fs = std::filesystem;
  const fs::path built = fs::path(platform_test::BinaryDirectory()) / "resources" / "en";
  const fs::path en = fs::path(instance_.root()) / "resources" / "en";
  fs::create_directories(en);
  // Needed for the program to get past AttachTexts; the text under test comes from msgcat.
  fs::copy_file(built / "argtext.cat", en / "argtext.cat");
  std::ofstream(en / "msgcat.cat")
      << "language en\n\n[messages]\n0x1000001C = R\xC3\xA9ponse illisible.\n";
  // Both pages have to be set before the program starts, because it compares them once, when it
  // loads msgcat.
  ASSERT_TRUE(platform::WriteSetting("acp", "1252"));
  ASSERT_TRUE(platform::WriteSetting("oemcp", "850"));
  StandInServer server(1, [](const Seen&) { return 0x1000001Cu; });
  platform_test::ProgramResult result = Dropjob({"1.A"});
  EXPECT_EQ(result.status, 1);
  // The letter is C3 A9 in the UTF-8 catalog, E9 in page 1252 and 82 in page 850; the ASCII
  // letters are the same in all three.
  EXPECT_EQ(result.err, "Dropjob[1.A]: R\x82ponse illisible.\n");  // e acute in page 850
}

}  // namespace
