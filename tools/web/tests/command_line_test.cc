// qweb's command line: the listening address (loopback unless asked otherwise), the options'
// usage errors, and the built program's refusal to run as the superuser.
#include "command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/run_program.h"

namespace {

// Carries either outcome of one parse, so that a table row can compare both kinds the same way:
// `ok` tells whether `listen` holds an address or a message.
struct Parsed {
  bool ok;
  std::string listen;  // the address taken, or a piece of the usage problem
};

// Turns the exception into a value. Only UsageProblem is caught; anything else thrown escapes and
// fails the test that called it.
Parsed Parse(std::vector<std::string> words) {
  tools::Arguments arguments(std::move(words));
  try {
    return {true, qweb::ParseOptions(arguments).listen.Text()};
  } catch (const tools::UsageProblem& problem) {
    return {false, problem.what()};
  }
}

TEST(CommandLine, ListensOnLoopbackUnlessRemoteIsAskedFor) {
  struct Case {
    std::vector<std::string> words;
    bool ok;
    std::string expected;
  } cases[] = {
      {{}, true, "127.0.0.1:8088"},
      {{"--listen", "127.0.0.1:0"}, true, "127.0.0.1:0"},
      {{"--listen", "localhost:9000"}, true, "127.0.0.1:9000"},
      {{"--listen", "127.1.2.3"}, true, "127.1.2.3:8088"},
      {{"--listen", "9001"}, true, "127.0.0.1:9001"},
      {{"--listen", ":9002"}, true, "127.0.0.1:9002"},
      {{"--listen", "0.0.0.0:80"}, false, "not a loopback address"},
      {{"--listen", "192.168.1.5:8088"}, false, "not a loopback address"},
      {{"--listen", "0.0.0.0:80", "--allow-remote"}, true, "0.0.0.0:80"},
      {{"--allow-remote", "--listen", "10.1.2.3:8088"}, true, "10.1.2.3:8088"},
      {{"--listen", "127.0.0.1:65536"}, false, "the port must be"},
      {{"--listen", "127.0.0.1:"}, false, "the port must be"},
      {{"--listen", "127.0.0.256"}, false, "IPv4 address"},
      {{"--listen", "127.0.0"}, false, "IPv4 address"},
      {{"--listen", "::1"}, false, "IPv4 address"},
      {{"--listen", "[::1]:9003"}, true, "[::1]:9003"},
      {{"--listen", "[::1]"}, true, "[::1]:8088"},
      {{"--listen", "[::ffff:127.0.0.1]:80"}, true, "[::ffff:127.0.0.1]:80"},
      {{"--listen", "[::]:80"}, false, "not a loopback address"},
      {{"--listen", "[::]:80", "--allow-remote"}, true, "[::]:80"},
      {{"--listen", "[fe80::1"}, false, "IPv6 address in brackets"},
      {{"--listen", "[::1]x"}, false, "IPv6 address in brackets"},
      {{"--listen", "[::1]:"}, false, "the port must be"},
      {{"--listen", "[1.2.3.4]"}, false, "IPv6 address in brackets"},
      {{"--listen", "01.2.3.4"}, false, "IPv4 address"},
      {{"--listen", "web.example:80"}, false, "IPv4 address"},
      {{"--listen"}, false, "--listen needs a value"},
      {{"--cache-ms", "60001"}, false, "--cache-ms '60001'"},
      {{"--cache-ms", "x"}, false, "--cache-ms 'x'"},
      {{"--cache-ms", "0", "--host", "other"}, true, "127.0.0.1:8088"},
      {{"--port", "80"}, false, "unknown option '--port'"},
  };
  for (const Case& c : cases) {
    std::string joined;
    // The trace shows the row's words when an expectation fails, since the rows have no names.
    for (const std::string& w : c.words) joined += w + " ";
    SCOPED_TRACE(joined);
    Parsed parsed = Parse(c.words);
    EXPECT_EQ(parsed.ok, c.ok) << parsed.listen;
    EXPECT_NE(parsed.listen.find(c.expected), std::string::npos) << parsed.listen;
  }
}

// The usage half runs under any account. When the test runs as root it also shows that options are
// judged before the account, because status 2 comes back rather than 1.
TEST(CommandLine, TheProgramRefusesTheSuperuserAndNamesUsageErrors) {
  platform_test::RunningProgram remote("qweb", {"--listen", "0.0.0.0:0"});
  platform_test::ProgramResult usage = remote.Finish();
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("qweb: --listen '0.0.0.0:0': not a loopback address"), std::string::npos)
      << usage.err;
  // Skipping leaves the test here, after the usage checks have already counted.
  if (::geteuid() != 0) GTEST_SKIP() << "the superuser's refusal needs the test to run as root";
  // A loopback address is used so that the account is the one thing left to refuse.
  platform_test::RunningProgram as_root("qweb", {"--listen", "127.0.0.1:0"});
  platform_test::ProgramResult refused = as_root.Finish();
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("qweb: refusing to run as root: run qweb as an ordinary account"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.out, "");
}

}  // namespace
