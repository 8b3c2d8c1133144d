// Routing queues between two instances on this machine. Instance A has routing queues; instance B
// (named in A's host table) has a started batch queue "Work". An ordinary account submits into a
// routing queue of A: a destination that cannot be reached is passed over for the next, which
// takes the job; A deletes its copy and B runs the job as the owner's mapped account. A
// destination naming a queue of A moves the job there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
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
constexpr char kPassword[] = "Relay-runner 7";

class RoutingInstances : public testing::Test {
 protected:
  void SetUp() override {
    if (!platform_test::TestAccounts::CanCreate()) GTEST_SKIP() << "needs the test accounts";
    accounts_ = std::make_unique<platform_test::TestAccounts>();
    ASSERT_TRUE(accounts_->ok());
    a_ = std::make_unique<e2e::Instance>(e2e::PeerName("RA"));
    b_ = std::make_unique<e2e::Instance>(e2e::PeerName("RB"));
    gone_ = e2e::PeerName("RG");
    a_->Prepare();
    b_->Prepare();
    // GONE is an instance whose service never runs.
    a_->WriteHosts(b_->name() + " instance " + b_->root() + "\n" + gone_ + " instance " +
                   a_->root() + "/nothing-here\n");
    b_->WriteHosts(a_->name() + " instance " + a_->root() + "\n");
    for (e2e::Instance* in : {a_.get(), b_.get()}) {
      in->Use();
      e2e::MapEveryOwnerTo(accounts_->user_b);
      e2e::LetAccountRunJobs(accounts_->user_b, kPassword);
      in->SetServerDword("debug", 0xFFFFFFFF);
      in->Start();
      if (HasFatalFailure()) return;
    }
    b_->Use();
    e2e::MakeBatchQueue("Work");
    folder_ = "/tmp/qroute." + std::to_string(::getpid());
    ASSERT_EQ(e2e::RunCommand("rm -rf " + folder_ + " && mkdir -m 777 " + folder_), 0);
  }

  void TearDown() override {
    if (HasFailure()) {
      for (e2e::Instance* in : {a_.get(), b_.get()}) {
        if (!in) continue;
        in->Use();
        e2e::RunCommand(std::string(e2e::kBinDir) + "/eventlog --oldest-first >&2");
      }
    }
    b_.reset();
    a_.reset();
    if (!folder_.empty()) e2e::RunCommand("rm -rf " + folder_);
    if (accounts_) e2e::RemoveHome(accounts_->user_b);
  }

  static void MakeRoutingQueue(const char* name, std::vector<std::string> destinations) {
    BatchQueueSettings settings;
    settings.name = name;
    settings.type = kQueueTypeRouting;
    settings.shells = std::move(destinations);
    ASSERT_EQ(BatchCreateQueue(settings, nullptr), 0u);
    ASSERT_EQ(BatchOpenQueue(name, nullptr), 0u);
    ASSERT_EQ(BatchStartQueue(name, nullptr), 0u);
  }

  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

  std::string Script(const std::string& name, const std::string& text) {
    std::ofstream(Path(name)) << text;
    EXPECT_EQ(::chmod(Path(name).c_str(), 0644), 0);
    return Path(name);
  }

  // Submits `script` into `queue` of A as account B, owned by B at A; the job's id.
  // With `output`, the job's standard output goes there.
  std::string SubmitToA(const std::string& queue, const std::string& script,
                        const std::string& output = "") {
    a_->Use();
    platform_test::ProgramOptions options;
    options.uid = accounts_->uid_b;
    options.gid = accounts_->gid_b;
    std::vector<std::string> args = {"queue=" + queue, "script=" + script,
                                     "owner=" + a_->name() + "\\" + accounts_->user_b};
    if (!output.empty()) args.push_back("out=" + output);
    platform_test::RunningProgram program(std::string(e2e::kBinDir) + "/e2e_submit_client", args,
                                          options);
    platform_test::ProgramResult result = program.Finish();
    EXPECT_EQ(result.status, 0) << result.err;
    std::string status, id;
    std::istringstream(result.out) >> status >> id;
    EXPECT_EQ(status, "00000000");
    return status == "00000000" ? id : "";
  }

  // The job's text value `name` in the instance's registry; nullopt when the job is not there.
  static std::optional<std::string> JobText(const e2e::Instance& in, const std::string& id,
                                            const char* name) {
    in.Use();
    HKEY key = nullptr;
    std::string path = std::string(kJobsKey) + "\\" + id;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return std::nullopt;
    char value[512] = {};
    DWORD size = sizeof value - 1, type = 0;
    LONG result =
        RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS ? std::string(value) : std::string();
  }
  static bool JobExists(const e2e::Instance& in, const std::string& id) {
    return JobText(in, id, "Queue").has_value();
  }

  // The second insert of every event `event_id` about job `id` in the instance's log, in order.
  static std::vector<std::string> EventDetails(const e2e::Instance& in, DWORD event_id,
                                               const std::string& id) {
    in.Use();
    std::vector<std::string> details;
    for (const auto& record : platform_test::ReadEvents())
      if (record.id == event_id && !record.strings.empty() && record.strings[0] == id)
        details.push_back(record.strings.size() > 1 ? record.strings[1] : "");
    return details;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
  }

  // Waits with a generous bound (never a measure of speed).
  static bool WaitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 2400; ++i) {
      if (condition()) return true;
      ::usleep(50000);
    }
    return condition();
  }

  std::unique_ptr<platform_test::TestAccounts> accounts_;
  std::unique_ptr<e2e::Instance> a_, b_;
  std::string gone_, folder_;
};

TEST_F(RoutingInstances, AJobPassesAnUnreachableServerAndRunsOnTheNextAsItsMappedOwner) {
  a_->Use();
  const std::string gone = "Work@" + gone_, there = "Work@" + b_->name();
  MakeRoutingQueue("Route", {gone, there});
  const std::string owner_file = Path("owner.txt");
  std::string id = SubmitToA("Route", Script("who.sh", "/usr/bin/id -un > " + owner_file + "\n"));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitUntil([&] { return ::access(owner_file.c_str(), F_OK) == 0; }))
      << "the job did not run on B";
  ASSERT_TRUE(WaitUntil([&] { return !JobExists(*a_, id); })) << "A kept the routed job";
  EXPECT_TRUE(WaitUntil([&] { return Read(owner_file) == accounts_->user_b; }));
  // A tried the unreachable server first, then handed the job to B, which took its script.
  EXPECT_EQ(EventDetails(*a_, kEventRoutingToDestination, id),
            (std::vector<std::string>{gone, there}));
  std::vector<std::string> ends = EventDetails(*a_, kEventRoutingEnded, id);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_NE(ends[0], "0");
  EXPECT_EQ(ends[1], "0");
  EXPECT_EQ(EventDetails(*b_, kEventScriptArrived, id).size(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return !JobExists(*b_, id); })) << "B did not end the job";
}

TEST_F(RoutingInstances, TheOutputOfARoutedJobComesBackToTheSubmittingInstance) {
  a_->Use();
  MakeRoutingQueue("Route", {"Work@" + b_->name()});
  const std::string output = Path("out.txt");
  std::string id = SubmitToA("Route", Script("say.sh", "echo routed output\n"),
                             "\\\\" + a_->name() + "\\" + output);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitUntil([&] { return Read(output) == "routed output"; }))
      << "the output did not come back";
  // B delivered it through A's file transfer, as the owner's mapped account.
  EXPECT_TRUE(WaitUntil([&] { return !JobExists(*b_, id); }));
  bool received = false;
  a_->Use();
  for (const auto& record : platform_test::ReadEvents())
    received |= record.id == kEventFileToReceive;
  EXPECT_TRUE(received);
  struct stat st {};
  ASSERT_EQ(::stat(output.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, accounts_->uid_b);
}

TEST_F(RoutingInstances, ADestinationNamingALocalQueueMovesTheJobThere) {
  a_->Use();
  e2e::MakeBatchQueue("Local", 1, false);
  MakeRoutingQueue("Here", {"Local"});
  const std::string ran = Path("ran.txt");
  std::string id = SubmitToA("Here", Script("here.sh", "/usr/bin/id -un > " + ran + "\n"));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitUntil([&] { return JobText(*a_, id, "Queue") == "Local"; }))
      << "the job was not moved";
  EXPECT_EQ(EventDetails(*a_, kEventJobMovedLocally, id), (std::vector<std::string>{"Local"}));
  // The routing thread's end is seen once the move is done.
  const std::vector<std::string> moved = {std::to_string(static_cast<int>(0x11000004))};
  EXPECT_TRUE(WaitUntil([&] { return EventDetails(*a_, kEventRoutingEnded, id) == moved; }));
  // It waits in the stopped queue, and runs there once the queue starts.
  EXPECT_NE(::access(ran.c_str(), F_OK), 0);
  a_->Use();
  ASSERT_EQ(BatchStartQueue("Local", nullptr), 0u);
  ASSERT_TRUE(WaitUntil([&] { return !JobExists(*a_, id); }));
  EXPECT_EQ(Read(ran), accounts_->user_b);
}

}  // namespace
