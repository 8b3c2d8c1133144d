// Routing across three instances on this machine. Instance A has a routing queue whose
// destinations are the queue "Work" of instance B, whose service has stopped, and then the queue
// "Work" of instance C, which runs. An ordinary account submits into A's routing queue: B cannot
// be reached, so the job goes to C, runs there as the account its owner maps to, and its output
// comes back to A. A job's input may come from B (running then) while the job runs on C; output
// whose return to A fails stays in the owner's home directory under its saved-copy name, kept by
// C, where the job ran.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "job_owners.h"
#include "platform/registry.h"
#include "qclient/admin_calls.h"
#include "qclient/admin_records.h"
#include "qclient/protocol.h"
#include "resources/identifiers.h"
#include "testing/event_records.h"
#include "testing/run_program.h"
#include "testing/test_accounts.h"
#include "two_instances.h"

namespace {

using e2e::kJobsKey;
constexpr char kPassword[] = "Three-way relay 5";

class ThreeInstances : public testing::Test {
 protected:
  void SetUp() override {
    if (!platform_test::TestAccounts::CanCreate()) GTEST_SKIP() << "needs the test accounts";
    accounts_ = std::make_unique<platform_test::TestAccounts>();
    ASSERT_TRUE(accounts_->ok());
    a_ = std::make_unique<e2e::Instance>(e2e::PeerName("TA"));
    b_ = std::make_unique<e2e::Instance>(e2e::PeerName("TB"));
    c_ = std::make_unique<e2e::Instance>(e2e::PeerName("TC"));
    for (e2e::Instance* in : All()) in->Prepare();
    // Each names the other two.
    for (e2e::Instance* in : All()) {
      std::string table;
      for (e2e::Instance* other : All())
        if (other != in) table += other->name() + " instance " + other->root() + "\n";
      in->WriteHosts(table);
    }
    for (e2e::Instance* in : All()) {
      in->Use();
      e2e::MapEveryOwnerTo(accounts_->user_b);
      e2e::LetAccountRunJobs(accounts_->user_b, kPassword);
      in->SetServerDword("debug", 0xFFFFFFFF);
      in->Start();
      if (HasFatalFailure()) return;
    }
    for (e2e::Instance* in : {b_.get(), c_.get()}) {
      in->Use();
      e2e::MakeBatchQueue("Work");
    }
    folder_ = "/tmp/qroute3." + std::to_string(::getpid());
    ASSERT_EQ(e2e::RunCommand("rm -rf " + folder_ + " && mkdir -m 777 " + folder_), 0);
  }

  void TearDown() override {
    if (HasFailure()) {
      for (e2e::Instance* in : All()) {
        if (!in) continue;
        in->Use();
        e2e::RunCommand(std::string(e2e::kBinDir) + "/eventlog --oldest-first >&2");
      }
    }
    c_.reset();
    b_.reset();
    a_.reset();
    if (!folder_.empty()) e2e::RunCommand("rm -rf " + folder_);
    if (accounts_) e2e::RemoveHome(accounts_->user_b);
  }

  std::vector<e2e::Instance*> All() const { return {a_.get(), b_.get(), c_.get()}; }

  // In A: the routing queue "Route" to the queues "Work" of `servers`, in that order.
  void MakeRoute(const std::vector<const e2e::Instance*>& servers) {
    a_->Use();
    BatchQueueSettings settings;
    settings.name = "Route";
    settings.type = kQueueTypeRouting;
    for (const e2e::Instance* server : servers) settings.shells.push_back("Work@" + server->name());
    ASSERT_EQ(BatchCreateQueue(settings, nullptr), 0u);
    ASSERT_EQ(BatchOpenQueue("Route", nullptr), 0u);
    ASSERT_EQ(BatchStartQueue("Route", nullptr), 0u);
  }

  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

  std::string File(const std::string& name, const std::string& text) {
    std::ofstream(Path(name)) << text;
    EXPECT_EQ(::chmod(Path(name).c_str(), 0644), 0);
    return Path(name);
  }

  // `name` on instance `in` as another instance names it.
  static std::string On(const e2e::Instance& in, const std::string& path) {
    return "\\\\" + in.name() + "\\" + path;
  }

  // Submits into A's routing queue as account B, owned by B at A, with the submit client's
  // further NAME=VALUE arguments; the job's id.
  std::string Submit(const std::string& script, std::vector<std::string> more) {
    a_->Use();
    platform_test::ProgramOptions options;
    options.uid = accounts_->uid_b;
    options.gid = accounts_->gid_b;
    std::vector<std::string> args = {"queue=Route", "script=" + script,
                                     "owner=" + a_->name() + "\\" + accounts_->user_b};
    args.insert(args.end(), more.begin(), more.end());
    platform_test::RunningProgram program(std::string(e2e::kBinDir) + "/e2e_submit_client", args,
                                          options);
    platform_test::ProgramResult result = program.Finish();
    EXPECT_EQ(result.status, 0) << result.err;
    std::string status, id;
    std::istringstream(result.out) >> status >> id;
    EXPECT_EQ(status, "00000000");
    return status == "00000000" ? id : "";
  }

  static bool JobExists(const e2e::Instance& in, const std::string& id) {
    in.Use();
    HKEY key = nullptr;
    std::string path = std::string(kJobsKey) + "\\" + id;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  }

  // The second insert of each event `event_id` whose first is `first`, in the log's order.
  static std::vector<std::string> EventDetails(const e2e::Instance& in, DWORD event_id,
                                               const std::string& first) {
    in.Use();
    std::vector<std::string> details;
    for (const auto& record : platform_test::ReadEvents())
      if (record.id == event_id && !record.strings.empty() && record.strings[0] == first)
        details.push_back(record.strings.size() > 1 ? record.strings[1] : "");
    return details;
  }
  static bool Logged(const e2e::Instance& in, DWORD event_id) {
    in.Use();
    for (const auto& record : platform_test::ReadEvents())
      if (record.id == event_id) return true;
    return false;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Waits with a generous bound (never a measure of speed).
  static bool WaitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 2400; ++i) {
      if (condition()) return true;
      ::usleep(50000);
    }
    return condition();
  }

  std::string Home() const { return "/home/" + accounts_->user_b; }

  std::unique_ptr<platform_test::TestAccounts> accounts_;
  std::unique_ptr<e2e::Instance> a_, b_, c_;
  std::string folder_;
};

TEST_F(ThreeInstances, AJobPassesAStoppedServerRunsOnTheThirdAsItsOwnerAndItsOutputComesBack) {
  MakeRoute({b_.get(), c_.get()});
  b_->Stop();
  const std::string output = Path("out.txt");
  std::string id =
      Submit(File("who.sh", "/usr/bin/id -un\necho ran on C\n"), {"out=" + On(*a_, output)});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitUntil([&] { return Read(output) == accounts_->user_b + "\nran on C\n"; }))
      << "the output did not come back: \"" << Read(output) << "\"";
  // A tried B, which failed, and then handed the job to C.
  EXPECT_TRUE(WaitUntil([&] { return !JobExists(*a_, id); })) << "A kept the routed job";
  const std::vector<std::string> tried = {"Work@" + b_->name(), "Work@" + c_->name()};
  EXPECT_EQ(EventDetails(*a_, kEventRoutingToDestination, id), tried);
  std::vector<std::string> ends = EventDetails(*a_, kEventRoutingEnded, id);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_NE(ends[0], "0");
  EXPECT_EQ(ends[1], "0");
  // C took the script and ran the job; the output arrived as the owner's account on A's side.
  EXPECT_EQ(EventDetails(*c_, kEventScriptArrived, id).size(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return !JobExists(*c_, id); })) << "C did not end the job";
  struct stat st {};
  ASSERT_EQ(::stat(output.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, accounts_->uid_b);
}

TEST_F(ThreeInstances, ARoutedJobTakesItsInputFromOneServerAndRunsOnAnother) {
  // B runs this time, to serve the input file; the route leads to C alone.
  MakeRoute({c_.get()});
  const std::string input = File("data.txt", "staged from B\n");
  const std::string output = Path("staged-out.txt");
  std::string id = Submit(File("cat.sh", "cat data.txt\n/usr/bin/id -un\n"),
                          {"in=data.txt=" + On(*b_, input), "out=" + On(*a_, output)});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitUntil([&] { return !Read(output).empty(); })) << "the output did not come back";
  EXPECT_EQ(Read(output), "staged from B\n" + accounts_->user_b + "\n");
  // B sent the file (to C, which ran the job), and the fetched copy left the owner's home with
  // the job.
  EXPECT_TRUE(Logged(*b_, kEventFileToSend));
  EXPECT_TRUE(WaitUntil([&] { return !JobExists(*c_, id); }));
  EXPECT_NE(::access((Home() + "/data.txt").c_str(), F_OK), 0);
}

TEST_F(ThreeInstances, OutputWhoseReturnFailsIsKeptInTheOwnersHomeWhereTheJobRan) {
  MakeRoute({b_.get(), c_.get()});
  b_->Stop();
  // A folder of A's that the owner's account may not write into.
  const std::string closed = Path("closed");
  ASSERT_EQ(e2e::RunCommand("mkdir -m 755 " + closed), 0);
  const std::string output = closed + "/out.txt";
  std::string id = Submit(File("say.sh", "echo kept where it ran\n"), {"out=" + On(*a_, output)});
  ASSERT_FALSE(id.empty());
  // The saved-copy name: the first 8 characters of the id without its dots, then ".o".
  std::string stem;
  for (char c : id)
    if (c != '.' && stem.size() < 8) stem.push_back(c);
  const std::string saved = Home() + "/" + stem + ".o";
  ASSERT_TRUE(WaitUntil([&] { return Read(saved) == "kept where it ran\n"; }))
      << "no saved copy at " << saved;
  EXPECT_NE(::access(output.c_str(), F_OK), 0);
  // C, where the job ran, reported the return that failed and kept the copy as the owner.
  EXPECT_TRUE(WaitUntil([&] { return !JobExists(*c_, id); }));
  std::vector<std::string> reported;
  c_->Use();
  for (const auto& record : platform_test::ReadEvents())
    if (record.id == kEventOutputFileNotReturned && record.strings.size() > 1)
      reported.push_back(record.strings[1]);
  EXPECT_EQ(reported, (std::vector<std::string>{On(*a_, output)}));
  EXPECT_FALSE(Logged(*a_, kEventOutputFileNotReturned));
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, accounts_->uid_b);
}

}  // namespace
