// qadmin against a real service, run by an ordinary account when test accounts can be made: a
// request the service has no handler for is refused with the message catalog's text.
#include <gtest/gtest.h>

#include <string>

#include "service_instance.h"
#include "testing/run_program.h"
#include "testing/test_accounts.h"

namespace {

using e2e::RunningService;

TEST_F(RunningService, QadminShowsTheRefusalOfARequestWithoutHandler) {
  platform_test::ProgramOptions options;
  std::unique_ptr<platform_test::TestAccounts> accounts;
  if (platform_test::TestAccounts::CanCreate()) {
    accounts = std::make_unique<platform_test::TestAccounts>();
    ASSERT_TRUE(accounts->ok());
    options.uid = accounts->uid_b;
    options.gid = accounts->gid_b;
  }
  // Listing needs no right, so the refusal can only be the missing handler's.
  platform_test::RunningProgram program(std::string(e2e::kBinDir) + "/qadmin", {"list"}, options);
  platform_test::ProgramResult result = program.Finish();
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "qadmin: list the queues: The batch server does not support this request. (error "
            "0x10000013)\n");
}

}  // namespace
