// The start-up and shutdown in this process, without the service control manager: StartServer in a
// temporary instance root, the state it leaves (server fields, the Server key, the pipe, the wait
// list), the main loop until a shutdown, and the state the shutdown leaves.
#include "host/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "exec/logon_record.h"
#include "host/main_loop_control.h"
#include "host_test_support.h"
#include "job/job_hooks.h"
#include "platform/file.h"
#include "platform/pipe.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "qclient/client.h"
#include "qclient/protocol.h"
#include "request/listener.h"
#include "sched/filetime_math.h"

namespace {

using host_test::EventRecord;
using host_test::ReadEvents;

constexpr char kServerKey[] = "SOFTWARE\\Corvath\\Batch Service\\Server";

// What a test stores in the Server key before the start-up, and what the server then holds.
struct Stored {
  const char* what;
  bool filled;  // false: an empty key
  DWORD seqno, debug;
  const char* default_queue;
  const char* account_file;
};

void PrintTo(const Stored& stored, std::ostream* out) { *out << stored.what; }

// The events of a record list other than the restore-privilege warning, which depends on the
// account that runs the tests.
std::vector<DWORD> EventIds(const std::vector<EventRecord>& records) {
  std::vector<DWORD> ids;
  for (const EventRecord& record : records)
    if (record.id != kEventRestorePrivilegeNotEnabled) ids.push_back(record.id);
  return ids;
}

class StartUp : public host_test::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // StartServer opens the event source itself; the fixture's would be replaced without a close.
    CloseEventSource();
    // The instance's system directory with its spool folder, as scripts/new-instance makes it.
    std::filesystem::create_directories(instance_.root() + "/windows/system32/spool");
    SetShutdownRoutine(ShutdownServer);
  }

  void TearDown() override {
    // A test that stopped half-way leaves no listener behind to outlive the server.
    if (server_.listener_thread) {
      server_.set_state(ServerStopping);
      ShutdownServer(0);
    }
    HostFixture::TearDown();
  }

  HKEY OpenServerKey() {
    HKEY key = nullptr;
    DWORD disposition = 0;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServerKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    return key;
  }

  void Store(const Stored& stored) {
    HKEY key = OpenServerKey();
    if (stored.filled) {
      RegSetValueExA(key, "seqno", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&stored.seqno),
                     sizeof stored.seqno);
      RegSetValueExA(key, "debug", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&stored.debug),
                     sizeof stored.debug);
      for (auto [name, text] : {std::pair{"defaultqueue", stored.default_queue},
                                std::pair{"accountfile", stored.account_file}})
        RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                       static_cast<DWORD>(std::string(text).size() + 1));
    }
    RegCloseKey(key);
  }

  // The value `name` of the Server key as stored, with its type.
  std::vector<BYTE> Value(const char* name, DWORD* type) {
    HKEY key = OpenServerKey();
    DWORD size = 0;
    std::vector<BYTE> data;
    if (RegQueryValueExA(key, name, nullptr, type, nullptr, &size) == ERROR_SUCCESS) {
      data.resize(size);
      if (RegQueryValueExA(key, name, nullptr, type, data.data(), &size) != ERROR_SUCCESS)
        data.clear();
    }
    RegCloseKey(key);
    return data;
  }

  // Runs the main loop on a thread of its own until `server` is running, runs `while_running`,
  // asks for a shutdown due at once and waits until the loop has ended.
  void RunUntilShutdown(BatchServer& server, const std::function<void()>& while_running = {}) {
    std::thread loop(RunMainLoop);
    // Generous bound: the loop marks the server running before its first round.
    for (int i = 0; i < 2000 && server.state() != ServerRunning; ++i) Sleep(10);
    EXPECT_EQ(server.state(), static_cast<DWORD>(ServerRunning));
    // A listener that has ended would leave the client waiting for an answer that never comes.
    bool listening =
        server.listener_thread && WaitForSingleObject(server.listener_thread, 0) == WAIT_TIMEOUT;
    EXPECT_TRUE(listening) << "the listener thread has ended";
    if (while_running && listening) while_running();
    ScheduleShutdown(sched::Now());
    loop.join();
  }
};

// One echo request through the client library; the status, with the number checked on 0.
DWORD Echo(DWORD number) {
  MessageBody request, reply;
  InitBody(&request);
  InitBody(&reply);
  AddNumber(number, &request);
  DWORD status = qclient::CallBatchServer(nullptr, REQUEST_ECHO, 1, request, &reply);
  if (status == 0) {
    EXPECT_EQ(reply.numberCount, 1u);
    if (reply.numberCount == 1) EXPECT_EQ(reply.numbers[0], number);
  }
  FreeBody(&reply);
  FreeBody(&request);
  return status;
}

class StartUpWithStoredKey : public StartUp, public testing::WithParamInterface<Stored> {};

TEST_P(StartUpWithStoredKey, TheServerIsReadyAndShutdownTakesItDown) {
  const Stored& stored = GetParam();
  Store(stored);
  ASSERT_TRUE(StartServer());

  // The start-up leaves the server starting (the loop makes it running), with its configuration
  // read from the Server key or the defaults written there.
  EXPECT_EQ(server_.state(), static_cast<DWORD>(ServerStarting));
  EXPECT_EQ(server_.seqno, stored.seqno);
  EXPECT_EQ(server_.debug(), stored.debug);
  EXPECT_EQ(server_.default_queue(), stored.default_queue);
  EXPECT_EQ(server_.account_file(), stored.account_file);
  struct Expected {
    const char* name;
    DWORD type;
    std::vector<BYTE> data;
  } values[] = {
      {"seqno", REG_DWORD, {BYTE(stored.seqno), BYTE(stored.seqno >> 8), 0, 0}},
      {"debug", REG_DWORD, {BYTE(stored.debug), BYTE(stored.debug >> 8), 0, 0}},
      {"defaultqueue", REG_SZ, {}},
      {"accountfile", REG_SZ, {}},
  };
  for (auto [value, text] :
       {std::pair{&values[2], stored.default_queue}, std::pair{&values[3], stored.account_file}})
    value->data.assign(text, text + std::string(text).size() + 1);
  for (const Expected& value : values) {
    SCOPED_TRACE(value.name);
    DWORD type = 0;
    EXPECT_EQ(Value(value.name, &type), value.data);
    EXPECT_EQ(type, value.type);
  }
  DWORD type = 0;
  EXPECT_FALSE(Value("pSD", &type).empty());  // the default descriptor, written
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  ASSERT_NE(server_.security_descriptor, nullptr);
  EXPECT_EQ(server_.secured.descriptor, &server_.security_descriptor);
  EXPECT_EQ(server_.secured.lock, &server_.config_lock);
  EXPECT_NE(server_.server_key, nullptr);
  EXPECT_TRUE(server_.locks_initialised);

  // The spool root under the system directory exists.
  const std::string& spool = server_.spool_root();
  EXPECT_TRUE(spool.ends_with("\\spool\\batch")) << spool;
  DWORD attributes = GetFileAttributesA(spool.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);

  // The pipe listens, and the wait list holds its two fixed entries in their places.
  EXPECT_TRUE(WaitNamedPipeA(qclient::kBatchPipeName, 0));
  EXPECT_NE(server_.pipe_instance, nullptr);
  EXPECT_NE(server_.listener_thread, nullptr);
  sched::WaitList& waits = server_.scheduler.waits();
  ASSERT_EQ(waits.count(), 2u);
  EXPECT_EQ(waits.handles()[0], server_.scheduler.timers().head_changed_event());
  EXPECT_EQ(waits.handles()[1], server_.client_connected_event);
  EXPECT_EQ(waits.action(1)->routine, &OpenNextPipeInstance);
  for (DWORD i = 0; i < 2; ++i) {
    EXPECT_FALSE(waits.action(i)->on_new_thread) << i;
    EXPECT_FALSE(waits.action(i)->remove_after_run) << i;
  }
  // Nothing to say at start-up; the running event is the loop's.
  EXPECT_EQ(EventIds(ReadEvents()), std::vector<DWORD>{});
  // Step 5: the LSA connection, which the logons use; the jobs reach TerminateJob.
  EXPECT_NE(server_.lsa_connection, 0u);
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(exec::ServiceLsaConnection()), server_.lsa_connection);
  EXPECT_FALSE(job::TerminateJob("1.NOSUCHHOST", 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(BATCH_ERR_NO_SUCH_JOB));

  // The main loop hands connected clients on: two requests in turn are served.
  RunUntilShutdown(server_, [] {
    EXPECT_EQ(Echo(7), 0u);
    EXPECT_EQ(Echo(8), 0u);
  });

  EXPECT_EQ(server_.state(), static_cast<DWORD>(ServerStopped));
  EXPECT_EQ(server_.lsa_connection, 0u);
  EXPECT_EQ(exec::ServiceLsaConnection(), nullptr);
  EXPECT_EQ(server_.server_key, nullptr);
  EXPECT_EQ(server_.pipe_instance, nullptr);
  EXPECT_EQ(server_.listener_thread, nullptr);
  EXPECT_EQ(server_.client_connected_event, nullptr);
  EXPECT_EQ(server_.instance_ready_event, nullptr);
  EXPECT_FALSE(server_.locks_initialised);
  EXPECT_EQ(waits.count(), 0u);
  EXPECT_FALSE(WaitNamedPipeA(qclient::kBatchPipeName, 0));
  // The event source is closed last: nothing more is written.
  EXPECT_FALSE(
      ReportEventText(0, EVENTLOG_INFORMATION_TYPE, kEventNotice, nullptr, 0, {}, nullptr));
  std::vector<DWORD> expected;
  if (stored.debug & kDebugStartStop) expected = {kEventServerRunning, kEventShutdownBegins};
  EXPECT_EQ(EventIds(ReadEvents()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    ServerKey, StartUpWithStoredKey,
    testing::Values(Stored{"an empty key gets the defaults", false, 0, 0, "", ""},
                    Stored{"stored values are read", true, 41, kDebugStartStop | kDebugHousekeeping,
                           "Night", "/var/log/batch.acct"}),
    [](const testing::TestParamInfo<Stored>& info) {
      return info.param.filled ? std::string("Stored") : std::string("Empty");
    });

TEST_F(StartUp, ASecondServerBesideARunningOneRefusesToStart) {
  ASSERT_TRUE(StartServer());
  {
    BatchServer second;
    SetTheServer(&second);
    // The second start-up opens an event source of its own.
    CloseEventSource();
    EXPECT_FALSE(StartServer());
    EXPECT_EQ(second.state(), static_cast<DWORD>(ServerStarting));
    EXPECT_EQ(second.server_key, nullptr);
    EXPECT_EQ(second.pipe_instance, nullptr);
    SetTheServer(&server_);
  }
  std::vector<EventRecord> events = ReadEvents();
  EXPECT_EQ(EventIds(events), std::vector<DWORD>{kEventAnotherServerRunning});
  for (const EventRecord& record : events)
    if (record.id == kEventAnotherServerRunning) EXPECT_EQ(record.type, EVENTLOG_WARNING_TYPE);
  // The first one still serves and goes down as usual.
  EXPECT_TRUE(WaitNamedPipeA(qclient::kBatchPipeName, 0));
  RunUntilShutdown(server_, [] { EXPECT_EQ(Echo(1), 0u); });
  EXPECT_EQ(server_.state(), static_cast<DWORD>(ServerStopped));
}

TEST_F(StartUp, AServerStartsAgainInTheSameProcessAfterAShutdown) {
  ASSERT_TRUE(StartServer());
  RunUntilShutdown(server_, [] { EXPECT_EQ(Echo(1), 0u); });
  ASSERT_EQ(server_.state(), static_cast<DWORD>(ServerStopped));
  // What the first shutdown ended (the listener, the hand-over to connection threads) serves the
  // next server again.
  BatchServer again;
  SetTheServer(&again);
  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(WaitNamedPipeA(qclient::kBatchPipeName, 0));
  RunUntilShutdown(again, [] { EXPECT_EQ(Echo(2), 0u); });
  EXPECT_EQ(again.state(), static_cast<DWORD>(ServerStopped));
  SetTheServer(&server_);
}

}  // namespace
