// Two instances on this machine, each naming the other in its host table: a routed submission and
// its script transfer from the peer server activate the arriving job there; routed submissions
// and script transfers from anyone else are refused; a path transfer is refused for an owner that
// is not the client's own authenticated identity. The clients are programs of their own, run as
// the service account of instance A (a peer server of B) or as an ordinary account.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "job_owners.h"
#include "platform/account.h"
#include "platform/error.h"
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

struct Outcome {
  DWORD status = 0xFFFFFFFF;
  std::string id;
};

// Instance A (whose service account the tests act as) and instance B, whose service runs with a
// batch queue "Work", every owner mapped to account B and the job-step events logged.
class PeerInstances : public testing::Test {
 protected:
  void SetUp() override {
    if (!platform_test::TestAccounts::CanCreate()) GTEST_SKIP() << "needs the test accounts";
    accounts_ = std::make_unique<platform_test::TestAccounts>();
    ASSERT_TRUE(accounts_->ok());
    a_ = std::make_unique<e2e::Instance>(e2e::PeerName("QA"));
    b_ = std::make_unique<e2e::Instance>(e2e::PeerName("QB"));
    a_->Prepare();
    b_->Prepare();
    a_->WriteHosts(b_->name() + " instance " + b_->root() + "\n");
    b_->WriteHosts(a_->name() + " instance " + a_->root() + " service=0\n");
    b_->Use();
    e2e::MapEveryOwnerTo(accounts_->user_b);
    e2e::LetAccountRunJobs(accounts_->user_b, "Peer-review 3");
    b_->SetServerDword("debug", 0x40);
    ConfigureB();
    b_->Start();
    BatchQueueSettings work;
    work.name = "Work";
    ASSERT_EQ(BatchCreateQueue(work, nullptr), 0u);
    ASSERT_EQ(BatchOpenQueue("Work", nullptr), 0u);
    files_ = "/tmp/qpeer." + std::to_string(::getpid());
    ASSERT_EQ(e2e::RunCommand("rm -rf " + files_ + " && mkdir -m 755 " + files_), 0);
    script_ = files_ + "/job.cmd";
    script_text_ = "echo routed here\n";
    std::ofstream(script_) << script_text_;
    ASSERT_EQ(::chmod(script_.c_str(), 0644), 0);
  }

  // Server values of B set before it starts.
  virtual void ConfigureB() {}

  void TearDown() override {
    b_.reset();
    a_.reset();
    if (!files_.empty()) e2e::RunCommand("rm -rf " + files_);
    if (accounts_) e2e::RemoveHome(accounts_->user_b);
  }

  // Runs the transfer client in instance `in`, as account `uid` (none: the service account).
  Outcome Client(const e2e::Instance& in, std::vector<std::string> args,
                 std::optional<uid_t> uid = std::nullopt, std::optional<gid_t> gid = std::nullopt) {
    platform_test::ProgramOptions options;
    options.environment.push_back({"QARDEN_ROOT", in.root()});
    options.uid = uid;
    options.gid = gid;
    platform_test::RunningProgram program(std::string(e2e::kBinDir) + "/e2e_transfer_client", args,
                                          options);
    platform_test::ProgramResult result = program.Finish();
    EXPECT_EQ(result.status, 0) << result.err;
    Outcome outcome;
    std::string status;
    std::istringstream(result.out) >> status >> outcome.id;
    outcome.status = static_cast<DWORD>(std::strtoul(status.c_str(), nullptr, 16));
    return outcome;
  }
  Outcome AsAccountA(std::vector<std::string> args) {
    return Client(*a_, std::move(args), accounts_->uid_a, accounts_->gid_a);
  }

  std::string OwnerAt(const e2e::Instance& host, const std::string& user) const {
    return host.name() + "\\" + user;
  }

  // The job's value `name` in B's registry, or -1 when the job or the value is missing.
  long long JobDword(const std::string& id, const char* name) {
    b_->Use();
    HKEY key = nullptr;
    std::string path = std::string(kJobsKey) + "\\" + id;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return -1;
    DWORD value = 0, size = sizeof value, type = 0;
    LONG result =
        RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS ? static_cast<long long>(value) : -1;
  }

  bool ScriptArrivedFor(const std::string& id) {
    b_->Use();
    for (const auto& record : platform_test::ReadEvents())
      if (record.id == kEventScriptArrived && !record.strings.empty() && record.strings[0] == id)
        return true;
    return false;
  }

  std::unique_ptr<platform_test::TestAccounts> accounts_;
  std::unique_ptr<e2e::Instance> a_, b_;
  std::string files_, script_, script_text_;
};

TEST_F(PeerInstances, TheRoutingPeersScriptActivatesItsArrivingJob) {
  const std::string id = "7." + a_->name();
  Outcome routed =
      Client(*a_, {"route", "Work@" + b_->name(), id, OwnerAt(*a_, accounts_->user_b), script_});
  ASSERT_EQ(routed.status, 0u);
  EXPECT_TRUE(ScriptArrivedFor(id));
  EXPECT_EQ(JobDword(id, "Size"), static_cast<long long>(script_text_.size()));
  EXPECT_EQ(JobDword(id, "Origin"), 1);
}

TEST_F(PeerInstances, OnlyTheClientThatRoutedAJobSendsItsScript) {
  Outcome submitted =
      Client(*a_, {"submit", b_->name(), "1", OwnerAt(*a_, accounts_->user_b), script_, "Work"});
  ASSERT_EQ(submitted.status, 0u);
  ASSERT_FALSE(submitted.id.empty());
  const std::string& id = submitted.id;
  // B's own service account on B, and an ordinary account by way of A, are not the peer A.
  EXPECT_EQ(Client(*b_, {"script", "", id, script_}).status,
            static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(AsAccountA({"script", b_->name(), id, script_}).status,
            static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(ScriptArrivedFor(id));
  EXPECT_EQ(JobDword(id, "Size"), 0);
  // A job submitted on B itself never takes a script transfer.
  Outcome local = Client(*b_, {"submit", "", "0", OwnerAt(*b_, "SYSTEM"), script_, "Work"});
  ASSERT_EQ(local.status, 0u);
  EXPECT_EQ(Client(*b_, {"script", "", local.id, script_}).status, BATCH_ERR_INVALID_ARGUMENT);
  // The peer that routed it.
  EXPECT_EQ(Client(*a_, {"script", b_->name(), id, script_}).status, 0u);
  EXPECT_TRUE(ScriptArrivedFor(id));
  EXPECT_EQ(JobDword(id, "Size"), static_cast<long long>(script_text_.size()));
}

// A hand-over whose script never followed, and which the routing server could not take back,
// is made again by that server: it replaces the job still arriving here. Any other client, or a
// job that has received its script, still finds the id taken.
TEST_F(PeerInstances, AHandOverMadeAgainReplacesItsOwnJobThatNeverGotItsScript) {
  const std::string id = "31." + a_->name();
  auto hand_over = [&](e2e::Instance& from, const std::string& host) {
    return Client(from,
                  {"submit", host, "1", OwnerAt(*a_, accounts_->user_b), script_, "Work", id});
  };
  Outcome first = hand_over(*a_, b_->name());
  ASSERT_EQ(first.status, 0u);
  EXPECT_EQ(first.id, id);
  EXPECT_EQ(hand_over(*b_, "").status, BATCH_ERR_ALREADY_EXISTS) << "another routing client";
  EXPECT_EQ(Client(*b_, {"submit", "", "0", OwnerAt(*b_, "SYSTEM"), script_, "Work", id}).status,
            BATCH_ERR_ALREADY_EXISTS)
      << "a client of this computer";
  Outcome again = hand_over(*a_, b_->name());
  ASSERT_EQ(again.status, 0u);
  EXPECT_EQ(again.id, id);
  EXPECT_FALSE(ScriptArrivedFor(id));
  EXPECT_EQ(Client(*a_, {"script", b_->name(), id, script_}).status, 0u);
  EXPECT_EQ(JobDword(id, "Size"), static_cast<long long>(script_text_.size()));
  EXPECT_EQ(hand_over(*a_, b_->name()).status, BATCH_ERR_ALREADY_EXISTS) << "an arrived job";
}

TEST_F(PeerInstances, AHandOverWhoseScriptDoesNotAllArriveLeavesNoJobThere) {
  // A script that cannot be opened, and one that opens but cannot be read (this process's own
  // memory, unmapped at its start).
  struct Case {
    const char* what;
    std::string script;
    const char* id;
  } cases[] = {{"a missing script", files_ + "/missing.cmd", "21."},
               {"a script whose read fails", "/proc/self/mem", "22."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = c.id + a_->name();
    Outcome routed =
        Client(*a_, {"route", "Work@" + b_->name(), id, OwnerAt(*a_, accounts_->user_b), c.script});
    EXPECT_NE(routed.status, 0u);
    EXPECT_EQ(JobDword(id, "Origin"), -1) << "B kept the job";
    EXPECT_FALSE(ScriptArrivedFor(id));
  }
}

TEST_F(PeerInstances, AFileWhoseReadFailsOnTheWayIsNeverTakenForTheWhole) {
  // A process of the mapped account: its memory is a file that account may open on B and whose
  // read fails at the start (nothing is mapped there).
  platform_test::ProgramOptions options;
  options.uid = accounts_->uid_b;
  options.gid = accounts_->gid_b;
  platform_test::RunningProgram sleeper("/bin/sleep", {"600"}, options);
  const std::string memory = "/proc/" + std::to_string(sleeper.pid()) + "/mem";
  bool ready = false;
  for (int i = 0; i < 1200 && !ready; ++i) {
    struct stat st {};
    std::ifstream comm("/proc/" + std::to_string(sleeper.pid()) + "/comm");
    std::string name;
    std::getline(comm, name);
    ready = ::stat(memory.c_str(), &st) == 0 && st.st_uid == accounts_->uid_b && name == "sleep";
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ready);
  const std::string target = files_ + "/memory.copy";
  Outcome fetched = Client(*a_, {"request", "\\\\" + b_->name() + "\\" + memory, target,
                                 OwnerAt(*a_, accounts_->user_b)});
  EXPECT_EQ(fetched.status, static_cast<DWORD>(ERROR_UNEXP_NET_ERR));
  struct stat st {};
  EXPECT_NE(::stat(target.c_str(), &st), 0) << "a file that broke off was kept";
}

TEST_F(PeerInstances, AReturnThatTheServerCannotWriteWhollyFailsTheSender) {
  // A folder on B with room for 64 KiB, and a file of 100 KiB, which the sender has written into
  // the connection whole before B's write fails.
  const std::string small = files_ + "/small";
  ASSERT_EQ(e2e::RunCommand("mkdir -m 777 " + small), 0);
  if (e2e::RunCommand("mount -t tmpfs -o size=64k,mode=777 tmpfs " + small + " 2>/dev/null") != 0)
    GTEST_SKIP() << "needs to mount a small file system";
  struct Unmount {
    std::string at;
    ~Unmount() { e2e::RunCommand("umount " + at); }
  } unmount{small};
  const std::string local = files_ + "/big.out";
  std::ofstream(local) << std::string(100 * 1024, 'o');
  ASSERT_EQ(::chmod(local.c_str(), 0644), 0);
  Outcome returned = Client(*a_, {"return", "\\\\" + b_->name() + "\\" + small + "/big.out", local,
                                  OwnerAt(*a_, accounts_->user_b)});
  EXPECT_EQ(returned.status, static_cast<DWORD>(ERROR_UNEXP_NET_ERR));
  // B keeps no part of it.
  EXPECT_NE(::access((small + "/big.out").c_str(), F_OK), 0);
}

// B cuts a transfer whose stream stands still for a second.
class StalledTransfer : public PeerInstances {
 protected:
  void ConfigureB() override { b_->SetServerDword("transferidletimeout", 1000); }
};

TEST_F(StalledTransfer, AScriptCutOffByTheIdleLimitActivatesNothing) {
  Outcome submitted =
      Client(*a_, {"submit", b_->name(), "1", OwnerAt(*a_, accounts_->user_b), script_, "Work"});
  ASSERT_EQ(submitted.status, 0u);
  // The client sends half and waits; only the server's cut ends the exchange, which is no end of
  // the client's stream.
  EXPECT_EQ(Client(*a_, {"stall", b_->name(), submitted.id, script_}).status, 0u);
  EXPECT_FALSE(ScriptArrivedFor(submitted.id));
  EXPECT_EQ(JobDword(submitted.id, "Size"), 0);
  // The job still arrives: the whole script comes afterwards.
  EXPECT_EQ(Client(*a_, {"script", b_->name(), submitted.id, script_}).status, 0u);
  EXPECT_EQ(JobDword(submitted.id, "Size"), static_cast<long long>(script_text_.size()));
}

// B logs the files it is about to receive, so that a test knows a transfer is streaming.
class TransferDuringStop : public PeerInstances {
 protected:
  void ConfigureB() override { b_->SetServerDword("debug", 0x240); }
};

TEST_F(TransferDuringStop, AStopClosesATransferInFlightAndActivatesNothing) {
  Outcome submitted =
      Client(*a_, {"submit", b_->name(), "1", OwnerAt(*a_, accounts_->user_b), script_, "Work"});
  ASSERT_EQ(submitted.status, 0u);
  platform_test::ProgramOptions options;
  options.environment.push_back({"QARDEN_ROOT", a_->root()});
  platform_test::RunningProgram stalled(std::string(e2e::kBinDir) + "/e2e_transfer_client",
                                        {"stall", b_->name(), submitted.id, script_}, options);
  bool streaming = false;
  for (int i = 0; i < 1200 && !streaming; ++i) {
    b_->Use();
    for (const auto& record : platform_test::ReadEvents())
      if (record.id == kEventFileToReceive) streaming = true;
    if (!streaming) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(streaming);
  // The stop ends while the client still holds its transfer open.
  b_->Stop();
  platform_test::ProgramResult result = stalled.Finish();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(ScriptArrivedFor(submitted.id));
  EXPECT_EQ(JobDword(submitted.id, "Size"), 0);
}

TEST_F(PeerInstances, RoutedSubmissionsAreTakenFromPeerServersOnly) {
  struct Case {
    const char* who;
    bool peer;
    DWORD status;
  } cases[] = {{"an ordinary account of A", false, BATCH_ERR_BAD_USER},
               {"the service account of A", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    std::vector<std::string> args = {"submit", b_->name(), "1", OwnerAt(*a_, accounts_->user_a),
                                     script_,  "Work"};
    Outcome outcome = c.peer ? Client(*a_, args) : AsAccountA(args);
    EXPECT_EQ(outcome.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(JobDword(outcome.id, "Origin"), 1);
    }
  }
}

TEST_F(PeerInstances, APathTransferIsRefusedForAnyOwnerButTheClientsOwnIdentity) {
  const std::string source = "\\\\" + b_->name() + "\\" + script_;
  const std::string target = files_ + "/fetched";
  ASSERT_EQ(e2e::RunCommand("chmod 777 " + files_), 0);
  // Account A reaches B from this machine, so B knows it as its own local account.
  for (const std::string& owner : {OwnerAt(*a_, accounts_->user_b), OwnerAt(*b_, accounts_->user_b),
                                   OwnerAt(*a_, accounts_->user_a)}) {
    SCOPED_TRACE(owner);
    EXPECT_EQ(AsAccountA({"request", source, target, owner}).status,
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(AsAccountA({"return", source, script_, owner}).status,
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  struct stat st {};
  EXPECT_NE(::stat(target.c_str(), &st), 0);
  // The client's own identity passes the check and the file comes as its mapped account.
  Outcome own = AsAccountA({"request", source, target, OwnerAt(*b_, accounts_->user_a)});
  EXPECT_EQ(own.status, 0u);
  EXPECT_EQ(::stat(target.c_str(), &st), 0);
}

TEST_F(PeerInstances, APeerServerFetchesAFileAsTheMappedOwner) {
  const std::string source = "\\\\" + b_->name() + "\\" + script_;
  const std::string target = files_ + "/fetched";
  Outcome fetched = Client(*a_, {"request", source, target, OwnerAt(*a_, accounts_->user_a)});
  EXPECT_NE(fetched.status, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_EQ(fetched.status, 0u);
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, script_text_);
}

}  // namespace
