// The shared handler steps (section figures, levels) and the sized replies of the queue and
// server information requests: the records' layout on the wire and the size figures a 32-bit
// client needs, kept exactly whatever this platform's pointer size.
#include "request/admin_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/memory.h"
#include "qclient/protocol.h"
#include "request/admin_requests.h"
#include "request/sections.h"

namespace {

// An owned reply body.
struct Reply {
  // The body is set up before a builder appends to it and freed by the destructor, so a failed
  // ASSERT, which returns from the test early, does not leak it.
  Reply() { InitBody(&body); }
  ~Reply() { FreeBody(&body); }
  std::vector<DWORD> Numbers() const { return {body.numbers, body.numbers + body.numberCount}; }
  // A null entry is shown as "(null)", so that a comparison can tell it from an empty string.
  std::vector<std::string> Strings() const {
    std::vector<std::string> out;
    for (DWORD i = 0; i < body.stringCount; ++i)
      out.push_back(body.strings[i] ? body.strings[i] : "(null)");
    return out;
  }
  MessageBody body;
};

// Sets the fields that a level 1 record carries. The tests below expect them on the wire as the
// numbers 1, 0x0303, 10, 2 and the two strings.
BatchQueueInfo Queue(const std::string& name, const std::string& description) {
  BatchQueueInfo queue;
  queue.name = name;
  queue.description = description;
  queue.type = kQueueTypeBatch;
  queue.state = 0x0303;
  queue.priority = 10;
  queue.jobCount = 2;
  return queue;
}

// Adds what level 2 carries. The negative priority shows how a signed value travels in a DWORD,
// and the eight different bytes of the system time make its byte order visible.
BatchQueueInfo FullQueue() {
  BatchQueueInfo queue = Queue("fast", "quick jobs");
  queue.defaultPriority = -5;
  queue.runPriorityLimit = 64;
  queue.runLimit = 3;
  queue.sizeLimit = 5000;
  queue.affinity = 0x3;
  queue.hasDefaultShell = true;
  queue.defaultShell = "sh=/bin/sh";
  queue.shells = {"sh=/bin/sh", "bash=/bin/bash"};
  queue.descriptor = std::vector<BYTE>(20, 0x11);
  queue.systemTime = 0x0102030405060708ull;
  queue.userTime = 42;
  return queue;
}

// Level 0 is used where the level has no influence on the figures. The queue change appears at
// both levels, since its needs differ between them.
TEST(RequestSectionsTest, FiguresOfTheAdministrationRequests) {
  struct Case {
    DWORD code;
    DWORD level;
    // Listed in the order numbers, strings, strings2, blobs.
    SectionCounts needed;
  } cases[] = {
      {REQUEST_CREATE_QUEUE, 0, {8, 3, 0, 1}},     {REQUEST_DELETE_QUEUE, 0, {0, 1, 0, 0}},
      {REQUEST_CLOSE_QUEUE, 0, {0, 1, 0, 0}},      {REQUEST_OPEN_QUEUE, 0, {0, 1, 0, 0}},
      {REQUEST_ABORT_QUEUE_JOBS, 0, {1, 1, 0, 0}}, {REQUEST_START_QUEUE, 0, {0, 1, 0, 0}},
      {REQUEST_STOP_QUEUE, 0, {0, 1, 0, 0}},       {REQUEST_PURGE_QUEUE, 0, {0, 1, 0, 0}},
      {REQUEST_ENUM_QUEUES, 0, {2, 0, 0, 0}},      {REQUEST_GET_QUEUE, 0, {2, 1, 0, 0}},
      {REQUEST_SET_QUEUE, 1, {2, 2, 0, 0}},        {REQUEST_SET_QUEUE, 2, {8, 3, 0, 1}},
      {REQUEST_SHUTDOWN, 0, {1, 0, 0, 0}},         {REQUEST_GET_SERVER, 0, {1, 0, 0, 0}},
      {REQUEST_SET_SERVER, 0, {1, 2, 0, 1}},       {REQUEST_SET_JOB, 2, {4, 3, 0, 0}},
      {REQUEST_RESERVED_24, 0, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code) + " level " + std::to_string(c.level));
    SectionCounts got = RequestSections(c.code, c.level);
    EXPECT_EQ(got.numbers, c.needed.numbers);
    EXPECT_EQ(got.strings, c.needed.strings);
    EXPECT_EQ(got.strings2, c.needed.strings2);
    EXPECT_EQ(got.blobs, c.needed.blobs);
  }
}

// Starts from a body that meets the create figures exactly, then lowers one count at a time. The
// arrays stay as they are, because the check looks at the counts alone.
TEST(RequestSectionsTest, OneEntryShortOfAnySectionIsABadRequest) {
  MessageBody body{};
  DWORD numbers[8] = {};
  char empty[] = "";
  char* strings[3] = {empty, empty, empty};
  MessageBlob blobs[1] = {{0, nullptr}};
  body = {8, numbers, 3, strings, 0, nullptr, 1, blobs};
  const SectionCounts create = RequestSections(REQUEST_CREATE_QUEUE);
  EXPECT_EQ(CheckSections(body, create), 0u);
  // A change at level 2 with seven numbers.
  MessageBody seven = body;
  seven.numberCount = 7;
  EXPECT_EQ(CheckSections(seven, RequestSections(REQUEST_SET_QUEUE, 2)), BATCH_ERR_BAD_REQUEST);
  // The same seven numbers are enough at level 1, which needs two, so the refusal above comes from
  // the level.
  EXPECT_EQ(CheckSections(seven, RequestSections(REQUEST_SET_QUEUE, 1)), 0u);
  MessageBody no_blob = body;
  no_blob.blobCount = 0;
  EXPECT_EQ(CheckSections(no_blob, create), BATCH_ERR_BAD_REQUEST);
  MessageBody two_strings = body;
  two_strings.stringCount = 2;
  EXPECT_EQ(CheckSections(two_strings, create), BATCH_ERR_BAD_REQUEST);
  // A delete with no strings at all.
  EXPECT_EQ(CheckSections(MessageBody{}, RequestSections(REQUEST_DELETE_QUEUE)),
            BATCH_ERR_BAD_REQUEST);
}

TEST(RequestSectionsTest, OnlyLevelsOneAndTwoAreKnown) {
  // The values on both sides of the valid range, and the largest DWORD.
  for (DWORD level : {0u, 3u, 0xFFFFFFFFu}) EXPECT_EQ(CheckLevel(level), ERROR_INVALID_LEVEL);
  for (DWORD level : {1u, 2u}) EXPECT_EQ(CheckLevel(level), 0u);
}

// The fixed part is 28 bytes at level 1 and 76 at level 2, whatever the size of the host's own
// structures; strings count with their NULs. The full record comes to 180 bytes and the bare one
// to 115.
TEST(QueueRecordTest, SizeFigures) {
  BatchQueueInfo no_shell = FullQueue();
  // The text of the default shell stays in the record; the flag alone must keep its 11 bytes out
  // of the figure.
  no_shell.hasDefaultShell = false;
  no_shell.shells.clear();
  no_shell.descriptor.clear();
  struct Case {
    const char* what;
    BatchQueueInfo queue;
    DWORD level;
    DWORD size;
  } cases[] = {
      // 28 + name "a" and its NUL + the empty description's NUL.
      {"one letter, level 1", Queue("a", ""), 1, 31},
      {"level 1", Queue("fast", "quick jobs"), 1, 28 + 5 + 11},
      // 76 + 5 + 11 + default shell 11 + entries 11 and 15 + (4 * 2 + 7) + 20 + 16.
      {"level 2", FullQueue(), 2, 76 + 5 + 11 + 11 + 11 + 15 + 15 + 20 + 16},
      // No default shell counts nothing; no entries still count 7.
      {"level 2, bare", no_shell, 2, 76 + 5 + 11 + 7 + 16},
      {"level 0", FullQueue(), 0, 0},
      {"level 3", FullQueue(), 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(QueueRecordSize(c.queue, c.level), c.size);
  }
}

// Too little room is not an error: the builder returns 0, and the reply holds just the marker
// 0xFFFFFFFF and the size to ask for again, with no strings or blobs left over from the record.
TEST(QueueRecordTest, ListAtLevelOneWithNoRoomGivesTheFigure) {
  Reply reply;
  ASSERT_EQ(BuildQueueListReply({Queue("a", "")}, 1, 0, &reply.body), 0u);
  EXPECT_EQ(reply.Numbers(), (std::vector<DWORD>{0xFFFFFFFF, 31}));
  EXPECT_EQ(reply.body.stringCount, 0u);
  EXPECT_EQ(reply.body.blobCount, 0u);
}

TEST(QueueRecordTest, BufferFigureIsAnUpperBound) {
  const std::vector<BatchQueueInfo> queues = {Queue("a", ""), Queue("bb", "x")};
  // The first record takes 31 bytes; the second takes 28, plus 3 for "bb" and 2 for "x" with their
  // NULs. That makes 64, so a buffer of 63 is refused and one of 64 is enough.
  const DWORD total = 31 + 28 + 3 + 2;
  struct Case {
    DWORD buffer;
    bool fits;
  } cases[] = {{total - 1, false}, {total, true}, {total + 1, true}, {0xFFFFFFFF, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer);
    Reply reply;
    ASSERT_EQ(BuildQueueListReply(queues, 1, c.buffer, &reply.body), 0u);
    if (c.fits) {
      // The count of queues comes first, then four numbers for each queue; the strings follow the
      // same order, two for each.
      EXPECT_EQ(reply.Numbers(), (std::vector<DWORD>{2, 1, 0x0303, 10, 2, 1, 0x0303, 10, 2}));
      EXPECT_EQ(reply.Strings(), (std::vector<std::string>{"a", "", "bb", "x"}));
    } else {
      EXPECT_EQ(reply.Numbers(), (std::vector<DWORD>{0xFFFFFFFF, total}));
    }
  }
}

TEST(QueueRecordTest, EmptyListIsACountOfZero) {
  Reply reply;
  // The leading count is not charged to the buffer, so an empty list fits even in a buffer of 0.
  ASSERT_EQ(BuildQueueListReply({}, 2, 0, &reply.body), 0u);
  EXPECT_EQ(reply.Numbers(), std::vector<DWORD>{0});
}

// The buffer of 1000 is ample for this queue, which leaves the level as the reason for the
// refusal.
TEST(QueueRecordTest, UnknownLevelsAreRefusedWithNothingInTheReply) {
  for (DWORD level : {0u, 3u}) {
    SCOPED_TRACE(level);
    Reply list, one;
    EXPECT_EQ(BuildQueueListReply({Queue("a", "")}, level, 1000, &list.body), ERROR_INVALID_LEVEL);
    EXPECT_EQ(BuildQueueReply(Queue("a", ""), level, 1000, &one.body), ERROR_INVALID_LEVEL);
    EXPECT_EQ(list.body.numberCount + one.body.numberCount, 0u);
    // The record encoder itself appends nothing at such a level and counts nothing.
    Reply record;
    // Goes round the builders' own level check to see that the encoder neither appends nor counts
    // at an unknown level.
    SizedReply sized(&record.body);
    EXPECT_EQ(AppendQueueInfo(FullQueue(), level, sized), 0u);
    EXPECT_EQ(sized.needed(), 0u);
    EXPECT_EQ(record.body.numberCount + record.body.stringCount + record.body.blobCount, 0u);
  }
}

TEST(QueueRecordTest, LevelTwoLayout) {
  Reply reply;
  ASSERT_EQ(BuildQueueReply(FullQueue(), 2, 1000, &reply.body), 0u);
  // After the leading 1 come the four level 1 numbers, then default priority, run priority limit,
  // run limit, size limit, affinity and the number of shell entries. The last one tells a reader
  // how many strings follow the default shell.
  EXPECT_EQ(reply.Numbers(),
            (std::vector<DWORD>{1, 1, 0x0303, 10, 2, static_cast<DWORD>(-5), 64, 3, 5000, 3, 2}));
  // "sh=/bin/sh" appears twice: once as the default shell and once as the first of the two shell
  // entries.
  EXPECT_EQ(reply.Strings(), (std::vector<std::string>{"fast", "quick jobs", "sh=/bin/sh",
                                                       "sh=/bin/sh", "bash=/bin/bash"}));
  ASSERT_EQ(reply.body.blobCount, 3u);
  EXPECT_EQ(reply.body.blobs[0].length, 20u);
  ASSERT_EQ(reply.body.blobs[1].length, 8u);
  // The times travel as 8-byte blobs with the low byte first, so 0x0102030405060708 begins with 8.
  const BYTE system_time[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(reply.body.blobs[1].data, system_time, 8), 0);
  ASSERT_EQ(reply.body.blobs[2].length, 8u);
  EXPECT_EQ(reply.body.blobs[2].data[0], 42);
}

TEST(QueueRecordTest, MissingDefaultShellTravelsAsAnEmptyString) {
  BatchQueueInfo queue = FullQueue();
  queue.hasDefaultShell = false;
  Reply reply;
  ASSERT_EQ(BuildQueueReply(queue, 2, 1000, &reply.body), 0u);
  ASSERT_GE(reply.body.stringCount, 3u);
  // The missing shell keeps its place as a null entry. Were it left out, index 2 would hold the
  // first shell entry, and a reader that goes by position would take that for the default.
  EXPECT_EQ(reply.body.strings[2], nullptr);
  BYTE* encoded = nullptr;
  DWORD size = 0;
  // The encoder has to accept the null entry, or a queue without a default shell could not be
  // sent.
  ASSERT_TRUE(EncodeBody(reply.body, &encoded, &size));
  LocalFree(encoded);
}

TEST(ServerRecordTest, RecordAndFigure) {
  BatchServerInfo server{2, 0x81, "fast", "/etc/accounts", std::vector<BYTE>(52, 0x22)};
  // 24 fixed bytes, "fast" with its NUL 5, the path with its NUL 14 and the descriptor 52: 95 in
  // all. A buffer of exactly that size is enough.
  const DWORD size = 24 + 5 + 14 + 52;
  EXPECT_EQ(ServerRecordSize(server), size);
  Reply fits;
  ASSERT_EQ(BuildServerReply(server, size, &fits.body), 0u);
  EXPECT_EQ(fits.Numbers(), (std::vector<DWORD>{1, 2, 0x81}));
  EXPECT_EQ(fits.Strings(), (std::vector<std::string>{"fast", "/etc/accounts"}));
  ASSERT_EQ(fits.body.blobCount, 1u);
  EXPECT_EQ(fits.body.blobs[0].length, 52u);
  Reply none;
  ASSERT_EQ(BuildServerReply(server, 0, &none.body), 0u);
  EXPECT_EQ(none.Numbers(), (std::vector<DWORD>{0xFFFFFFFF, size}));
  // Empty strings still count their NULs.
  EXPECT_EQ(ServerRecordSize(BatchServerInfo{}), 26u);
}

TEST(SizedReplyTest, AFigureBeyondThirtyTwoBitsSaysSoAndNeverFits) {
  Reply reply;
  SizedReply sized(&reply.body);
  sized.Number(0);
  sized.Need(0xFFFFFFF0);
  // The sum is 0x100000010. Kept in 32 bits it would wrap to 0x10 and seem to fit almost any
  // buffer.
  sized.Need(0x20);
  EXPECT_EQ(sized.needed(), 0xFFFFFFFFu);
  ASSERT_EQ(sized.Finish(0xFFFFFFFF), 0u);
  // The two numbers are equal but differ in meaning: the first is the too-small marker, the second
  // the clamped figure. The 0 appended earlier is gone.
  EXPECT_EQ(reply.Numbers(), (std::vector<DWORD>{0xFFFFFFFF, 0xFFFFFFFF}));
}

// The shells taken are the smaller of the number announced and the strings present after the first
// three. A null entry among them is read as an empty string and keeps its place.
TEST(AdminRequestsTest, ShellEntriesAreBoundByTheFigureAndTheStrings) {
  struct Case {
    DWORD figure;
    std::vector<const char*> strings;
    std::vector<std::string> shells;
  } cases[] = {
      // Two announced, one present after name, description and default shell.
      {2, {"q", "d", "s", "one"}, {"one"}},
      {1, {"q", "d", "s", "one", "two"}, {"one"}},
      {0, {"q", "d", "s", "one"}, {}},
      {3, {"q", "d", "s", "one", nullptr, "three"}, {"one", "", "three"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.figure);
    MessageBody body;
    InitBody(&body);
    // The order is the one ReadCreateQueue expects: type, priority, default priority, run priority
    // limit, run limit, size limit, affinity, and the shell figure as the eighth number.
    for (DWORD n : {2u, 20u, static_cast<DWORD>(-7), 128u, 4u, 99u, 1u, c.figure})
      AddNumber(n, &body);
    for (const char* s : c.strings) AddString(s, &body);
    BYTE sd[3] = {1, 2, 3};
    AddBlob(sd, 3, &body);
    BatchQueueSettings settings = ReadCreateQueue(body);
    EXPECT_EQ(settings.type, 2u);
    EXPECT_EQ(settings.priority, 20u);
    EXPECT_EQ(settings.defaultPriority, -7);
    EXPECT_EQ(settings.runPriorityLimit, 128u);
    EXPECT_EQ(settings.runLimit, 4u);
    EXPECT_EQ(settings.sizeLimit, 99u);
    EXPECT_EQ(settings.affinity, 1u);
    EXPECT_EQ(settings.name, "q");
    EXPECT_EQ(settings.defaultShell, "s");
    EXPECT_EQ(settings.shells, c.shells);
    EXPECT_EQ(settings.descriptor, (std::vector<BYTE>{1, 2, 3}));
    FreeBody(&body);
  }
}

}  // namespace
