// usermap run as a program on a temporary instance: a session of steps, each with its exit
// status and what it prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mapping/user_mapping.h"
#include "testing/run_program.h"
#include "testing/test_accounts.h"
#include "testing/test_instance.h"

namespace {

using platform_test::RunProgram;

// Runs the usermap program on a temporary instance and compares its exit status, output and error
// text with tables of expectations. The first test covers help, version and usage errors and needs
// no account. The second runs only where test accounts can be created and is one session: its
// steps share the instance, so each meets the mappings and the password left by the steps before
// it. WriteKey puts the instance's credential.key in place before that session starts.
void WriteKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  unsigned char key[96];
  // The pattern is the same on every run: 1, 6, 11 and so on, wrapping at i = 51, where 256
  // becomes 0.
  for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<unsigned char>(i * 5 + 1);
  ASSERT_EQ(::write(fd, key, sizeof key), 96);
  ::close(fd);
}

TEST(Usermap, HelpVersionAndUsageErrors) {
  platform_test::TemporaryInstance instance;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {{"--help"}, 0, "usage: usermap", ""},
      {{"--version"}, 0, "usermap (qarden)", ""},
      {{}, 2, "", "usermap: usermap needs a command"},
      {{"frobnicate"}, 2, "", "unknown command 'frobnicate'"},
      {{"add", "h"}, 2, "", "add needs USER"},
      {{"add", "a\\b", "u", "x"}, 2, "", "HOST 'a\\b'"},
      {{"list", "extra"}, 2, "", "unexpected argument 'extra'"},
      {{"remove", "h", "u"}, 1, "", "no such mapping"},
  };
  // The expected texts are searched for inside the output, so a case names only the telling words
  // of a message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    auto result = RunProgram("usermap", c.args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
  }
}

TEST(Usermap, SessionOfAnAdministrator) {
  if (!platform_test::TestAccounts::CanCreate()) GTEST_SKIP() << "needs the superuser";
  platform_test::TemporaryInstance instance;
  WriteKey(instance.root() + "/credential.key");
  platform_test::TestAccounts accounts;
  ASSERT_TRUE(accounts.ok());
  const std::string a = accounts.user_a;
  // The order matters. The second add must find the first one's mapping, and the 32 characters are
  // one more than a password may have, so that step stores nothing.
  struct Step {
    std::vector<std::string> args;
    std::optional<std::string> input;
    int status;
    std::string out;
    std::string err;
  } steps[] = {
      {{"list"}, {}, 0, "", ""},
      {{"add", "hostB", "*", a}, {}, 0, "has no stored password yet", ""},
      {{"add", "hostB", "*", a}, {}, 1, "", "the mapping exists already (error 183)"},
      {{"add", "h", "u", accounts.group}, {}, 1, "", "is not a user account (error 1367)"},
      {{"add", "h", "u", "nosuchaccount-x"}, {}, 1, "", "unknown account 'nosuchaccount-x'"},
      {{"list"}, {}, 0, "", ""},  // no stored password: not listed
      {{"password", a}, std::string(32, 'p') + "\n", 1, "", "at most 31 characters"},
      {{"password", a}, "secret word\n", 0, "", ""},
      {{"list"}, {}, 0, "hostB\\* -> ", ""},
      {{"list", "--json"}, {}, 0, "\"host\": \"hostB\"", ""},
      {{"add", "*", "*", a}, {}, 0, "mapped *\\* to " + a + "\n", ""},
      {{"remove", "hostB", "*"}, {}, 0, "", ""},
      {{"remove", "*", "*"}, {}, 0, "", ""},
      {{"list"}, {}, 0, "", ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args[0] + (step.args.size() > 1 ? " " + step.args[1] : ""));
    platform_test::ProgramOptions options;
    options.input = step.input;
    auto result = RunProgram("usermap", step.args, options);
    EXPECT_EQ(result.status, step.status) << result.err;
    // A search for an empty text succeeds in any output, so a plain list that should print nothing
    // is compared exactly.
    if (step.out.empty() && step.args[0] == "list" && step.status == 0 && step.args.size() == 1)
      EXPECT_EQ(result.out, "");
    EXPECT_NE(result.out.find(step.out), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(step.err), std::string::npos) << result.err;
    // Asks the mapping library itself: hostB\x has no entry of its own and falls back to hostB\*,
    // and the password must come back without its newline. The buffer of 32 holds 31 characters
    // and the ending null.
    if (step.args[0] == "password" && step.status == 0) {
      char domain[256], name[256], password[32];
      ASSERT_TRUE(mapping::MapUser("hostB\\x", domain, name, password));
      EXPECT_STREQ(password, "secret word");
    }
  }
}

}  // namespace
