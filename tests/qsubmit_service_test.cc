// qsubmit against a real service, run as an ordinary account: every option reaches the stored
// job, the script comes from a file or standard input, refusals print the catalog's text, the
// job's owner may list and read its spool directory and no other account may, and a submission
// reports its creation, its state and its acknowledgement.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/eventlog.h"
#include "resources/identifiers.h"
#include "submit_service.h"
#include "testing/event_records.h"

namespace {

using e2e_submit::SubmitService;

// Debug bits of the events above: submission steps, jobs.
constexpr DWORD kDebugForSubmissions = 0x40 | 0x04;

// Each test runs the real program, takes the job id from its standard output and opens that job's
// registry key, so what is compared is the value stored for the job and not what the program
// claims. The helpers below read that key.
class QsubmitService : public SubmitService {
 protected:
  void BeforeStart() override { SetServerDword("debug", kDebugForSubmissions); }

  // The base fixture goes first because scripts_ is needed here. A fatal failure or a skip inside
  // it only leaves the base function, so it has to be tested for before going on.
  void SetUp() override {
    SubmitService::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The program runs as an ordinary account, so the directory is writable for all, with the
    // sticky bit keeping accounts from removing each other's files. It serves this fixture alone,
    // which lets a test demand that it ends up empty.
    ASSERT_EQ(e2e::RunCommand("mkdir -m 1777 " + scripts_ + "/tmp"), 0);
  }

  // Runs qsubmit as account B in the scripts' directory.
  platform_test::ProgramResult Qsubmit(const std::vector<std::string>& args,
                                       const std::optional<std::string>& input = std::nullopt,
                                       uid_t uid = 0, gid_t gid = 0) {
    platform_test::ProgramOptions options;
    // Zero stands for "not given" and selects account B, so these parameters cannot ask for the
    // superuser.
    options.uid = uid ? uid : accounts_->uid_b;
    options.gid = gid ? gid : accounts_->gid_b;
    // Relative names are resolved from here: job.cmd is found in it, and out.txt is expected back
    // as scripts_ + "/out.txt".
    options.directory = scripts_;
    options.input = input;
    options.environment.push_back({"TMPDIR", scripts_ + "/tmp"});
    return platform_test::RunProgram(std::string(e2e::kBinDir) + "/qsubmit", args, options);
  }

  // The caller owns the returned key and closes it with RegCloseKey. A failed open is recorded as
  // a non-fatal failure, since the ASSERT macros cannot be used in a function that returns a
  // value; callers therefore check for null before they read.
  HKEY OpenJob(const std::string& id) {
    HKEY key = nullptr;
    EXPECT_EQ(
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(e2e_submit::kJobsKey) + "\\" + id).c_str(),
                      0, KEY_READ, &key),
        ERROR_SUCCESS)
        << id;
    return key;
  }

  static std::string Text(HKEY key, const char* name) {
    std::string text;
    bool present = false;
    EXPECT_TRUE(regval::ReadString(key, name, &text, &present)) << name;
    return text;
  }
  static DWORD Number(HKEY key, const char* name) {
    // The start value matches no number the tests expect, so a read that leaves it untouched
    // cannot pass as a correct one.
    DWORD value = 0xDEADBEEF;
    EXPECT_TRUE(regval::ReadDword(key, name, &value)) << name;
    return value;
  }
  // An absent value gives an empty list without a failure of its own; the caller's comparison with
  // the expected entries catches it.
  static std::vector<std::string> List(HKEY key, const char* name) {
    std::string bytes;
    bool present = false;
    EXPECT_TRUE(regval::ReadMulti(key, name, &bytes, &present)) << name;
    return present ? regval::SplitMulti(bytes) : std::vector<std::string>{};
  }

  // The job's spool directory as a POSIX path without its trailing separator.
  static std::string SpoolDirectory(HKEY key) {
    std::string dir = Text(key, "SpoolDir");
    for (char& c : dir)
      if (c == '\\') c = '/';
    // A caller finds the parent by cutting at the last '/': with "/s/7/" that would give "/s/7",
    // with "/s/7" it gives "/s".
    if (!dir.empty() && dir.back() == '/') dir.pop_back();
    return dir;
  }

  static std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
};

TEST_F(QsubmitService, EveryOptionReachesTheStoredJob) {
  platform_test::ProgramResult result = Qsubmit({"-q",
                                                 "Work",
                                                 "-N",
                                                 "nightly",
                                                 "-p",
                                                 "7",
                                                 "--run-priority",
                                                 "idle",
                                                 "--hold",
                                                 "-a",
                                                 "2037-06-05 04:03",
                                                 "-v",
                                                 "A=1",
                                                 "--env",
                                                 "B=two words",
                                                 "-d",
                                                 "/tmp",
                                                 "-o",
                                                 "out.txt",
                                                 "-e",
                                                 "/var/tmp/err.txt",
                                                 "-M",
                                                 "ann@example.org",
                                                 "-M",
                                                 "bob",
                                                 "-m",
                                                 "be",
                                                 "--in-file",
                                                 "host:/data/in",
                                                 "--out-file",
                                                 "result.dat",
                                                 "--shell",
                                                 "sh",
                                                 "-r",
                                                 "y",
                                                 "job.cmd"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::string id = Trimmed(result.out);
  ASSERT_NE(id.find('.'), std::string::npos) << result.out;
  HKEY key = OpenJob(id);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(Text(key, "Owner"), OwnerB());
  EXPECT_EQ(Text(key, "JobName"), "nightly");
  EXPECT_EQ(Text(key, "Queue"), "Work");
  EXPECT_EQ(Number(key, "Priority"), 7u);
  // The word idle is stored as the Win32 priority class IDLE_PRIORITY_CLASS, 0x40 = 64.
  EXPECT_EQ(Number(key, "RunPriority"), 64u);
  EXPECT_EQ(Number(key, "Holds"), 1u);
  EXPECT_EQ(Number(key, "Restartable"), 1u);
  EXPECT_EQ(Number(key, "Flags"), 0x30u);
  ULONGLONG start = 0;
  EXPECT_TRUE(regval::ReadTime(key, "StartTime", &start));
  EXPECT_GT(start, 0u) << "a start time in 2037";
  EXPECT_EQ(List(key, "Environment"), (std::vector<std::string>{"A=1", "B=two words"}));
  EXPECT_EQ(Text(key, "WorkingDirectory"), "/tmp");
  // The base is the directory qsubmit was started in, not the /tmp given with -d. The absolute
  // error path below is kept as it was.
  EXPECT_EQ(Text(key, "StandardOut"), scripts_ + "/out.txt") << "made absolute";
  EXPECT_EQ(Text(key, "StandardError"), "/var/tmp/err.txt");
  EXPECT_EQ(List(key, "MailNames"), (std::vector<std::string>{"ann@example.org", "bob"}));
  // A name with a host part is stored unchanged, while the plain result.dat is completed with the
  // directory of the call.
  EXPECT_EQ(List(key, "InFiles"), std::vector<std::string>{"host:/data/in"});
  EXPECT_EQ(List(key, "OutFiles"), std::vector<std::string>{scripts_ + "/result.dat"});
  EXPECT_EQ(Text(key, "Shell"), "sh");
  // Reading through the stored path shows that the script's text arrived, not just that a name was
  // recorded.
  EXPECT_EQ(ReadWholeFile(Text(key, "Script")), "echo submitted\n");
  RegCloseKey(key);
}

TEST_F(QsubmitService, TheScriptComesFromStandardInputAndARuleMakesARecurringJob) {
  platform_test::ProgramResult result =
      Qsubmit({"--json", "-q", "Work", "--every", "2 weeks on mon,fri"}, "echo from stdin\n");
  ASSERT_EQ(result.status, 0) << result.err;
  nlohmann::json answer = nlohmann::json::parse(result.out);
  std::string id = answer.at("job_id").get<std::string>();
  HKEY key = OpenJob(id);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(Text(key, "JobName"), "STDIN");
  EXPECT_EQ(Number(key, "Flags"), 0x040000u);
  // The shift binds tighter than the |, giving 0x00220002: the low word is the 2 of "2 weeks", the
  // high word has bits 1 and 5 set for mon and fri, counting from Sunday as bit 0.
  EXPECT_EQ(Number(key, "Recurrence"), 2u | 0x22u << 16);
  ULONGLONG next = 0;
  EXPECT_TRUE(regval::ReadTime(key, "NextOccurrence", &next));
  EXPECT_GT(next, 0u);
  EXPECT_EQ(ReadWholeFile(Text(key, "Script")), "echo from stdin\n");
  RegCloseKey(key);
  // TMPDIR pointed qsubmit here. ls -A also lists hidden names, so test -z succeeds only if
  // nothing at all is left.
  EXPECT_EQ(e2e::RunCommand("test -z \"$(ls -A " + scripts_ + "/tmp)\""), 0)
      << "the copy of the input is gone";
}

TEST_F(QsubmitService, RefusalsPrintTheCatalogsTextAndUsageErrorsNameTheArgument) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;  // what standard error holds
  };
  // Status 1 is a submission that was refused, status 2 a command line qsubmit did not accept. A
  // rule such as "year on 30 feb" can be parsed and gets 1, while "3 fortnights" gets 2. The
  // message for -p names the long form, --priority.
  const Case cases[] = {
      {{"-q", "Nowhere", "job.cmd"}, 1, "(error 0x10000005)"},
      {{"-q", "Work", "secret.cmd"}, 1, "(error 0x10000016)"},
      {{"-q", "Work", "empty.cmd"}, 1, "qsubmit: submit "},
      {{"-q", "Work", "--every", "year on 30 feb", "job.cmd"}, 1, "(error 0x10000018)"},
      {{"-p", "5000", "job.cmd"}, 2, "--priority '5000'"},
      {{"--every", "3 fortnights", "job.cmd"}, 2, "--every '3 fortnights'"},
      {{"-a", "2026-02-30 10:00", "job.cmd"}, 2, "no such day"},
      {{"--frobnicate"}, 2, "unknown option '--frobnicate'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    platform_test::ProgramResult result = Qsubmit(c.args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    // The search is case-sensitive: "(error 0x10000005)" belongs to the expected text, whereas a
    // capital "Error 0x" would stand for a code without one.
    EXPECT_EQ(result.err.find("Error 0x"), std::string::npos) << "the catalog has a text";
  }
  EXPECT_EQ(JobCount(), 0u);
}

TEST_F(QsubmitService, TheOwnerListsAndReadsItsSpoolDirectoryAndNoOtherAccountDoes) {
  platform_test::ProgramResult result = Qsubmit({"-q", "Work", "job.cmd"});
  ASSERT_EQ(result.status, 0) << result.err;
  HKEY key = OpenJob(Trimmed(result.out));
  ASSERT_NE(key, nullptr);
  const std::string dir = SpoolDirectory(key);
  std::string script = Text(key, "Script");
  RegCloseKey(key);
  for (char& c : script)
    if (c == '\\') c = '/';
  const std::string root = dir.substr(0, dir.rfind('/'));
  // The output files are made there later by the service; they inherit the same grant.
  ASSERT_EQ(e2e::RunCommand("echo output > " + dir + "/stdout"), 0);

  // The owner flag doubles as the expected result: comparing it with "the exit status was 0"
  // demands success from the owner and refusal for the other account in a single line.
  struct Account {
    const char* name;
    uid_t uid;
    gid_t gid;
    bool owner;
  };
  const Account accounts[] = {{"owner", accounts_->uid_b, accounts_->gid_b, true},
                              {"another", accounts_->uid_a, accounts_->gid_a, false}};
  for (const Account& account : accounts) {
    SCOPED_TRACE(account.name);
    auto as = [&](const std::string& program, const std::vector<std::string>& args) {
      platform_test::ProgramOptions options;
      options.uid = account.uid;
      options.gid = account.gid;
      return platform_test::RunProgram(program, args, options).status;
    };
    EXPECT_EQ(as("/bin/ls", {dir}) == 0, account.owner);
    EXPECT_EQ(as("/bin/cat", {script}) == 0, account.owner);
    EXPECT_EQ(as("/bin/cat", {dir + "/stdout"}) == 0, account.owner);
    // Creating a new name needs write access to the directory, which not even the owner has.
    EXPECT_NE(as("/bin/touch", {dir + "/added"}), 0) << "nobody but the service writes there";
    EXPECT_NE(as("/bin/sh", {"-c", "echo more >> " + script}), 0);
    // The owner reaches its own directory through the root without being able to list the root,
    // because passing through needs search permission only.
    EXPECT_NE(as("/bin/ls", {root}), 0) << "the spool root is the service's";
  }
}

TEST_F(QsubmitService, ASubmissionReportsItsCreationItsStateAndItsAcknowledgement) {
  platform_test::ProgramResult now = Qsubmit({"-q", "Work", "job.cmd"});
  platform_test::ProgramResult later = Qsubmit({"-q", "Work", "-a", "2037-01-01 00:00", "job.cmd"});
  ASSERT_EQ(now.status, 0) << now.err;
  ASSERT_EQ(later.status, 0) << later.err;
  const std::string queued = Trimmed(now.out), waiting = Trimmed(later.out);
  std::vector<platform_test::EventRecord> events = platform_test::ReadEvents();
  // The order of each job's events: created, its state, submitted.
  for (const std::string& id : {queued, waiting}) {
    SCOPED_TRACE(id);
    std::vector<DWORD> seen;
    for (const auto& event : events)
      if (!event.strings.empty() && event.strings[0] == id) seen.push_back(event.id);
    EXPECT_EQ(seen,
              (std::vector<DWORD>{kEventJobCreated, kEventJobStateChanged, kEventJobSubmitted}));
  }
  // The states named: queued for the one, waiting for its start time for the other.
  std::string queued_state, waiting_state;
  for (const auto& event : events) {
    if (event.id != kEventJobStateChanged || event.strings.size() < 2) continue;
    if (event.strings[0] == queued) queued_state = event.strings[1];
    if (event.strings[0] == waiting) waiting_state = event.strings[1];
  }
  // Both must be non-empty first: a missing event would leave one string empty, and that would
  // also satisfy the inequality below.
  EXPECT_FALSE(queued_state.empty());
  EXPECT_FALSE(waiting_state.empty());
  EXPECT_NE(queued_state, waiting_state);
}

}  // namespace
