// The queue set: names compared ignoring case, the checks of CreateQueue, deletion with the
// default queue, and loading at start-up, where a damaged key is reported and deleted and no
// stored key (nested, or with a long name) stops the loading.
#include "queue/queue_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qclient/protocol.h"
#include "queue_test_support.h"

namespace {

using queue_test::ServerFixture;

class QueueSetTest : public ServerFixture {
 protected:
  // Keeps the order of the snapshot, which lists the queue created last first.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& queue : QueueSnapshot()) names.push_back(queue->name());
    return names;
  }
  std::vector<host_test::EventRecord> EventsWithId(DWORD id) {
    std::vector<host_test::EventRecord> found;
    for (const auto& record : host_test::ReadEvents())
      if (record.id == id) found.push_back(record);
    return found;
  }
};

TEST_F(QueueSetTest, FindsQueuesIgnoringCase) {
  ASSERT_NE(CreateQueue("BigQueue", QueueTypeBatch), nullptr);
  auto found = FindQueue("bigqueue");
  ASSERT_NE(found, nullptr);
  // The queue keeps the spelling it was created with, whatever spelling was used to find it.
  EXPECT_EQ(found->name(), "BigQueue");
  EXPECT_EQ(FindQueue("small"), nullptr);
  EXPECT_EQ(GetLastError(), BATCH_ERR_NO_SUCH_QUEUE);
  EXPECT_EQ(FindQueue(nullptr), nullptr);
}

TEST_F(QueueSetTest, CreateQueueRefusesBadNamesTypesAndNamesInUse) {
  ASSERT_NE(CreateQueue("Taken", QueueTypeBatch), nullptr);
  // CreateQueue has to look at the registry as well as at the set: "leftover" is refused below
  // although no loaded queue has that name.
  HKEY left = OpenQueueKey("Leftover");  // a key no queue of the set holds
  RegCloseKey(left);
  struct Case {
    std::string name;
    DWORD type;
    DWORD error;
  };
  // Each row has a single reason to be refused, so the error identifies the check that caught it.
  // "TAKEN" asks for the other valid type, which shows that a name is in use regardless of type.
  const Case cases[] = {
      {"", 1, BATCH_ERR_BAD_NAME},
      {"a@b", 1, BATCH_ERR_BAD_NAME},
      {"a\\b", 1, BATCH_ERR_BAD_NAME},
      {std::string(kMaxQueueNameLength + 1, 'q'), 1, BATCH_ERR_BAD_NAME},
      {"Fine", 3, BATCH_ERR_BAD_QUEUE_TYPE},
      {"Fine", 0, BATCH_ERR_BAD_QUEUE_TYPE},
      {"TAKEN", 2, BATCH_ERR_ALREADY_EXISTS},
      {"leftover", 1, BATCH_ERR_ALREADY_EXISTS},
  };
  for (const Case& c : cases) {
    // The name is cut to 20 characters because one row carries a name longer than the permitted
    // maximum.
    SCOPED_TRACE(c.name.substr(0, 20) + " type " + std::to_string(c.type));
    EXPECT_EQ(CreateQueue(c.name.c_str(), c.type), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(CreateQueue(nullptr, 1), nullptr);
  EXPECT_EQ(GetLastError(), BATCH_ERR_BAD_NAME);
  // None of the refused calls left a queue behind in the set.
  EXPECT_EQ(Names(), (std::vector<std::string>{"Taken"}));
  // One character fewer than the refused row: a name of exactly the maximum length is accepted.
  EXPECT_NE(CreateQueue(std::string(kMaxQueueNameLength, 'q').c_str(), 2), nullptr);
}

TEST_F(QueueSetTest, DeletingTheDefaultQueueClearsTheDefault) {
  ASSERT_NE(CreateQueue("Main", QueueTypeBatch), nullptr);
  ASSERT_NE(CreateQueue("Other", QueueTypeBatch), nullptr);
  EXPECT_EQ(Names(), (std::vector<std::string>{"Other", "Main"}));
  ASSERT_TRUE(SetDefaultQueue("MAIN"));
  EXPECT_FALSE(SetDefaultQueue("Nowhere"));
  EXPECT_EQ(GetLastError(), BATCH_ERR_NO_SUCH_QUEUE);
  EXPECT_FALSE(SetDefaultQueue(nullptr));
  EXPECT_EQ(GetLastError(), BATCH_ERR_BAD_NAME);
  // The default is kept as the caller spelled it, not as the queue is named. Deleting "main" must
  // therefore compare ignoring case to notice that it is the default. The two failed calls left it
  // unchanged.
  EXPECT_EQ(server_.default_queue(), "MAIN");

  // This shared pointer keeps the object alive past DeleteQueue, which the last check of the test
  // relies on.
  auto main = FindQueue("Main");
  main->OpenQueue();
  EXPECT_FALSE(DeleteQueue("main"));
  EXPECT_EQ(GetLastError(), BATCH_ERR_QUEUE_ACTIVE);
  main->CloseQueue();
  EXPECT_TRUE(DeleteQueue("main"));
  EXPECT_EQ(server_.default_queue(), "");
  std::string stored;
  bool present = false;
  // The cleared default must reach the server's key too, or the deleted name would still be stored
  // there.
  ASSERT_TRUE(regval::ReadString(server_.server_key, "defaultqueue", &stored, &present));
  EXPECT_EQ(stored, "");
  EXPECT_FALSE(queue_test::KeyExists(std::string(queue_test::kQueuesPath) + "\\Main"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"Other"}));
  EXPECT_FALSE(DeleteQueue("main"));
  EXPECT_EQ(GetLastError(), BATCH_ERR_NO_SUCH_QUEUE);
  EXPECT_FALSE(DeleteQueue(nullptr));
  EXPECT_EQ(GetLastError(), BATCH_ERR_INVALID_ARGUMENT);
  // The holder of a deleted queue still has a whole object.
  EXPECT_EQ(main->name(), "Main");
}

TEST_F(QueueSetTest, LoadingDeletesADamagedKeyAndLoadsTheRest) {
  const std::string long_name(200, 'L');
  for (const std::string& name :
       {std::string("Alpha"), std::string("Broken"), std::string("Charlie"), long_name}) {
    HKEY key = OpenQueueKey(name);
    // "Broken" gets no qtype, which is what makes a key damaged; the others need nothing more, as
    // the remaining values have defaults.
    if (name != "Broken") regval::WriteDword(key, "qtype", 1);
    RegCloseKey(key);
  }
  // A nested key (a name with a backslash) whose outer key is damaged and cannot be deleted.
  HKEY nested = OpenQueueKey("Nest\\Inner");
  RegCloseKey(nested);
  // Replaces the set with an empty one, as at start-up, so that the names found below can only
  // come from the stored keys.
  server_.queue_set = std::make_shared<QueueSet>();
  ASSERT_TRUE(LoadQueues());
  std::vector<std::string> names = Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Charlie", long_name}));
  EXPECT_FALSE(queue_test::KeyExists(std::string(queue_test::kQueuesPath) + "\\Broken"));
  auto reported = EventsWithId(kEventQueueNotLoaded);
  // One event for "Broken", which is deleted, and one for "Nest", whose subkey prevents the
  // deletion. A key that cannot be deleted does not end the loading.
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(reported[0].strings.at(0), "Broken");
  EXPECT_EQ(reported[1].strings.at(0), "Nest");
}

TEST_F(QueueSetTest, AQueueThatFailsForAnotherReasonStopsTheLoadingAndIsKept) {
  HKEY key = OpenQueueKey("Guarded");
  // The type is valid, so the key is not damaged; the load fails on the security descriptor
  // instead.
  regval::WriteDword(key, "qtype", 1);
  const BYTE garbage[] = {1, 2, 3, 4, 5, 6, 7, 8};
  RegSetValueExA(key, "pSD", 0, REG_BINARY, garbage, sizeof garbage);
  RegCloseKey(key);
  server_.queue_set = std::make_shared<QueueSet>();
  EXPECT_FALSE(LoadQueues());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
  // Unlike a damaged key, this one survives its failed load, although the failure is reported with
  // the same event.
  EXPECT_TRUE(queue_test::KeyExists(std::string(queue_test::kQueuesPath) + "\\Guarded"));
  EXPECT_EQ(EventsWithId(kEventQueueNotLoaded).size(), 1u);
}

}  // namespace
