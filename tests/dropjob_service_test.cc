// dropjob against a real service, run by an ordinary account when test accounts can be made: jobs
// the service does not know get the refusal's line on standard error and the status is 1 (the
// abort of an unknown job is refused with a code other than "not running", so no delete follows).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "service_instance.h"
#include "testing/run_program.h"
#include "testing/test_accounts.h"

namespace {

using e2e::RunningService;

TEST_F(RunningService, DropjobReportsJobsTheServiceDoesNotKnow) {
  platform_test::ProgramOptions options;
  std::unique_ptr<platform_test::TestAccounts> accounts;
  if (platform_test::TestAccounts::CanCreate()) {
    accounts = std::make_unique<platform_test::TestAccounts>();
    ASSERT_TRUE(accounts->ok());
    options.uid = accounts->uid_b;
    options.gid = accounts->gid_b;
  }
  const std::string refusal = "There is no job with that identifier.\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"1.HOST", "2.HOST"}, "Dropjob[1.HOST]: " + refusal + "Dropjob[2.HOST]: " + refusal},
      {{"-k", "3.HOST"}, "Dropjob[3.HOST]: " + refusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    platform_test::RunningProgram program(std::string(e2e::kBinDir) + "/dropjob", c.args, options);
    platform_test::ProgramResult result = program.Finish();
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

}  // namespace
