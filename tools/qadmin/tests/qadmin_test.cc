// qadmin as administrators use it: its command line (tables of accepted and refused words), the
// descriptor text, the output forms, and the built program against a stand-in server that reads
// requests with the service's codec and answers with the service's record encoders.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "command_line.h"
#include "descriptor_text.h"
#include "format.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/pipe.h"
#include "qclient/protocol.h"
#include "request/admin_records.h"
#include "request/admin_requests.h"
#include "request/codec.h"
#include "run.h"
#include "testing/run_program.h"
#include "testing/test_instance.h"

namespace {

using qadmin::Command;
using qadmin::Verb;

// Checks qadmin at three depths: the parser through Parse and Problem, the text and JSON forms
// against a sample record from Queue, and the built program against a StandInServer on the real
// pipe name. The parser tests are tables of words with the expected command or message. In the
// program tests the server thread answers a fixed number of connections, so that number has to
// match the calls the program makes.
Command Parse(std::vector<std::string> words) {
  tools::Arguments arguments(std::move(words));
  return qadmin::ParseCommand(arguments);
}

// Gives the text of the usage problem, or "(accepted)" when there was none, so a wrongly accepted
// line shows up as such in the failure output.
std::string Problem(std::vector<std::string> words) {
  try {
    Parse(std::move(words));
  } catch (const tools::UsageProblem& problem) {
    return problem.what();
  }
  return "(accepted)";
}

TEST(QadminCommandLineTest, AcceptedCommands) {
  struct Case {
    std::vector<std::string> words;
    Verb verb;
    std::vector<std::string> queues;
    // Looks at what goes beyond verb and queues; null where there is nothing more to check.
    std::function<void(const Command&)> check;
  } cases[] = {
      {{"list"}, Verb::kList, {}, [](const Command& c) { EXPECT_FALSE(c.json || c.full); }},
      {{"list", "--json", "--long"},
       Verb::kList,
       {},
       [](const Command& c) { EXPECT_TRUE(c.json && c.full); }},
      {{"--host", "HOST", "show", "q", "--json"},
       Verb::kShow,
       {"q"},
       [](const Command& c) {
         EXPECT_EQ(c.host, "HOST");
         EXPECT_TRUE(c.json);
       }},
      {{"create", "--type", "routing", "night", "--shell", "a@b", "--shell", "c@d",
        "--default-priority", "-5", "--run-priority-limit", "idle", "--affinity", "0x3"},
       Verb::kCreate,
       {"night"},
       [](const Command& c) {
         // The words mix options before and after the operand, and "night" must still be found as
         // the queue.
         EXPECT_EQ(c.queue.type, kQueueTypeRouting);
         EXPECT_EQ(c.queue.shells, (std::vector<std::string>{"a@b", "c@d"}));
         // "-5" has to be taken as the option's value although it begins with a minus.
         EXPECT_EQ(c.queue.defaultPriority, -5);
         EXPECT_EQ(c.queue.runPriorityLimit, 64u);
         EXPECT_EQ(c.queue.affinity, 3u);
         EXPECT_TRUE(c.queue.NeedsFullLevel());
       }},
      {{"set", "q", "--priority", "20", "--description", "new"},
       Verb::kSet,
       {"q"},
       [](const Command& c) {
         EXPECT_EQ(c.queue.priority, 20u);
         EXPECT_EQ(c.queue.description, "new");
         EXPECT_FALSE(c.queue.NeedsFullLevel());
       }},
      {{"set", "q", "--no-shells"},
       Verb::kSet,
       {"q"},
       [](const Command& c) {
         // Asserted, because the next line dereferences the optional. --no-shells must give a list
         // that is present but empty, which is different from naming no shells at all.
         ASSERT_TRUE(c.queue.shells);
         EXPECT_TRUE(c.queue.shells->empty());
         EXPECT_TRUE(c.queue.NeedsFullLevel());
       }},
      {{"open", "a", "b"}, Verb::kOpen, {"a", "b"}, nullptr},
      {{"delete", "a"}, Verb::kDelete, {"a"}, nullptr},
      {{"abort-jobs", "a", "--no-requeue"},
       Verb::kAbortJobs,
       {"a"},
       [](const Command& c) { EXPECT_FALSE(c.restartable); }},
      {{"server"}, Verb::kServerShow, {}, nullptr},
      {{"server", "set", "--debug", "0x81", "--default-queue", ""},
       Verb::kServerSet,
       {},
       [](const Command& c) {
         EXPECT_EQ(c.server.debug, 0x81u);
         // Comparing an optional with a value fails when it is empty, so this also proves that ""
         // counts as named; accountFile below shows the unnamed case.
         EXPECT_EQ(c.server.defaultQueue, "");
         EXPECT_FALSE(c.server.accountFile);
       }},
      {{"descriptor", "show", "--server", "--hex"},
       Verb::kDescriptorShow,
       {},
       [](const Command& c) { EXPECT_TRUE(c.serverTarget && c.hex); }},
      {{"descriptor", "set", "q", "D:NULL"},
       Verb::kDescriptorSet,
       {"q"},
       [](const Command& c) { EXPECT_FALSE(c.descriptor.empty()); }},
      {{"shutdown", "--delay", "30"},
       Verb::kShutdown,
       {},
       [](const Command& c) { EXPECT_EQ(c.delaySeconds, 30u); }},
  };
  for (const Case& c : cases) {
    // Puts the words of the failing row into the message, since all rows share the same
    // expectations.
    SCOPED_TRACE(testing::PrintToString(c.words));
    Command command = Parse(c.words);
    EXPECT_EQ(command.verb, c.verb);
    EXPECT_EQ(command.queues, c.queues);
    if (c.check) c.check(command);
  }
}

// The numbers sit at the edges of their types: 4294967296 is 2^32, one more than a DWORD holds,
// and must be refused instead of wrapping to 0. In the same way "-1" must not turn into a large
// unsigned limit, and "1x" must not pass as 1.
TEST(QadminCommandLineTest, UsageProblemsNameTheArgument) {
  struct Case {
    std::vector<std::string> words;
    std::string problem;
  } cases[] = {
      {{}, "qadmin needs COMMAND"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"list", "q"}, "list: unexpected argument 'q'"},
      {{"list", "--hex"}, "list: unknown option '--hex'"},
      {{"show"}, "show needs QUEUE"},
      {{"show", "a", "b"}, "show: unexpected argument 'b'"},
      {{"set", "q"}, "set needs a SETTING to change"},
      {{"set", "q", "--type", "batch"}, "set: unknown option '--type'"},
      {{"create", "q", "--type", "fast"}, "--type 'fast': neither batch nor routing"},
      {{"create", "q", "--priority"}, "--priority needs a value"},
      {{"create", "q", "--run-limit", "-1"}, "--run-limit '-1': not a number"},
      {{"create", "q", "--size-limit", "4294967296"}, "--size-limit '4294967296': not a number"},
      {{"create", "q", "--default-priority", "1x"}, "--default-priority '1x': not a whole number"},
      {{"create", "q", "--shell", "a", "--no-shells"}, "--no-shells and --shell together"},
      {{"open"}, "open needs QUEUE"},
      {{"server", "set"}, "server set needs --debug, --default-queue or --account-file"},
      {{"server", "--debug", "1"}, "server: unknown option '--debug'"},
      {{"descriptor", "show"}, "descriptor show needs QUEUE or --server"},
      {{"descriptor", "get", "q"}, "descriptor 'get': neither show nor set"},
      {{"descriptor", "set", "--server"}, "descriptor set needs DESCRIPTOR"},
      {{"descriptor", "set", "q", "X:1"}, "'X:1' does not begin with O:, G: or D:"},
      {{"descriptor", "set", "q", "D:(A;;0x1;;;S-1-x)"}, "'S-1-x' is not a SID"},
      {{"descriptor", "set", "q", "D:(Z;;0x1;;;S-1-1-0)"}, "the ACE type 'Z' is neither A nor D"},
      {{"descriptor", "set", "q", "D:(A;;0x1;;S-1-1-0)"}, "is not (TYPE;FLAGS;MASK;;;SID)"},
      {{"descriptor", "set", "q", "D:(A;;0x1;;;no-such-account-here)"},
       "no account is named 'no-such-account-here'"},
      {{"descriptor", "set", "q", "0102"}, "the hex bytes are not a valid self-relative"},
      {{"--host"}, "--host needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    // Looks for the expected words anywhere in the message, so a row may give just the part that
    // matters.
    EXPECT_NE(Problem(c.words).find(c.problem), std::string::npos) << Problem(c.words);
  }
}

// Takes each text to bytes and back, then the bytes through hex. The texts must come back letter
// for letter, so they are written the way DescriptorText writes them: masks and flags in hex, SIDs
// as numbers.
TEST(QadminDescriptorTextTest, TextSurvivesBytesAndHex) {
  // "D:NULL" and "D:" must stay apart: a null DACL grants everyone access, an empty one grants it
  // to nobody. The last row has the largest values that fit: all 32 mask bits, an authority of
  // 2^48 - 1 and a subauthority of 2^32 - 1.
  const char* texts[] = {
      "O:S-1-5-32-544G:S-1-5-18D:(A;;0xa;;;S-1-5-32-544)",
      "D:(A;0x3;0x1;;;S-1-1-0)(D;;0x2;;;S-1-22-1-1000)",
      "D:NULL",
      "D:",
      "O:S-1-5-32-544",
      "D:(A;;0xffffffff;;;S-1-281474976710655-4294967295)",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::vector<BYTE> bytes;
    std::string problem, back;
    ASSERT_TRUE(qadmin::ParseDescriptor(text, &bytes, &problem)) << problem;
    ASSERT_TRUE(qadmin::DescriptorText(bytes, &back, &problem)) << problem;
    EXPECT_EQ(back, text);
    std::vector<BYTE> from_hex;
    // The same parser takes both forms, so hex output can be fed back in as it is.
    ASSERT_TRUE(qadmin::ParseDescriptor(qadmin::HexText(bytes), &from_hex, &problem));
    EXPECT_EQ(from_hex, bytes);
  }
  // Blanks between the parts are allowed; numbers are written in hex.
  std::vector<BYTE> bytes;
  std::string problem, back;
  // The mask is given as a plain decimal 1 and comes back as 0x1; the blanks after "D:" and at the
  // end disappear.
  ASSERT_TRUE(qadmin::ParseDescriptor("D: (A;;1;;;S-1-1-0) ", &bytes, &problem));
  ASSERT_TRUE(qadmin::DescriptorText(bytes, &back, &problem));
  EXPECT_EQ(back, "D:(A;;0x1;;;S-1-1-0)");
}

// The sample record behind the format, change and listing tests, which repeat its values in their
// expected output. Affinity and descriptor are left unset on purpose of the details test, which
// expects "any processor" and "(none)" for them.
BatchQueueInfo Queue() {
  BatchQueueInfo q;
  q.name = "fast";
  q.description = "quick jobs";
  q.type = kQueueTypeBatch;
  // Shown as open and started; the table test uses 0x0303 for closed and stopped.
  q.state = 0x0202;
  q.priority = 10;
  q.jobCount = 3;
  q.defaultPriority = -5;
  q.runPriorityLimit = 64;
  q.runLimit = 2;
  q.sizeLimit = 1000000;
  q.hasDefaultShell = true;
  q.defaultShell = "sh=/bin/sh";
  q.shells = {"sh=/bin/sh", "bash=/bin/bash"};
  q.systemTime = 15000000;  // 1.5 s
  q.userTime = 123;
  return q;
}

TEST(QadminFormatTest, QueueTable) {
  BatchQueueInfo other = Queue();
  // Longer than the heading and the other name, so it sets the width of the first column: 10
  // characters plus 2 blanks put TYPE at the 13th.
  other.name = "night-long";
  other.type = kQueueTypeRouting;
  other.state = 0x0303;
  other.jobCount = 0;
  // An empty last cell checks that the row ends right after its job count, with no blanks behind
  // it.
  other.description = "";
  EXPECT_EQ(qadmin::QueueTable({Queue(), other}),
            "QUEUE       TYPE     ADMISSION  RUN      PRIORITY  JOBS  DESCRIPTION\n"
            "fast        batch    open       started  10        3     quick jobs\n"
            "night-long  routing  closed     stopped  10        0\n");
  EXPECT_EQ(qadmin::QueueTable({}), "-- no queues --\n");
}

TEST(QadminFormatTest, QueueDetailsAndJson) {
  std::string details = qadmin::QueueDetails(Queue());
  // Samples of the listing, not the whole of it. The shells entry spans two lines to check that
  // the second shell stands under the first without a label.
  for (const char* line :
       {"state:               open, started (0x202)\n", "run priority limit:  idle (64)\n",
        "affinity:            any processor\n",
        "shells:              sh=/bin/sh\n                     bash=/bin/bash\n",
        "descriptor:          (none)\n", "system time:         1.500 s\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(details.find(line), std::string::npos) << details;
  }
  // Level 1 is the summary and level 2 the full record; the shells are filled in here, yet must be
  // left out at level 1.
  nlohmann::json summary = qadmin::QueueJson(Queue(), 1);
  EXPECT_EQ(summary["admission"], "open");
  EXPECT_EQ(summary["jobs"], 3);
  EXPECT_FALSE(summary.contains("shells"));
  BatchQueueInfo no_shell = Queue();
  // The shell's text stays set while the flag is cleared, so the null below shows that the flag
  // decides.
  no_shell.hasDefaultShell = false;
  nlohmann::json full = qadmin::QueueJson(no_shell, 2);
  EXPECT_TRUE(full["default_shell"].is_null());
  EXPECT_EQ(full["default_priority"], -5);
  EXPECT_EQ(full["shells"].size(), 2u);
  // 15000000 units of 100 ns are 1.5 s, given in JSON as a number and not as text.
  EXPECT_DOUBLE_EQ(full["system_time_seconds"].get<double>(), 1.5);
  // Bytes that are no descriptor still show as hex.
  nlohmann::json bad = qadmin::DescriptorJson({1, 2, 3});
  EXPECT_TRUE(bad["text"].is_null());
  EXPECT_EQ(bad["hex"], "010203");
}

TEST(QadminFormatTest, ServerDetails) {
  // In order: state, debug mask, default queue, account file, descriptor. The empty default queue
  // reads "(none)" as text but null in JSON.
  BatchServerInfo server{2, 0x81, "", "/etc/accounts", {}};
  EXPECT_EQ(qadmin::ServerDetails(server),
            "state:               running\n"
            "debug mask:          0x81\n"
            "default queue:       (none)\n"
            "account file:        /etc/accounts\n"
            "descriptor:          (none)\n");
  nlohmann::json json = qadmin::ServerJson(server);
  EXPECT_TRUE(json["default_queue"].is_null());
  EXPECT_EQ(json["debug"], 0x81);
}

// Starts from the sample's settings and names two attributes. The one new shell must replace both
// old ones, not join them, and the default shell must stay although the new list no longer has it.
TEST(QadminChangesTest, OnlyNamedAttributesChange) {
  BatchQueueSettings settings = SettingsOf(Queue());
  Command command = Parse({"set", "fast", "--run-limit", "9", "--shell", "ksh=/bin/ksh"});
  qadmin::ApplyChanges(command.queue, &settings);
  EXPECT_EQ(settings.runLimit, 9u);
  EXPECT_EQ(settings.shells, std::vector<std::string>{"ksh=/bin/ksh"});
  EXPECT_EQ(settings.priority, 10u);
  EXPECT_EQ(settings.defaultShell, "sh=/bin/sh");
  EXPECT_EQ(settings.description, "quick jobs");
}

// ---- The built program ------------------------------------------------------------------------

using Body = ScopedBody;

// Serves `connections` requests; `answer` fills the reply and gives the status.
class StandInServer {
 public:
  using Answer = std::function<DWORD(const MessageBody&, DWORD code, MessageBody* reply)>;
  // The first pipe instance is made here and not on the thread, so the pipe exists once the
  // constructor returns and a program started next can find it.
  StandInServer(int connections, Answer answer) {
    HANDLE first = Instance();
    thread_ = std::thread([this, connections, answer, first] {
      HANDLE pipe = first;
      for (int i = 0; i < connections && pipe != INVALID_HANDLE_VALUE; ++i) {
        // A client may connect between the creation of the pipe and this call, which then fails
        // with ERROR_PIPE_CONNECTED; that connection is good and is served.
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) break;
        // The next instance is made before the current one is closed, so the pipe name stays
        // present between two connections. After the last one there is none, which also ends the
        // loop.
        HANDLE next = i + 1 < connections ? Instance() : INVALID_HANDLE_VALUE;
        Body request, reply;
        DWORD code = 0;
        WORD version = 0;
        if (ReadRequest(pipe, &request, &code, &version)) {
          {
            // The test's thread may read codes_ while this one is serving. The code is stored
            // before the answer goes out, so it is there once the client has its reply.
            std::lock_guard<std::mutex> hold(lock_);
            codes_.push_back(code);
          }
          DWORD status = answer(request, code, &reply);
          // The status goes first, and reply data follows it only when the status is 0.
          WriteStatus(pipe, status);
          if (status == 0) WriteReply(pipe, code, reply, version);
        }
        // Waits until the client has read everything; disconnecting at once would throw away what
        // is still unread.
        FlushFileBuffers(pipe);
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
        pipe = next;
      }
      // Reached with an open pipe when waiting for a client failed, or when no connections were
      // asked for.
      if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
    });
  }
  // Blocks until the thread has served all its connections. A test that makes fewer calls than it
  // announced would hang here.
  ~StandInServer() { thread_.join(); }
  std::vector<DWORD> codes() {
    std::lock_guard<std::mutex> hold(lock_);
    return codes_;
  }

 private:
  // A pipe mode of 0 means a byte stream with blocking calls. Unlimited instances let the next one
  // exist beside the one being served.
  static HANDLE Instance() {
    return CreateNamedPipeA(qclient::kBatchPipeName, PIPE_ACCESS_DUPLEX, 0,
                            PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  }
  std::mutex lock_;
  std::vector<DWORD> codes_;
  std::thread thread_;
};

// Runs the built program with the given words and returns its exit status and output. The
// instance_ member outlives whatever a test body declares, so a StandInServer in the body is
// joined before it goes.
class QadminProgramTest : public ::testing::Test {
 protected:
  platform_test::ProgramResult Qadmin(const std::vector<std::string>& args) {
    platform_test::RunningProgram program("qadmin", args);
    return program.Finish();
  }
  platform_test::TemporaryInstance instance_;
};

// No server is started: help, version and usage errors are settled before any call. A usage error
// exits with 2, unlike the 1 of a refused call.
TEST_F(QadminProgramTest, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--help"}, 0, "Usage: qadmin [--host SERVER] COMMAND", ""},
      {{"--version"}, 0, "qadmin (qarden) ", ""},
      {{}, 2, "", "qadmin: qadmin needs COMMAND (qadmin --help shows the usage)\n"},
      {{"show", "q", "--hex"},
       2,
       "",
       "qadmin: show: unknown option '--hex' (qadmin --help shows the usage)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    platform_test::ProgramResult result = Qadmin(c.args);
    EXPECT_EQ(result.status, c.status);
    // Standard output need only begin with the expected text, so the version number may change;
    // standard error must match in full.
    EXPECT_EQ(result.out.rfind(c.out, 0), 0u) << result.out;
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(QadminProgramTest, ListsWhatTheServerSends) {
  // Declared before the server, whose thread reads it by reference: locals go in reverse order, so
  // the thread is joined first.
  std::vector<BatchQueueInfo> queues = {Queue()};
  StandInServer server(2, [&](const MessageBody& request, DWORD, MessageBody* reply) {
    return BuildQueueListReply(queues, request.numbers[0], request.numbers[1], reply);
  });
  platform_test::ProgramResult text = Qadmin({"list"});
  EXPECT_EQ(text.status, 0) << text.err;
  // The expected table comes from QueueTable itself, so this checks the way from the server to the
  // output; the layout has its own test.
  EXPECT_EQ(text.out, qadmin::QueueTable(queues));
  platform_test::ProgramResult json = Qadmin({"list", "--json", "--long"});
  EXPECT_EQ(json.status, 0) << json.err;
  nlohmann::json parsed = nlohmann::json::parse(json.out);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0]["name"], "fast");
  // Present in the full record, so it shows that --long reached the server as the level.
  EXPECT_EQ(parsed[0]["run_limit"], 2);
}

// The service's own codes are refused with the message catalog's text and the code in hex, Win32
// codes with the system's text; a command on several queues goes on after a refusal.
TEST_F(QadminProgramTest, RefusalsCarryTheCatalogsTexts) {
  StandInServer server(2, [](const MessageBody& request, DWORD code, MessageBody*) -> DWORD {
    // The first string of the request is the queue's name; a is refused and b accepted.
    return std::string(request.strings[0]) == "a" ? BATCH_ERR_NOT_OPERATOR : 0;
  });
  platform_test::ProgramResult result = Qadmin({"open", "a", "b"});
  // One refusal is enough for exit status 1, even though the last queue succeeded.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "qadmin: open queue 'a': Only an operator of the batch server may do this. (error "
            "0x10000027)\n");
  EXPECT_EQ(result.out, "queue b opened\n");
  // Two requests arrived, so the program sent the second after the first was refused.
  EXPECT_EQ(server.codes(), (std::vector<DWORD>{REQUEST_OPEN_QUEUE, REQUEST_OPEN_QUEUE}));
}

TEST_F(QadminProgramTest, WinCodesUseTheSystemsText) {
  StandInServer server(
      1, [](const MessageBody&, DWORD, MessageBody*) -> DWORD { return ERROR_INVALID_LEVEL; });
  platform_test::ProgramResult result = Qadmin({"show", "q"});
  EXPECT_EQ(result.status, 1);
  // The text is taken from ErrorText so that the test holds whatever wording the system has. The
  // code stands in decimal here, while the service's own codes are written in hex.
  EXPECT_EQ(result.err,
            "qadmin: show queue 'q': " + tools::ErrorText(ERROR_INVALID_LEVEL) + " (error 124)\n");
}

}  // namespace
