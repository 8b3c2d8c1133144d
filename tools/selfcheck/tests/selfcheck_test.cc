// End-to-end tests of platform_selfcheck: the built program checks instance roots made here with
// and without each of their pieces, and answers the command-line conventions of every command.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "testing/run_program.h"
#include "testing/test_instance.h"

namespace {

namespace fs = std::filesystem;
using platform_test::ProgramResult;
using platform_test::RunProgram;

// Counts newlines, so a last line without one is not counted.
size_t Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

// The pieces scripts/new-instance makes, each made unless the test leaves it out.
struct Pieces {
  // The defaults describe a complete instance, so a test names only the piece it leaves out.
  bool registry = true;
  bool spool = true;
  bool catalogs = true;
  // Has an effect only while catalogs is true, since the file is removed from the copy just made.
  const char* without_catalog = nullptr;  // one catalog left out of the instance's copy
};

// Returns void because ASSERT_EQ needs that. A failed assertion leaves this helper only, and the
// calling test runs on with the failure recorded.
void MakeInstance(const std::string& root, const Pieces& pieces) {
  if (pieces.spool) fs::create_directories(root + "/windows/system32/spool");
  if (pieces.catalogs) {
    fs::copy(platform_test::BinaryDirectory() + "/resources", root + "/resources",
             fs::copy_options::recursive);
    if (pieces.without_catalog)
      fs::remove(root + "/resources/en/" + std::string(pieces.without_catalog) + ".cat");
  }
  if (pieces.registry) {
    // Creating a key is what makes the registry database. The call is not given root, so it works
    // on the instance in force; the caller's TemporaryInstance must still be alive.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
}

TEST(SelfcheckTest, ACompleteInstancePasses) {
  platform_test::TemporaryInstance instance;
  // The empty braces keep every default of Pieces, so nothing is left out.
  MakeInstance(instance.root(), {});
  ProgramResult r = RunProgram("platform_selfcheck", {});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // The runs of spaces match the program's 44-column padding of names, so a change of that width
  // has to be made here too.
  for (const char* line : {"registry database                            ok",
                           "spool directory                              ok",
                           "catalog qardenevt                            ok", "self-check passed"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// Takes away one piece at a time and expects status 1, a single line on standard error and the
// failed verdict on standard output.
TEST(SelfcheckTest, AMissingPieceFailsAndIsNamed) {
  struct Case {
    const char* what;
    Pieces pieces;
    std::string problem;  // relative to the root
  } cases[] = {
      {"registry", {.registry = false}, "the registry database ROOT/registry.db is missing"},
      {"spool", {.spool = false}, "the spool directory ROOT/windows/system32/spool is missing"},
      {"catalog",
       {.without_catalog = "msgcat"},
       "the catalog msgcat is missing from ROOT/resources"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh instance for each case keeps the pieces of one case from satisfying the next.
    platform_test::TemporaryInstance instance;
    MakeInstance(instance.root(), c.pieces);
    ProgramResult r = RunProgram("platform_selfcheck", {});
    EXPECT_EQ(r.status, 1) << r.out;
    std::string problem = c.problem;
    // ROOT stands in for a path known only at run time. Each problem must contain it, because
    // replace throws when find returns npos.
    problem.replace(problem.find("ROOT"), 4, instance.root());
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    // Searching backwards from position 0 makes this a prefix test; the line goes on with the
    // advice checked below and, for a catalog, an error text.
    EXPECT_EQ(r.err.rfind(
                  "platform_selfcheck: check the instance " + instance.root() + ": " + problem, 0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("scripts/new-instance DIR"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("MISSING"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("self-check FAILED"), std::string::npos) << r.out;
    // Bites only in the registry case: the database left out before the run must still be absent
    // after it.
    EXPECT_FALSE(fs::exists(instance.root() + "/registry.db") && !c.pieces.registry)
        << "checking makes nothing";
  }
}

// The conventions every command keeps: --help and --version on standard output with status 0; a
// usage error is one line naming the bad argument, status 2; a failure says what is missing,
// status 1, after a line naming a missing instance root.
TEST(SelfcheckTest, AnswersHelpVersionUsageErrorsAndFailuresAsEveryCommand) {
  // Left without any pieces on purpose: help, version and usage errors have to work before an
  // instance is complete.
  platform_test::TemporaryInstance instance;
  struct Case {
    std::vector<std::string> args;
    int status;
    // For status 0 this is how standard output begins, which leaves the version number open;
    // otherwise it is the whole of standard error.
    const char* shows;
  } cases[] = {
      {{"--help"}, 0, "usage: platform_selfcheck"},
      {{"--version"}, 0, "platform_selfcheck (qarden) "},
      {{"--verbose"},
       2,
       "platform_selfcheck: unexpected argument '--verbose' (platform_selfcheck --help shows the "
       "usage)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ProgramResult r = RunProgram("platform_selfcheck", c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(r.out.rfind(c.shows, 0), 0u) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err, c.shows);
    }
  }
  EXPECT_EQ(Lines(RunProgram("platform_selfcheck", {"--version"}).out), 1u);

  platform_test::ProgramOptions elsewhere;
  // A directory under the temporary root that nobody makes, so the path is sure not to exist.
  elsewhere.environment = {{"QARDEN_ROOT", instance.root() + "/nowhere"}};
  ProgramResult missing = RunProgram("platform_selfcheck", {}, elsewhere);
  EXPECT_EQ(missing.status, 1);
  // The whole text is compared, so both lines and their order are fixed.
  EXPECT_EQ(missing.err, "platform_selfcheck: the instance root " + instance.root() +
                             "/nowhere does not exist (QARDEN_ROOT names the instance root; "
                             "scripts/new-instance DIR makes one)\n"
                             "platform_selfcheck: check the instance: there is no instance root "
                             "to check\n");
}

}  // namespace
