// The job requests' bodies from both ends: records the service's encoders lay out decode back into
// the same values at both levels, the size figures are those of a 32-bit client's records,
// requests qclient builds carry what the service's section checks need, and replies that do not
// hold what their figures announce are refused without allocating by those figures.
#include "qclient/job_wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/memory.h"
#include "qclient/admin_wire.h"
#include "qclient/protocol.h"
#include "request/job_records.h"
#include "request/sections.h"

namespace {

using Body = ScopedBody;

// Encodes and decodes a body, so that the tests see what the other end would and not the builder's
// own memory. The ASSERTs end this helper alone, and a failed decode leaves the encoded buffer
// unfreed.
void ThroughTheWire(const MessageBody& body, MessageBody* out) {
  BYTE* encoded = nullptr;
  DWORD size = 0;
  ASSERT_TRUE(EncodeBody(body, &encoded, &size));
  ASSERT_TRUE(DecodeBody(encoded, size, out));
  LocalFree(encoded);
}

// Fills the six fields that both levels carry. The negative priority checks that the sign survives
// the trip through an unsigned number.
BatchJobInfo Summary(const std::string& id) {
  BatchJobInfo job;
  job.priority = -1024;
  job.size = 77;
  job.state = 3;
  job.id = id;
  job.owner = "HOST\\alice";
  job.jobName = "nightly build";
  return job;
}

// Adds the level 2 fields, with list lengths that follow from lists. For 3 there are three
// environment entries, three in files, two out files (out0 and out2) and one mail name; for 0 all
// four lists are empty. Unequal lengths expose a decoder that uses one list's length for another.
BatchJobInfo Full(const std::string& id, size_t lists) {
  BatchJobInfo job = Summary(id);
  job.runPriority = 128;
  job.restartable = 1;
  job.holds = 3;
  job.origin = 2;
  job.flags = 0x11;
  // All bits set, to show that the largest limit is carried as a plain value.
  job.sizeLimit = 0xFFFFFFFF;
  job.queue = "night";
  job.script = "C:\\jobs\\build.cmd";
  job.workingDirectory = "C:\\work";
  job.standardError = "";
  job.standardOut = "out.txt";
  job.shell = "sh=/bin/sh";
  job.logMessage = "started";
  job.accounting = "dept 7";
  for (size_t i = 0; i < lists; ++i) {
    job.environment.push_back("VAR" + std::to_string(i) + "=value");
    job.inFiles.push_back("in" + std::to_string(i));
    if (i % 2 == 0) job.outFiles.push_back("out" + std::to_string(i));
  }
  if (lists) job.mailNames = {"alice@host"};
  // Both 32-bit halves are non-zero and differ, so losing or swapping them would change the value.
  // The other two times differ from it, which shows up a mixed order of the time blobs.
  job.startTime = 0x01D9000000000001ull;
  job.kernelTime = 0xFFFFFFFFFFFFFFFFull;
  job.userTime = 123456789012345ull;
  job.recurrence = 0x80000005;
  return job;
}

// Treats a missing text as an empty one. A null string is a single NUL byte on the wire, the same
// as "", so the difference cannot survive the trip and the comparison must not ask for it.
std::string Value(const JobText& text) { return text.value_or(""); }

// Compares the fields the level carries: six at level 1, the rest at level 2 only. Texts go
// through Value; the lists are compared entry by entry, in order.
void ExpectSame(const BatchJobInfo& got, const BatchJobInfo& want, DWORD level) {
  EXPECT_EQ(got.priority, want.priority);
  EXPECT_EQ(got.size, want.size);
  EXPECT_EQ(got.state, want.state);
  EXPECT_EQ(Value(got.id), Value(want.id));
  EXPECT_EQ(Value(got.owner), Value(want.owner));
  EXPECT_EQ(Value(got.jobName), Value(want.jobName));
  if (level < 2) return;
  EXPECT_EQ(got.runPriority, want.runPriority);
  EXPECT_EQ(got.restartable, want.restartable);
  EXPECT_EQ(got.holds, want.holds);
  EXPECT_EQ(got.origin, want.origin);
  EXPECT_EQ(got.flags, want.flags);
  EXPECT_EQ(got.sizeLimit, want.sizeLimit);
  EXPECT_EQ(Value(got.queue), Value(want.queue));
  EXPECT_EQ(Value(got.script), Value(want.script));
  EXPECT_EQ(Value(got.workingDirectory), Value(want.workingDirectory));
  EXPECT_EQ(Value(got.standardError), Value(want.standardError));
  EXPECT_EQ(Value(got.standardOut), Value(want.standardOut));
  EXPECT_EQ(Value(got.shell), Value(want.shell));
  EXPECT_EQ(Value(got.logMessage), Value(want.logMessage));
  EXPECT_EQ(Value(got.accounting), Value(want.accounting));
  EXPECT_EQ(got.environment, want.environment);
  EXPECT_EQ(got.inFiles, want.inFiles);
  EXPECT_EQ(got.outFiles, want.outFiles);
  EXPECT_EQ(got.mailNames, want.mailNames);
  EXPECT_EQ(got.startTime, want.startTime);
  EXPECT_EQ(got.kernelTime, want.kernelTime);
  EXPECT_EQ(got.userTime, want.userTime);
  EXPECT_EQ(got.recurrence, want.recurrence);
}

TEST(JobWireTest, JobListsRoundTrip) {
  // A record without owner and script placed between two others. Its missing texts must still take
  // up their places in the string section, or the record after it would read shifted strings.
  BatchJobInfo missing = Full("9.X", 0);
  missing.owner.reset();
  missing.script.reset();
  struct Case {
    const char* what;
    DWORD level;
    std::vector<BatchJobInfo> jobs;
  } cases[] = {
      {"none, level 1", 1, {}},
      {"none, level 2", 2, {}},
      {"summaries", 1, {Summary("1.A"), Summary("22.SERVER")}},
      // Records with different list lengths must not borrow each other's entries, and the
      // recurrence values follow all the records.
      {"full, list lengths 3, 0, 1", 2, {Full("1.A", 3), missing, Full("3.C", 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Body reply, received;
    ASSERT_EQ(BuildJobListReply(c.jobs, c.level, 0xFFFFFFFF, &reply), 0u);
    ThroughTheWire(reply, &received);
    std::vector<BatchJobInfo> decoded;
    ASSERT_EQ(DecodeJobList(received, c.level, &decoded), 0u);
    ASSERT_EQ(decoded.size(), c.jobs.size());
    for (size_t i = 0; i < decoded.size(); ++i) ExpectSame(decoded[i], c.jobs[i], c.level);
    // Checks the layout directly: the record count comes first, and the very last number is the
    // last job's recurrence, not a list length of that job.
    if (c.level == 2 && !c.jobs.empty()) {
      EXPECT_EQ(received.numbers[0], c.jobs.size());
      EXPECT_EQ(received.numbers[received.numberCount - 1], c.jobs.back().recurrence);
    }
  }
}

// A single job uses the list layout with a count of 1, so one full record serves both levels here.
TEST(JobWireTest, OneJobRoundTrips) {
  for (DWORD level : {1u, 2u}) {
    SCOPED_TRACE(level);
    const BatchJobInfo job = Full("5.HOST", 2);
    Body reply, received;
    ASSERT_EQ(BuildJobReply(job, level, 0xFFFFFFFF, &reply), 0u);
    ThroughTheWire(reply, &received);
    BatchJobInfo decoded;
    ASSERT_EQ(DecodeJob(received, level, &decoded), 0u);
    ExpectSame(decoded, job, level);
    // Level 1 is the count and three numbers, 4 in all. Level 2 adds six more figures, four list
    // lengths and the recurrence: 4 + 6 + 4 + 1 = 15.
    EXPECT_EQ(received.numberCount, level == 1 ? 4u : 15u);
  }
  Body list;
  // A well-formed list of two is still a bad body for DecodeJob, which wants exactly one record.
  ASSERT_EQ(BuildJobListReply({Summary("1.A"), Summary("2.A")}, 1, 0xFFFFFFFF, &list), 0u);
  BatchJobInfo job;
  EXPECT_EQ(DecodeJob(list, 1, &job), BATCH_ERR_BAD_BODY);
}

// The figures of a 32-bit client's records: level 1 is 28 and the three strings with their NULs;
// level 2 is 124, the eleven strings, and per list its entries with NULs, 4 per entry and 7; a
// missing field counts nothing; a level-2 reply adds 4 per job for its recurrence.
TEST(JobWireTest, SizeFigures) {
  // No text is set, so level 1 is its fixed 28 bytes, and level 2 is 124 plus 7 for each of the
  // four empty lists, 152 in all. An unknown level gives 0.
  BatchJobInfo empty;
  EXPECT_EQ(JobRecordSize(empty, 1), 28u);
  EXPECT_EQ(JobRecordSize(empty, 2), 124u + 4 * 7);
  EXPECT_EQ(JobRecordSize(empty, 3), 0u);
  BatchJobInfo blank;
  // Present but empty differs from missing: each of the three texts now costs its NUL, so 28
  // becomes 31.
  blank.id = blank.owner = blank.jobName = "";
  EXPECT_EQ(JobRecordSize(blank, 1), 31u);
  BatchJobInfo summary = Summary("1.A");  // "1.A", "HOST\alice", "nightly build"
  EXPECT_EQ(JobRecordSize(summary, 1), 28u + 4 + 11 + 14);
  BatchJobInfo full = Full("1.A", 1);
  // Strings: 4 + 11 + 14 + 6 + 18 + 8 + 1 + 8 + 11 + 8 + 7; lists: environment "VAR0=value",
  // in files "in0", out files "out0", mail names "alice@host", each 4 + 7 for one entry.
  const DWORD strings = 4 + 11 + 14 + 6 + 18 + 8 + 1 + 8 + 11 + 8 + 7;
  // One term per list: the entry with its NUL, then 4 + 7. "VAR0=value" is 10 characters, hence 11
  // + 11.
  const DWORD lists = (11 + 11) + (4 + 11) + (5 + 11) + (11 + 11);
  EXPECT_EQ(JobRecordSize(full, 2), 124u + strings + lists);

  // The needed figures are worked out by hand. Two summaries take 2 * (28 + 29), where 29 is 4 +
  // 11 + 14; level 2 adds 4 per job for the recurrence.
  struct Case {
    const char* what;
    DWORD level;
    std::vector<BatchJobInfo> jobs;
    DWORD needed;
  } cases[] = {
      {"two summaries", 1, {summary, summary}, 2 * (28 + 29)},
      {"two empty full records", 2, {empty, empty}, 2 * (152 + 4)},
      {"one full record", 2, {full}, 124 + strings + lists + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Body tight, small;
    // Tries both sides of the boundary: exactly the needed size gives the list, one byte less
    // gives the too-small answer, which must name the same figure.
    ASSERT_EQ(BuildJobListReply(c.jobs, c.level, c.needed, &tight), 0u);
    DWORD needed = 0;
    EXPECT_FALSE(IsReplyTooSmall(tight, &needed));
    ASSERT_EQ(BuildJobListReply(c.jobs, c.level, c.needed - 1, &small), 0u);
    ASSERT_TRUE(IsReplyTooSmall(small, &needed));
    EXPECT_EQ(needed, c.needed);
  }
  Body one;
  // A single job counts its recurrence as well: 124 + 28 + 4 = 156.
  ASSERT_EQ(BuildJobReply(empty, 2, 0, &one), 0u);
  DWORD needed = 0;
  ASSERT_TRUE(IsReplyTooSmall(one, &needed));
  EXPECT_EQ(needed, 156u);
  Body refused;
  EXPECT_EQ(BuildJobReply(empty, 3, 0xFFFFFFFF, &refused), static_cast<DWORD>(ERROR_INVALID_LEVEL));
  // An invalid level is refused before anything is appended to the body.
  EXPECT_EQ(refused.numberCount, 0u);
}

// Replies whose figures the sections do not back.
TEST(JobWireTest, FiguresWithoutEntriesAreBadReplies) {
  // Bodies laid out by hand. The first number is the record count; at level 2 positions 10 to 13
  // hold the lengths of environment, in files, out files and mail names, and the recurrence ends
  // the list.
  struct Case {
    const char* what;
    DWORD level;
    std::vector<DWORD> numbers;
    std::vector<const char*> strings;
    std::vector<const char*> strings2;
    // The number of 8-byte time blobs, three for one full record. A negative value means that many
    // blobs with the third cut to 7 bytes.
    int times;
  } cases[] = {
      {"empty body", 1, {}, {}, {}, 0},
      {"a count of four billion records", 1, {0xFFFFFFF0, 1, 2, 3}, {"a", "", ""}, {}, 0},
      {"a record short of a string", 1, {1, 1, 2, 3}, {"a", ""}, {}, 0},
      {"a string left over", 1, {1, 1, 2, 3}, {"a", "", "", "x"}, {}, 0},
      {"a second string at level 1", 1, {1, 1, 2, 3}, {"a", "", ""}, {"E=1"}, 0},
      {"an environment length beyond the entries",
       2,
       {1, 1, 2, 3, 32, 0, 0, 0, 0, 0, 0x7FFFFFFF, 0, 0, 0, 0},
       {"a", "", "", "", "", "", "", "", "", "", ""},
       {"E=1"},
       3},
      {"a mail-name length beyond the strings",
       2,
       {1, 1, 2, 3, 32, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0},
       {"a", "", "", "", "", "", "", "", "", "", "", "m"},
       {},
       3},
      {"level 2 without the recurrence",
       2,
       {1, 1, 2, 3, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {"a", "", "", "", "", "", "", "", "", "", ""},
       {},
       3},
      {"level 2 with a recurrence too many",
       2,
       {1, 1, 2, 3, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 8},
       {"a", "", "", "", "", "", "", "", "", "", ""},
       {},
       3},
      {"level 2 without the times",
       2,
       {1, 1, 2, 3, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7},
       {"a", "", "", "", "", "", "", "", "", "", ""},
       {},
       2},
      {"a time of 7 bytes",
       2,
       {1, 1, 2, 3, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7},
       {"a", "", "", "", "", "", "", "", "", "", ""},
       {},
       -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Body reply;
    for (DWORD n : c.numbers) AddNumber(n, &reply);
    for (const char* s : c.strings) AddString(s, &reply);
    for (const char* s : c.strings2) AddString2(s, &reply);
    const BYTE time[8] = {};
    int times = c.times < 0 ? -c.times : c.times;
    for (int i = 0; i < times; ++i) AddBlob(time, c.times < 0 && i == 2 ? 7 : 8, &reply);
    // The output holds a record beforehand, so the checks below also show that a refused reply
    // does not touch the caller's vector.
    std::vector<BatchJobInfo> decoded = {Summary("kept")};
    EXPECT_EQ(DecodeJobList(reply, c.level, &decoded), BATCH_ERR_BAD_BODY);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(Value(decoded[0].id), "kept");
  }
  // The same numbers with everything in place decode: the table's rows fail for their fault.
  Body good;
  // One job with empty lists: a count of 1, nine figures, four zero lengths and the recurrence 7.
  // Eleven strings and three times complete it.
  for (DWORD n : {1u, 1u, 2u, 3u, 32u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 7u}) AddNumber(n, &good);
  for (int i = 0; i < 11; ++i) AddString(i ? "" : "a", &good);
  const BYTE time[8] = {};
  for (int i = 0; i < 3; ++i) AddBlob(time, 8, &good);
  std::vector<BatchJobInfo> decoded;
  EXPECT_EQ(DecodeJobList(good, 2, &decoded), 0u);
  // The body is sound at level 2, so this refusal comes from the level alone.
  EXPECT_EQ(DecodeJobList(good, 3, &decoded), static_cast<DWORD>(ERROR_INVALID_LEVEL));
}

// What qclient sends holds what the service's section checks need, in the places its handlers
// read them.
TEST(JobWireTest, RequestsCarryWhatTheServiceReads) {
  // The default priority constant is expected as 2000 in the level 1 and level 2 rows below.
  BatchJobSettings settings{"4.H", "renamed", kJobDefaultPriority, 64, 0};
  struct Case {
    const char* what;
    DWORD code;
    DWORD level;
    // Builds the request when the loop reaches the row. The set rows capture settings by
    // reference, so changing it before the loop would change what they send.
    std::function<DWORD(MessageBody*)> build;
    std::vector<DWORD> numbers;
    std::vector<std::string> strings;
  } cases[] = {
      {"list a queue",
       REQUEST_ENUM_JOBS,
       2,
       [](MessageBody* b) { return BuildEnumJobsRequest(2, 4096, "night", b); },
       {2, 4096},
       {"night"}},
      {"list every job",
       REQUEST_ENUM_JOBS,
       1,
       [](MessageBody* b) { return BuildEnumJobsRequest(1, 10, "", b); },
       {1, 10},
       {""}},
      {"one job",
       REQUEST_GET_JOB,
       1,
       [](MessageBody* b) { return BuildGetJobRequest(1, 99, "4.H", b); },
       {1, 99},
       {"4.H"}},
      {"change at level 1",
       REQUEST_SET_JOB,
       1,
       [&](MessageBody* b) { return BuildSetJobRequest(1, settings, "H\\me", b); },
       {1, 2000},
       {"4.H", "renamed", "H\\me"}},
      {"change at level 2",
       REQUEST_SET_JOB,
       2,
       [&](MessageBody* b) { return BuildSetJobRequest(2, settings, "H\\me", b); },
       {2, 2000, 64, 0},
       {"4.H", "renamed", "H\\me"}},
      {"hold",
       REQUEST_HOLD_JOB,
       1,
       [](MessageBody* b) { return BuildHoldRequest(3, "4.H", "H\\me", b); },
       {3},
       {"4.H", "H\\me"}},
      {"move",
       REQUEST_MOVE_JOB,
       1,
       [](MessageBody* b) { return BuildMoveJobRequest("4.H", "day", "H\\me", b); },
       {},
       {"4.H", "day", "H\\me"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Body request, received;
    ASSERT_EQ(c.build(&request), 0u);
    ThroughTheWire(request, &received);
    // The section check uses the service's own rule for the code and level. It covers what must be
    // there; the comparisons below add the exact values and their order.
    EXPECT_EQ(CheckSections(received, RequestSections(c.code, c.level)), 0u);
    // Copies the section by pointer and count. The move request has no numbers, which makes this
    // an empty range.
    std::vector<DWORD> numbers(received.numbers, received.numbers + received.numberCount);
    EXPECT_EQ(numbers, c.numbers);
    std::vector<std::string> strings(received.strings, received.strings + received.stringCount);
    EXPECT_EQ(strings, c.strings);
  }
  // A negative priority travels as its 32-bit pattern.
  settings.priority = -5;
  Body request;
  ASSERT_EQ(BuildSetJobRequest(1, settings, "H\\me", &request), 0u);
  // -5 is sent as 0xFFFFFFFB, and the cast back to LONG restores it. The priority follows the
  // level, hence index 1.
  EXPECT_EQ(static_cast<LONG>(request.numbers[1]), -5);
}

// The reason reply: three numbers, the text and an 8-byte time, nothing else.
TEST(JobWireTest, TheReasonReplyHoldsExactlyItsEntries) {
  // Lays out a reply from its numbers, texts and blob lengths, so that each case below can depart
  // from the good one in a single place.
  auto reply = [](std::initializer_list<DWORD> numbers, std::initializer_list<const char*> texts,
                  std::initializer_list<DWORD> times, MessageBody* body) {
    for (DWORD n : numbers) AddNumber(n, body);
    for (const char* text : texts) AddString(text, body);
    for (DWORD length : times) {
      // Nine bytes, since one case asks for a blob of length 9 and AddBlob must not be told to
      // read past the array.
      BYTE time[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
      AddBlob(time, length, body);
    }
  };
  Body good;
  reply({kJobReasonRetryAt, 3, 300}, {"retry 3 of 300 at 14:05"}, {8}, &good);
  Body wired;
  ThroughTheWire(good, &wired);
  BatchJobReason reason;
  ASSERT_EQ(DecodeJobReason(wired, &reason), 0u);
  EXPECT_EQ(reason.code, static_cast<DWORD>(kJobReasonRetryAt));
  EXPECT_EQ(reason.first, 3u);
  EXPECT_EQ(reason.second, 300u);
  // The time is read lowest byte first: the bytes 1 to 8 give 0x08 at the top and 0x01 at the
  // bottom.
  EXPECT_EQ(reason.time, 0x0807060504030201ull);
  EXPECT_EQ(reason.text, "retry 3 of 300 at 14:05");
  // Each row has one entry too few, one too many or a time of the wrong length. The codes and
  // texts themselves are harmless, so the counts and lengths have to cause the refusal.
  struct Case {
    const char* what;
    std::function<void(MessageBody*)> fill;
  } cases[] = {
      {"two numbers",
       [&](MessageBody* b) {
         reply({1, 0}, {"t"}, {8}, b);
       }},
      {"no text",
       [&](MessageBody* b) {
         reply({1, 0, 0}, {}, {8}, b);
       }},
      {"a time of 9 bytes",
       [&](MessageBody* b) {
         reply({1, 0, 0}, {"t"}, {9}, b);
       }},
      {"a number more",
       [&](MessageBody* b) {
         reply({1, 0, 0, 0}, {"t"}, {8}, b);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Body bad;
    c.fill(&bad);
    // Preset text shows that a refused reply leaves the caller's reason unchanged.
    BatchJobReason kept;
    kept.text = "kept";
    EXPECT_EQ(DecodeJobReason(bad, &kept), BATCH_ERR_BAD_BODY);
    EXPECT_EQ(kept.text, "kept");
  }
  // The request is the job's id as its single string, and that satisfies the service's section
  // rule.
  Body request;
  ASSERT_EQ(BuildJobReasonRequest("12.HOST", &request), 0u);
  ASSERT_EQ(request.stringCount, 1u);
  EXPECT_STREQ(request.strings[0], "12.HOST");
  EXPECT_TRUE(HasSections(request, RequestSections(REQUEST_JOB_REASON)));
}

}  // namespace
