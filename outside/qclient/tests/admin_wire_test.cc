// The administration requests' bodies from both ends: records the service's encoders lay out are
// decoded back into the same values, requests qclient builds are read back by the service's
// readers, and replies that do not hold what their figures announce are refused without
// allocating by those figures.
#include "qclient/admin_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/memory.h"
#include "qclient/protocol.h"
#include "request/admin_records.h"
#include "request/admin_requests.h"
#include "request/sections.h"

namespace {

using Body = ScopedBody;

// Encodes and decodes `body`, as the pipe carries it, into `out`.
void ThroughTheWire(const MessageBody& body, MessageBody* out) {
  // EncodeBody refuses an output pointer that is not null, so this must start empty. The buffer it
  // returns belongs to the caller and goes back with LocalFree. A failed ASSERT leaves just this
  // helper; the calling test runs on.
  BYTE* encoded = nullptr;
  DWORD size = 0;
  ASSERT_TRUE(EncodeBody(body, &encoded, &size));
  ASSERT_TRUE(DecodeBody(encoded, size, out));
  LocalFree(encoded);
}

// Fills the fields that both levels carry. The numbers all differ, so two fields swapped on the
// wire would show up in ExpectSame.
BatchQueueInfo Summary(const std::string& name, const std::string& description) {
  BatchQueueInfo queue;
  queue.name = name;
  queue.description = description;
  queue.type = kQueueTypeRouting;
  queue.state = 0x0202;
  queue.priority = 64;
  queue.jobCount = 7;
  return queue;
}

// Builds on Summary with the fields that level 2 adds, and replaces the type. Callers vary the
// number of shells and whether there is a default shell.
BatchQueueInfo Full(const std::string& name, std::vector<std::string> shells, bool default_shell) {
  BatchQueueInfo queue = Summary(name, "d-" + name);
  queue.type = kQueueTypeBatch;
  queue.defaultPriority = -1024;
  queue.runPriorityLimit = 256;
  queue.runLimit = 60;
  queue.sizeLimit = 1;
  // The top bit is set to show that the mask survives as an unsigned 32-bit value.
  queue.affinity = 0x80000001;
  queue.hasDefaultShell = default_shell;
  // Must run before shells is moved from on the next line, or front() would read an emptied
  // vector. With a default shell but no list, "x" stands in.
  if (default_shell) queue.defaultShell = shells.empty() ? "x" : shells.front();
  queue.shells = std::move(shells);
  queue.descriptor = {1, 0, 4, 0x80, 0, 0, 0, 0};
  // All 64 bits set here, and a value above 32 bits for the user time, so that a lost or swapped
  // half of either time changes the result.
  queue.systemTime = 0xFFFFFFFFFFFFFFFFull;
  queue.userTime = 123456789012345ull;
  return queue;
}

// Compares what the given level carries. At level 1 the decoder has nothing to fill the remaining
// fields from, so the comparison stops after the job count.
void ExpectSame(const BatchQueueInfo& got, const BatchQueueInfo& want, DWORD level) {
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.description, want.description);
  EXPECT_EQ(got.type, want.type);
  EXPECT_EQ(got.state, want.state);
  EXPECT_EQ(got.priority, want.priority);
  EXPECT_EQ(got.jobCount, want.jobCount);
  if (level < 2) return;
  EXPECT_EQ(got.defaultPriority, want.defaultPriority);
  EXPECT_EQ(got.runPriorityLimit, want.runPriorityLimit);
  EXPECT_EQ(got.runLimit, want.runLimit);
  EXPECT_EQ(got.sizeLimit, want.sizeLimit);
  EXPECT_EQ(got.affinity, want.affinity);
  EXPECT_EQ(got.hasDefaultShell, want.hasDefaultShell);
  EXPECT_EQ(got.defaultShell, want.defaultShell);
  EXPECT_EQ(got.shells, want.shells);
  EXPECT_EQ(got.descriptor, want.descriptor);
  EXPECT_EQ(got.systemTime, want.systemTime);
  EXPECT_EQ(got.userTime, want.userTime);
}

// Sends lists through encoder, wire and decoder. The empty list matters too: it must decode as
// zero records and not as a bad body.
TEST(AdminWireTest, QueueListsRoundTrip) {
  struct Case {
    const char* what;
    DWORD level;
    std::vector<BatchQueueInfo> queues;
  } cases[] = {
      {"none", 1, {}},
      {"summaries", 1, {Summary("a", ""), Summary("second", "two words")}},
      // Records with different shell counts must not borrow each other's strings.
      {"full, shell counts 2, 0, 1",
       2,
       {Full("q1", {"sh=/bin/sh", "csh=/bin/csh"}, true), Full("q2", {}, false),
        Full("q3", {"ksh=/bin/ksh"}, true)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Body reply, received;
    // The third argument is the room the client offers; the largest DWORD keeps the too-small
    // answer out of this test.
    ASSERT_EQ(BuildQueueListReply(c.queues, c.level, 0xFFFFFFFF, &reply), 0u);
    ThroughTheWire(reply, &received);
    std::vector<BatchQueueInfo> decoded;
    ASSERT_EQ(DecodeQueueList(received, c.level, &decoded), 0u);
    ASSERT_EQ(decoded.size(), c.queues.size());
    for (size_t i = 0; i < decoded.size(); ++i) ExpectSame(decoded[i], c.queues[i], c.level);
  }
}

TEST(AdminWireTest, OneQueueAndTheServerRoundTrip) {
  // The same full record goes out at both levels. At level 1 the encoder has to leave out the
  // level 2 fields, since a decoder that finds entries left over refuses the reply.
  for (DWORD level : {1u, 2u}) {
    SCOPED_TRACE(level);
    const BatchQueueInfo queue = Full("only", {"a=b"}, true);
    Body reply, received;
    ASSERT_EQ(BuildQueueReply(queue, level, 0xFFFFFFFF, &reply), 0u);
    ThroughTheWire(reply, &received);
    BatchQueueInfo decoded;
    ASSERT_EQ(DecodeQueue(received, level, &decoded), 0u);
    ExpectSame(decoded, queue, level);
  }
  // The empty default queue must come back as an empty string and still hold its place, or the
  // account file would move into it.
  const BatchServerInfo server{2, 0xFFFF, "", "C:\\accounts.txt", {9, 8, 7}};
  Body reply, received;
  ASSERT_EQ(BuildServerReply(server, 0xFFFFFFFF, &reply), 0u);
  ThroughTheWire(reply, &received);
  BatchServerInfo decoded;
  ASSERT_EQ(DecodeServer(received, &decoded), 0u);
  EXPECT_EQ(decoded.state, 2u);
  EXPECT_EQ(decoded.debug, 0xFFFFu);
  EXPECT_EQ(decoded.defaultQueue, "");
  EXPECT_EQ(decoded.accountFile, "C:\\accounts.txt");
  EXPECT_EQ(decoded.descriptor, (std::vector<BYTE>{9, 8, 7}));
}

// Pins the boundary at 31 bytes for this one record: a limit of 0 gives an answer that names 31 as
// needed, and a limit of exactly 31 gives the list itself.
TEST(AdminWireTest, TooSmallAnswerIsRecognisedAndNotARecord) {
  Body reply;
  ASSERT_EQ(BuildQueueListReply({Summary("a", "")}, 1, 0, &reply), 0u);
  DWORD needed = 0;
  ASSERT_TRUE(IsReplyTooSmall(reply, &needed));
  EXPECT_EQ(needed, 31u);
  std::vector<BatchQueueInfo> decoded;
  // A too-small answer read as a list is a bad body, so a caller has to ask IsReplyTooSmall first
  // to learn the needed size.
  EXPECT_EQ(DecodeQueueList(reply, 1, &decoded), BATCH_ERR_BAD_BODY);
  Body list;
  ASSERT_EQ(BuildQueueListReply({Summary("a", "")}, 1, 31, &list), 0u);
  EXPECT_FALSE(IsReplyTooSmall(list, &needed));
}

// Replies whose figures the sections do not back.
TEST(AdminWireTest, FiguresWithoutEntriesAreBadReplies) {
  // Each row is laid out by hand, since the encoders would not produce such bodies. The first
  // number is the record count, followed by the numbers of one record; at level 2 the last number
  // is the shell count.
  struct Case {
    const char* what;
    DWORD level;
    std::vector<DWORD> numbers;
    std::vector<const char*> strings;
    int blobs;  // descriptor, then 8-byte times
  } cases[] = {
      {"empty body", 1, {}, {}, 0},
      {"a count of four billion records", 1, {0xFFFFFFF0, 1, 2, 3, 4}, {"a", ""}, 0},
      {"a record short of a string", 1, {1, 1, 2, 3, 4}, {"a"}, 0},
      {"a string left over", 1, {1, 1, 2, 3, 4}, {"a", "", "extra"}, 0},
      {"a shell count beyond the strings",
       2,
       {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x7FFFFFFF},
       {"a", "", "", "s"},
       3},
      {"level 2 without the times", 2, {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}, {"a", "", ""}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Body reply;
    for (DWORD n : c.numbers) AddNumber(n, &reply);
    for (const char* s : c.strings) AddString(s, &reply);
    const BYTE time[8] = {};
    // The first blob plays the descriptor with 1 byte, the later ones the times with 8 bytes each.
    // Three blobs thus make one full level 2 record, and one blob leaves both times out.
    for (int i = 0; i < c.blobs; ++i) AddBlob(time, i == 0 ? 1 : 8, &reply);
    // The output starts with a record in it, to prove that a refused reply leaves the caller's
    // vector as it was instead of emptying or half filling it.
    std::vector<BatchQueueInfo> decoded = {Summary("kept", "")};
    EXPECT_EQ(DecodeQueueList(reply, c.level, &decoded), BATCH_ERR_BAD_BODY);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].name, "kept");
  }
  Body server;
  // One string and no blob, while a server record has two strings and a descriptor.
  AddNumber(1, &server), AddNumber(2, &server), AddNumber(0, &server);
  AddString("q", &server);
  BatchServerInfo info;
  EXPECT_EQ(DecodeServer(server, &info), BATCH_ERR_BAD_BODY);
  // The level is judged before the body and before the output pointer is used: this body is no
  // queue list and the pointer is null, yet the answer is about the level.
  EXPECT_EQ(DecodeQueueList(server, 3, nullptr), static_cast<DWORD>(ERROR_INVALID_LEVEL));
}

// Settings with a different value in each number. The default shell is the second entry of shells,
// so a reader that simply took the first one would fail the comparison.
BatchQueueSettings Settings() {
  BatchQueueSettings settings;
  settings.name = "night";
  settings.description = "long runs";
  settings.type = kQueueTypeRouting;
  settings.priority = 5;
  settings.defaultPriority = -3;
  settings.runPriorityLimit = 64;
  settings.runLimit = 7;
  settings.sizeLimit = 123;
  settings.affinity = 0xF0;
  settings.defaultShell = "b=/bin/b";
  settings.shells = {"a=/bin/a", "b=/bin/b"};
  settings.descriptor = {1, 2, 3, 4};
  return settings;
}

// with_type is false for a change request, whose type is left out of the comparison; a create
// request is compared with it.
void ExpectSameSettings(const BatchQueueSettings& got, const BatchQueueSettings& want,
                        bool with_type) {
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.description, want.description);
  if (with_type) {
    EXPECT_EQ(got.type, want.type);
  }
  EXPECT_EQ(got.priority, want.priority);
  EXPECT_EQ(got.defaultPriority, want.defaultPriority);
  EXPECT_EQ(got.runPriorityLimit, want.runPriorityLimit);
  EXPECT_EQ(got.runLimit, want.runLimit);
  EXPECT_EQ(got.sizeLimit, want.sizeLimit);
  EXPECT_EQ(got.affinity, want.affinity);
  EXPECT_EQ(got.defaultShell, want.defaultShell);
  EXPECT_EQ(got.shells, want.shells);
  EXPECT_EQ(got.descriptor, want.descriptor);
}

// Each block builds a request with qclient's code and reads it with the service's. The section
// check is an ASSERT placed before the reader, so the reader never runs on a body that lacks the
// entries it indexes.
TEST(AdminWireTest, RequestsReadBackOnTheServiceSide) {
  const BatchQueueSettings settings = Settings();
  {
    Body request, received;
    ASSERT_EQ(BuildCreateQueueRequest(settings, &request), 0u);
    ThroughTheWire(request, &received);
    ASSERT_EQ(CheckSections(received, RequestSections(REQUEST_CREATE_QUEUE)), 0u);
    ExpectSameSettings(ReadCreateQueue(received), settings, true);
  }
  {
    Body request, received;
    ASSERT_EQ(BuildSetQueueRequest(2, settings, &request), 0u);
    ThroughTheWire(request, &received);
    // The first number of a set request is its level, and the level selects which section rule
    // applies.
    ASSERT_EQ(received.numbers[0], 2u);
    ASSERT_EQ(CheckSections(received, RequestSections(REQUEST_SET_QUEUE, 2)), 0u);
    ExpectSameSettings(ReadSetQueue(received), settings, false);
  }
  {
    Body request, received;
    ASSERT_EQ(BuildSetQueueRequest(1, settings, &request), 0u);
    ThroughTheWire(request, &received);
    // Level 1 sends the level and the priority, the name and the description, and no descriptor.
    // The exact counts show that no level 2 field slips in.
    EXPECT_EQ(received.numberCount, 2u);
    EXPECT_EQ(received.stringCount, 2u);
    EXPECT_EQ(received.blobCount, 0u);
    ASSERT_EQ(CheckSections(received, RequestSections(REQUEST_SET_QUEUE, 1)), 0u);
    BatchQueueSettings read = ReadSetQueue(received);
    EXPECT_EQ(read.name, "night");
    EXPECT_EQ(read.priority, 5u);
    EXPECT_EQ(read.description, "long runs");
  }
  {
    const BatchServerSettings server{0x81, "night", "/etc/acct", {5, 6}};
    Body request, received;
    ASSERT_EQ(BuildSetServerRequest(server, &request), 0u);
    ThroughTheWire(request, &received);
    ASSERT_EQ(CheckSections(received, RequestSections(REQUEST_SET_SERVER)), 0u);
    BatchServerSettings read = ReadSetServer(received);
    EXPECT_EQ(read.debug, 0x81u);
    EXPECT_EQ(read.defaultQueue, "night");
    EXPECT_EQ(read.accountFile, "/etc/acct");
    EXPECT_EQ(read.descriptor, (std::vector<BYTE>{5, 6}));
  }
}

// What a full record gives back as settings is what a change at level 2 must send to keep the
// queue as it is.
TEST(AdminWireTest, SettingsOfARecordSendItBackUnchanged) {
  // Follows one record through SettingsOf, the level 2 request and the service's reader, then
  // compares the result with the record itself. A field that SettingsOf dropped would reach the
  // service as a default and change the queue.
  BatchQueueInfo queue = Full("keep", {"s=/bin/s"}, true);
  BatchQueueSettings settings = SettingsOf(queue);
  Body request, received;
  ASSERT_EQ(BuildSetQueueRequest(2, settings, &request), 0u);
  ThroughTheWire(request, &received);
  BatchQueueSettings read = ReadSetQueue(received);
  EXPECT_EQ(read.priority, queue.priority);
  EXPECT_EQ(read.defaultShell, queue.defaultShell);
  EXPECT_EQ(read.shells, queue.shells);
  EXPECT_EQ(read.descriptor, queue.descriptor);
}

}  // namespace
