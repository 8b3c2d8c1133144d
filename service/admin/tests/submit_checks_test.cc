// The submission's own checks that need no server: the run priority against a queue's limit with
// the default priority taken for 2000, and the shape a requested job id must have.
#include <gtest/gtest.h>

#include <string>

#include "admin/submit_job.h"
#include "qclient/protocol.h"
#include "queue/batch_queue.h"

namespace {

TEST(ValidateJobLimits, EachRunPriorityAgainstEachLimit) {
  // Idle (64) < normal (32) < high (128) < realtime (256).
  struct Case {
    DWORD limit, run;
    bool accepted;
  };
  // The values do not rise with the priority, so a plain comparison of numbers would be wrong:
  // limit 64 must refuse 32, and limit 32 must accept 64.
  const Case cases[] = {
      {32, 64, true},    {32, 32, true},   {32, 128, false}, {32, 256, false}, {64, 64, true},
      {64, 32, false},   {64, 128, false}, {64, 256, false}, {128, 32, true},  {128, 128, true},
      {128, 256, false}, {256, 256, true}, {256, 128, true}, {256, 32, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " / " + std::to_string(c.run));
    BatchQueue queue(1);
    queue.SetRunPriorityLimit(c.limit);
    // Makes sure the setter took the limit; otherwise the case would be judged against another
    // one.
    ASSERT_EQ(queue.run_priority_limit(), c.limit);
    // An ordinary priority, which must come back unchanged whether the run priority is accepted or
    // refused.
    LONG priority = 3;
    EXPECT_EQ(admin::ValidateJobLimits(queue, &priority, c.run, 0),
              c.accepted ? 0u : BATCH_ERR_RUN_PRIORITY_LIMIT);
    EXPECT_EQ(priority, 3);
  }
}

TEST(ValidateJobLimits, PriorityTwoThousandBecomesTheQueuesDefault) {
  BatchQueue queue(1);
  queue.SetDefaultPriority(5);
  // 2000 lies outside the range of -1024 to 1023 that a submission may ask for, so it cannot be
  // mistaken for a real priority.
  LONG priority = 2000;
  EXPECT_EQ(admin::ValidateJobLimits(queue, &priority, 64, 0), 0u);
  EXPECT_EQ(priority, 5);
}

TEST(JobIdShape, OnlyTheServicesOwnShapeIsAccepted) {
  struct Case {
    std::string id;
    bool accepted;
  };
  // The two long ids mark the length limit: "1." and kMaxRequestedJobId - 2 letters give exactly
  // the maximum, one letter more is refused.
  const Case cases[] = {
      {"12.host", true},
      {"12_3.host.example-1", true},
      {"0.h", true},
      {"1." + std::string(admin::kMaxRequestedJobId - 2, 'h'), true},
      {"1." + std::string(admin::kMaxRequestedJobId - 1, 'h'), false},
      {"", false},
      {"12", false},
      {".host", false},
      {"12.", false},
      {"12_.host", false},
      {"_3.host", false},
      {"a2.host", false},
      {"12.ho st", false},
      {"12.host\\x", false},
      {"12.host\t", false},
      {"12.host/..", false},
      {"12..host", false},
      {"12.-host", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(admin::IsServiceJobIdShape(c.id.c_str()), c.accepted);
  }
  // Tested apart from the table, whose std::string ids cannot hold a null pointer.
  EXPECT_FALSE(admin::IsServiceJobIdShape(nullptr));
}

}  // namespace
