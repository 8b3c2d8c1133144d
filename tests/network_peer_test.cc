// Remote pipes over TCP between two network namespaces of this machine, each a host with its own
// credential daemon (one cluster key): the service of host B listens on TCP; clients of host A
// reach it through A's host table. Both ends prove who they are; a peer server's routed submission
// is taken, an ordinary account's is not, and a credential made with another key, or bound to
// another connection, is refused. Skips where namespaces or the credential daemon cannot be had.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "job_owners.h"
#include "platform/account.h"
#include "platform/error.h"
#include "platform/instance.h"
#include "platform/registry.h"
#include "qclient/admin_calls.h"
#include "qclient/admin_records.h"
#include "qclient/protocol.h"
#include "testing/run_program.h"
#include "testing/test_accounts.h"
#include "two_instances.h"

namespace {

constexpr char kAnyOwnerKey[] = "Software\\Corvath\\Batch Service\\Mapping\\From\\*\\*";
constexpr int kPort = 4141;

std::string Pid() { return std::to_string(::getpid()); }

class NetworkPeers : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need the superuser";
    if (e2e::RunCommand("command -v munged >/dev/null && command -v ip >/dev/null") != 0)
      GTEST_SKIP() << "needs munged and ip (scripts/setup installs them)";
    if (!platform_test::TestAccounts::CanCreate()) GTEST_SKIP() << "needs the test accounts";
    ns_a_ = "qna" + Pid();
    ns_b_ = "qnb" + Pid();
    const std::string net = "10.199." + std::to_string(::getpid() % 250 + 1) + ".";
    addr_a_ = net + "1";
    addr_b_ = net + "2";
    const std::string va = "qva" + Pid(), vb = "qvb" + Pid();
    if (e2e::RunCommand("ip netns add " + ns_a_ + " 2>/dev/null") != 0)
      GTEST_SKIP() << "network namespaces cannot be made here (ip netns add failed)";
    made_a_ = true;
    ASSERT_EQ(e2e::RunCommand("ip netns add " + ns_b_), 0);
    made_b_ = true;
    ASSERT_EQ(e2e::RunCommand("ip link add " + va + " type veth peer name " + vb +
                              " && ip link set " + va + " netns " + ns_a_ + " && ip link set " +
                              vb + " netns " + ns_b_ + " && ip -n " + ns_a_ + " addr add " +
                              addr_a_ + "/24 dev " + va + " && ip -n " + ns_b_ + " addr add " +
                              addr_b_ + "/24 dev " + vb + " && ip -n " + ns_a_ + " link set " + va +
                              " up && ip -n " + ns_b_ + " link set " + vb + " up && ip -n " +
                              ns_a_ + " link set lo up && ip -n " + ns_b_ + " link set lo up"),
              0);

    // One cluster key for both hosts' daemons, and a daemon on A with a key of its own.
    munge_ = "/tmp/qmunge." + Pid();
    ASSERT_EQ(e2e::RunCommand("rm -rf " + munge_ + " && mkdir -m 755 " + munge_ +
                              " && head -c 1024 /dev/urandom >" + munge_ + "/cluster.key" +
                              " && head -c 1024 /dev/urandom >" + munge_ + "/other.key" +
                              " && chmod 600 " + munge_ + "/*.key"),
              0);
    StartMunged(ns_a_, "a", "cluster.key", addr_a_);
    StartMunged(ns_b_, "b", "cluster.key", addr_b_);
    StartMunged(ns_a_, "w", "other.key", addr_a_);

    accounts_ = std::make_unique<platform_test::TestAccounts>();
    ASSERT_TRUE(accounts_->ok());
    a_ = std::make_unique<e2e::Instance>(e2e::PeerName("QA"));
    b_ = std::make_unique<e2e::Instance>(e2e::PeerName("QB"));
    a_->Prepare();
    b_->Prepare();
    HostsOfA("a.sock");
    b_->WriteHosts("munge-socket = " + munge_ + "/b.sock\n" + a_->name() + " tcp " + addr_a_ +
                   " service=0\n");
    b_->Use();
    ASSERT_TRUE(platform::WriteSetting("pipeport", std::to_string(kPort)));
    ASSERT_TRUE(platform::WriteSetting("pipeaddress", addr_b_));
    MapEveryOwnerTo(accounts_->user_b);
    ConfigureB();
    b_->Start(ns_b_);
    BatchQueueSettings work;
    work.name = "Work";
    ASSERT_EQ(BatchCreateQueue(work, nullptr), 0u);
    ASSERT_EQ(BatchOpenQueue("Work", nullptr), 0u);
    script_ = munge_ + "/job.cmd";
    std::ofstream(script_) << "echo over the network\n";
    ASSERT_EQ(::chmod(script_.c_str(), 0644), 0);
  }

  // Settings of B before it starts.
  virtual void ConfigureB() {}

  void TearDown() override {
    b_.reset();
    a_.reset();
    if (accounts_) e2e::RemoveHome(accounts_->user_b);
    for (const char* daemon : {"a", "b", "w"})
      e2e::RunCommand("munged -s -S " + munge_ + "/" + daemon + ".sock >/dev/null 2>&1");
    if (!munge_.empty()) e2e::RunCommand("rm -rf " + munge_);
    if (made_a_) e2e::RunCommand("ip netns del " + ns_a_);
    if (made_b_) e2e::RunCommand("ip netns del " + ns_b_);
  }

  void StartMunged(const std::string& ns, const std::string& name, const std::string& key,
                   const std::string& origin) {
    const std::string base = munge_ + "/" + name;
    ASSERT_EQ(e2e::RunCommand("ip netns exec " + ns + " munged -f -S " + base + ".sock" +
                              " --key-file=" + munge_ + "/" + key + " --log-file=" + base +
                              ".log --pid-file=" + base + ".pid --seed-file=" + base +
                              ".seed --origin=" + origin),
              0);
  }

  // A's host table, with the credential daemon `daemon` of host A.
  void HostsOfA(const std::string& daemon) {
    a_->WriteHosts("munge-socket = " + munge_ + "/" + daemon + "\n" + b_->name() + " tcp " +
                   addr_b_ + ":" + std::to_string(kPort) + " service=0\n");
  }

  void MapEveryOwnerTo(const std::string& account) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    char domain[256];
    DWORD sid_size = sizeof sid, domain_size = sizeof domain;
    SID_NAME_USE use;
    ASSERT_TRUE(
        LookupAccountNameA(nullptr, account.c_str(), sid, &sid_size, domain, &domain_size, &use));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kAnyOwnerKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, "Account", 0, REG_BINARY, sid, GetLengthSid(sid)), ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // Runs the transfer client on host A, as the service account or as account A.
  DWORD OnA(const std::vector<std::string>& args, bool as_account_a = false,
            std::string* id = nullptr) {
    std::vector<std::string> words = {"netns", "exec", ns_a_};
    if (as_account_a) {
      for (std::string w :
           {std::string("setpriv"), "--reuid=" + std::to_string(accounts_->uid_a),
            "--regid=" + std::to_string(accounts_->gid_a), std::string("--clear-groups")})
        words.push_back(w);
    }
    words.push_back(std::string(e2e::kBinDir) + "/e2e_transfer_client");
    words.insert(words.end(), args.begin(), args.end());
    platform_test::ProgramOptions options;
    options.environment.push_back({"QARDEN_ROOT", a_->root()});
    platform_test::RunningProgram program("/usr/sbin/ip", words, options);
    platform_test::ProgramResult result = program.Finish();
    EXPECT_EQ(result.status, 0) << result.err;
    std::string status, job;
    std::istringstream(result.out) >> status >> job;
    if (id) *id = job;
    return static_cast<DWORD>(std::strtoul(status.c_str(), nullptr, 16));
  }

  std::string OwnerOnA(const std::string& user) const { return a_->name() + "\\" + user; }

  std::string ns_a_, ns_b_, addr_a_, addr_b_, munge_, script_;
  bool made_a_ = false, made_b_ = false;
  std::unique_ptr<platform_test::TestAccounts> accounts_;
  std::unique_ptr<e2e::Instance> a_, b_;
};

TEST_F(NetworkPeers, BothEndsProveWhoTheyAreOverTcp) {
  // The network path: an ordinary account of A reaches B's service.
  EXPECT_EQ(OnA({"echo", b_->name()}, true), 0u);
  // A peer server's routed submission is taken; an ordinary account's is not, whatever it says.
  std::string id;
  EXPECT_EQ(
      OnA({"submit", b_->name(), "1", OwnerOnA(accounts_->user_b), script_, "Work"}, false, &id),
      0u);
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(OnA({"submit", b_->name(), "1", OwnerOnA(accounts_->user_a), script_, "Work"}, true),
            BATCH_ERR_BAD_USER);
  // A path transfer for another account than the proven one.
  EXPECT_EQ(OnA({"request", "\\\\" + b_->name() + "\\" + script_, munge_ + "/got",
                 OwnerOnA(accounts_->user_b)},
                true),
            static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Its own proven identity, an account of host A, passes and goes on to the mapping (which has
  // no stored password for it).
  EXPECT_EQ(OnA({"request", "\\\\" + b_->name() + "\\" + script_, munge_ + "/got",
                 OwnerOnA(accounts_->user_a)},
                true),
            BATCH_ERR_BAD_USER);
  // The routing peer's script over TCP.
  EXPECT_EQ(OnA({"script", b_->name(), id, script_}), 0u);
}

TEST_F(NetworkPeers, AFileWhoseReadFailsOnTheWayIsAFailureOverTcpToo) {
  // The mapped account runs jobs on B; one of its processes' memory is a file it may open there
  // and whose read fails at once. B's copy then resets the connection.
  b_->Use();
  e2e::LetAccountRunJobs(accounts_->user_b, "Reset-on-the-way 9");
  platform_test::ProgramOptions options;
  options.uid = accounts_->uid_b;
  options.gid = accounts_->gid_b;
  platform_test::RunningProgram sleeper("/bin/sleep", {"600"}, options);
  const std::string proc = "/proc/" + std::to_string(sleeper.pid());
  bool ready = false;
  for (int i = 0; i < 1200 && !ready; ++i) {
    struct stat st {};
    std::ifstream comm(proc + "/comm");
    std::string name;
    std::getline(comm, name);
    ready = ::stat((proc + "/mem").c_str(), &st) == 0 && st.st_uid == accounts_->uid_b &&
            name == "sleep";
    if (!ready) ::usleep(50000);
  }
  ASSERT_TRUE(ready);
  const std::string target = munge_ + "/memory.copy";
  EXPECT_EQ(OnA({"request", "\\\\" + b_->name() + "\\" + proc + "/mem", target,
                 OwnerOnA(accounts_->user_b)}),
            static_cast<DWORD>(ERROR_UNEXP_NET_ERR));
  struct stat st {};
  EXPECT_NE(::stat(target.c_str(), &st), 0) << "a file that broke off was kept";
}

// B cuts a transfer whose stream stands still for a second.
class StalledNetworkTransfer : public NetworkPeers {
 protected:
  void ConfigureB() override { b_->SetServerDword("transferidletimeout", 1000); }
};

TEST_F(StalledNetworkTransfer, AFetchCutByTheIdleLimitIsAFailureForTheClientAndKeepsNothing) {
  // A FIFO that gives part of a file and then nothing: B's copy stands still reading it (not
  // waiting on the connection) when the idle limit cuts the stream.
  b_->Use();
  e2e::LetAccountRunJobs(accounts_->user_b, "Cut-on-the-way 7");
  const std::string fifo = munge_ + "/slow.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
  int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string part(100, 'p');
  ASSERT_EQ(::write(writer, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  const std::string target = munge_ + "/slow.copy";
  DWORD fetched =
      OnA({"request", "\\\\" + b_->name() + "\\" + fifo, target, OwnerOnA(accounts_->user_b)});
  ::close(writer);  // B's copy ends its read
  EXPECT_EQ(fetched, static_cast<DWORD>(ERROR_UNEXP_NET_ERR));
  struct stat st {};
  EXPECT_NE(::stat(target.c_str(), &st), 0) << "a part was kept for the whole";
}

TEST_F(NetworkPeers, ForgedOrForeignCredentialsAreRefused) {
  const std::string port = std::to_string(kPort);
  // The handshake made by hand with the cluster's daemon passes, so what follows fails only by
  // the credential.
  EXPECT_EQ(OnA({"forge", addr_b_, port, munge_ + "/a.sock", "bound"}), 0u);
  struct Case {
    const char* what;
    std::string daemon;
    const char* kind;
  } cases[] = {
      {"a credential of another cluster key", munge_ + "/w.sock", "bound"},
      {"a credential bound to another connection", munge_ + "/a.sock", "stale"},
      {"bytes that are no credential", munge_ + "/a.sock", "garbage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(OnA({"forge", addr_b_, port, c.daemon, c.kind}),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  // A client whose daemon has another key does not take the server's credential either.
  HostsOfA("w.sock");
  EXPECT_EQ(OnA({"echo", b_->name()}, true), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // A host B's table does not name is refused, however good its credential.
  HostsOfA("a.sock");
  EXPECT_EQ(OnA({"echo", b_->name()}, true), 0u);
  b_->WriteHosts("munge-socket = " + munge_ + "/b.sock\n");
  EXPECT_EQ(OnA({"echo", b_->name()}, true), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
