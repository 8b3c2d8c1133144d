// The job environment: the block's order and replacement rules, the order of the build (job,
// registry, machine, user, batch variables) against fixed registry fixtures, expansion against the
// block rather than the service's environment, the home directory's forms and sizes, and a real
// account's profile hive (superuser only), read again whenever it changed and only then.
#include "exec/job_environment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "platform/account.h"
#include "platform/error.h"
#include "platform/profile.h"
#include "platform/system.h"
#include "platform/token.h"
#include "testing/test_accounts.h"
#include "testing/test_instance.h"

namespace {

using exec::EnvironmentBlock;

// Walks the block as back-to-back NUL-terminated strings and stops at an empty one, so it relies
// on the extra NUL that closes the block. An entry with an empty value, such as "EMPTY=", does not
// stop it.
std::vector<std::string> Entries(const EnvironmentBlock& block) {
  std::vector<std::string> entries;
  for (const char* at = block.data(); *at; at += std::strlen(at) + 1) entries.push_back(at);
  return entries;
}

TEST(EnvironmentBlockTest, EntriesStaySortedAndANameIsOneEntryWhateverItsCase) {
  EnvironmentBlock block;
  EXPECT_EQ(block.size(), 0u);
  // A null or empty name is refused with false and must leave nothing behind, or the exact list
  // compared below would differ.
  EXPECT_FALSE(block.Set(nullptr, "x"));
  EXPECT_FALSE(block.Set("", "x"));
  ASSERT_TRUE(block.Set("Path", "a"));
  ASSERT_TRUE(block.Set("A_B", "1"));
  ASSERT_TRUE(block.Set("AB", "2"));  // '_' sorts after 'B' only once folded letters compare
  ASSERT_TRUE(block.Set("PATH", "b"));
  // With a null value the first argument is taken as a complete NAME=value entry, and a further
  // '=' stays in it unchanged.
  ASSERT_TRUE(block.Set("Z=whole=entry", nullptr));
  ASSERT_TRUE(block.Set("EMPTY", ""));
  // In ASCII 'B' is 66, '_' is 95 and 'b' is 98, so "AB" before "A_B" holds only if names are
  // compared in upper case; folding to lower case would swap them. "PATH=b" shows that the later
  // Set replaced both the value and the spelling of "Path=a".
  std::vector<std::string> want = {"AB=2", "A_B=1", "EMPTY=", "PATH=b", "Z=whole=entry"};
  EXPECT_EQ(Entries(block), want);
  // The size counts each entry with its own NUL: 5 + 6 + 7 + 7 + 14 = 39.
  size_t bytes = 0;
  for (const auto& entry : want) bytes += entry.size() + 1;
  EXPECT_EQ(block.size(), bytes);
  // The NUL that closes the block lies just past size() and is not counted in it. In an empty
  // block it would be the first byte.
  EXPECT_EQ(block.data()[block.size()], '\0');
  bool found = false;
  // Find returns a byte offset and ignores case. PATH starts after AB, A_B and EMPTY at 5 + 6 + 7
  // = 18, which is 39 - 6 - 1 - 14, where 14 is the Z entry with its NUL.
  EXPECT_EQ(block.Find("path", &found), bytes - std::strlen("PATH=b") - 1 - 14);
  EXPECT_TRUE(found);
  // For a missing name that sorts after the others, the offset is the end of the entries, 39, and
  // only the flag tells this apart from a hit.
  EXPECT_EQ(block.Find("ZZ", &found), bytes);
  EXPECT_FALSE(found);
}

// Creates the key when it is missing and stores exactly data.size() bytes. Text values must
// therefore bring their NUL, see Sz, while an empty string stores a value of no bytes. A failed
// ASSERT here leaves only this helper; the calling test goes on.
void SetValue(HKEY root, const std::string& key_name, const char* name, DWORD type,
              const std::string& data) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(root, key_name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Keeps the terminating NUL inside the string's size, so "sys" becomes 4 bytes as registry text
// expects.
std::string Sz(const char* text) { return std::string(text, std::strlen(text) + 1); }

// A temporary instance with a machine environment and a default user environment.
class JobEnvironmentTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so instance_ already exists when these values
  // are written, and source_ can be changed by one test without touching the next.
  void SetUp() override {
    // JOBDIR is defined only by the job's entries below, so this value expands only if those are
    // in the block before the registry is read.
    SetValue(HKEY_LOCAL_MACHINE, SYSTEM_ENVIRONMENT_KEY, "Path", REG_EXPAND_SZ,
             Sz("%JOBDIR%\\bin"));
    SetValue(HKEY_LOCAL_MACHINE, SYSTEM_ENVIRONMENT_KEY, "SHARED", REG_SZ, Sz("sys"));
    // No bytes at all, not even a NUL: reading it must not depend on a terminator being stored.
    SetValue(HKEY_LOCAL_MACHINE, SYSTEM_ENVIRONMENT_KEY, "NOTHING", REG_SZ, "");
    SetValue(HKEY_LOCAL_MACHINE, SYSTEM_ENVIRONMENT_KEY, "KEEP", REG_SZ, Sz("%SECRET%"));
    SetValue(HKEY_USERS, DEFAULT_USER_ENVIRONMENT_KEY, "SHARED", REG_EXPAND_SZ, Sz("%JOBDIR%"));
    SetValue(HKEY_USERS, DEFAULT_USER_ENVIRONMENT_KEY, "NOTHING", REG_SZ, Sz("u"));
    SetValue(HKEY_USERS, DEFAULT_USER_ENVIRONMENT_KEY, "TEMP", REG_EXPAND_SZ, Sz("%SECRET%\\t"));
    // Puts SECRET into the test process's own environment. Expansion that consulted the process
    // would turn "%SECRET%" into "hidden" and fail the tables.
    ASSERT_TRUE(SetEnvironmentVariableA("SECRET", "hidden"));
    source_.id = "17.host.example.com";
    source_.job_name = "nightly";
    source_.working_directory = "C:\\work";
    // PATH and ENVIRONMENT collide on purpose with a machine value and a batch variable, to show
    // which source wins. OWN collides with nothing and must survive.
    source_.environment = {"PATH=mine", "ENVIRONMENT=interactive", "JOBDIR=D:\\j", "OWN=1"};
  }
  // A null value deletes the variable, which would otherwise stay for later tests in the same
  // process.
  void TearDown() override { SetEnvironmentVariableA("SECRET", nullptr); }

  // Returns the finished block as a map. The map's keys are case-sensitive, unlike the block's
  // names, so a table can require "Path" and at the same time forbid "PATH". The result is checked
  // with EXPECT because ASSERT cannot be used in a function that returns a value.
  std::map<std::string, std::string> Build(const char* domain, const char* user,
                                           const MSV1_0_INTERACTIVE_PROFILE* profile) {
    EnvironmentBlock block;
    EXPECT_TRUE(exec::BuildJobEnvironment(source_, domain, user, profile, &block));
    std::map<std::string, std::string> values;
    for (const std::string& entry : Entries(block)) {
      // Cut at the first '=', so a value may itself contain that character.
      size_t equals = entry.find('=');
      values[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    return values;
  }

  platform_test::TemporaryInstance instance_;
  exec::JobEnvironmentSource source_;
};

// One table row. An empty string means present with an empty value, which is different from null.
struct Expected {
  const char* name;
  const char* value;  // null: must be absent
};

// Checks only the names listed; other entries in the block pass unnoticed. The null check on the
// value comes first because a missing name has nothing to compare.
void ExpectTable(const std::map<std::string, std::string>& got, const Expected* rows, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(rows[i].name);
    auto it = got.find(rows[i].name);
    if (!rows[i].value) {
      EXPECT_EQ(it, got.end());
    } else {
      // Leaves the function before the iterator is dereferenced, so the rows after a missing name
      // are not checked.
      ASSERT_NE(it, got.end());
      EXPECT_EQ(it->second, rows[i].value);
    }
  }
}

TEST_F(JobEnvironmentTest, LaterSourcesReplaceEarlierOnesInTheirOrder) {
  // An account without a profile entry gets the default user's environment.
  auto got = Build("", "root", nullptr);
  // Machine and user values of one name are joined with ';', machine first: "sys" and the expanded
  // "%JOBDIR%" give "sys;D:\j". The job's own value is replaced instead, so "mine" does not appear
  // in Path.
  const Expected rows[] = {
      {"Path", "D:\\j\\bin"},  // the registry's, expanded against the job's own entries
      {"PATH", nullptr},       // one entry whatever the case: the last set spelling
      {"SHARED", "sys;D:\\j"},
      {"NOTHING", ";u"},        // an empty machine value (no bytes) joined with the user's
      {"KEEP", "%SECRET%"},     // REG_SZ is not expanded
      {"TEMP", "%SECRET%\\t"},  // the service's environment never reaches a job
      {"OWN", "1"},
      {"JOBDIR", "D:\\j"},
      {"ENVIRONMENT", "BATCH"},
      {"QSUB_REQNAME", "nightly"},
      {"QSUB_REQID", "17.host.example.com"},
      {"QSUB_HOST", "host.example.com"},  // split at the first dot
      {"QSUB_WORKDIR", "C:\\work"},
      {"PROCESSOR_LEVEL", "5"},
      {"PROCESSOR_ARCHITECTURE", "x86"},
      {"HOMEDRIVE", nullptr},  // a job run without a logon record has no user variables
      {"HOMEPATH", nullptr},
      {"USERNAME", nullptr},
      {"USERDOMAIN", nullptr},
  };
  ExpectTable(got, rows, std::size(rows));
}

TEST_F(JobEnvironmentTest, AnAccountThatCannotBeLookedUpGetsTheMachineEnvironmentOnly) {
  // Emptying the source removes JOBDIR and the request id. Path then keeps its reference
  // unexpanded, and the variables derived from the id are absent rather than empty.
  source_ = {};
  auto got = Build("", "qarden-no-such-account", nullptr);
  // NOTHING has no user value to join here, so it stays empty without a ';'. TEMP exists only in
  // the default user's environment and must be absent.
  const Expected rows[] = {{"SHARED", "sys"},      {"NOTHING", ""},
                           {"TEMP", nullptr},      {"QSUB_REQID", nullptr},
                           {"QSUB_HOST", nullptr}, {"Path", "%JOBDIR%\\bin"}};
  ExpectTable(got, rows, std::size(rows));
}

// The profile points into the caller's string, which must outlive it and must not be resized
// meanwhile. Length is in bytes without a terminator: 10 characters give 20.
MSV1_0_INTERACTIVE_PROFILE ProfileWithHome(std::u16string* home) {
  MSV1_0_INTERACTIVE_PROFILE profile{};
  profile.HomeDirectory.Buffer = home->data();
  profile.HomeDirectory.Length = static_cast<USHORT>(home->size() * sizeof(WCHAR));
  profile.HomeDirectory.MaximumLength = profile.HomeDirectory.Length;
  return profile;
}

TEST_F(JobEnvironmentTest, TheHomeDirectorySplitsIntoDriveAndPath) {
  // A path with a drive is cut after the colon. A share has no drive, so HOMEDRIVE is present but
  // empty and HOMEPATH takes the whole path.
  struct Case {
    std::u16string home;
    const char* drive;
    const char* path;
  } cases[] = {{u"D:\\users\\u", "D:", "\\users\\u"},
               {u"\\\\srv\\share\\u", "", "\\\\srv\\share\\u"}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.path);
    MSV1_0_INTERACTIVE_PROFILE profile = ProfileWithHome(&c.home);
    auto got = Build("", "someone", &profile);
    const Expected rows[] = {{"HOMEDRIVE", c.drive}, {"HOMEPATH", c.path}, {"USERNAME", "someone"}};
    ExpectTable(got, rows, std::size(rows));
    char computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // On input this is the buffer's capacity including the NUL; the call overwrites it with the
    // length of the name.
    DWORD size = sizeof computer;
    ASSERT_TRUE(GetComputerNameA(computer, &size));
    // Build passed an empty domain, for which USERDOMAIN falls back to the computer's name.
    EXPECT_EQ(got["USERDOMAIN"], computer);
  }
}

TEST_F(JobEnvironmentTest, TheHomeDirectoryMustFitItsBuffer) {
  std::u16string home = u"D:\\users\\u";  // 10 characters
  MSV1_0_INTERACTIVE_PROFILE profile = ProfileWithHome(&home);
  char buffer[exec::kHomeDirectorySize];
  std::memset(buffer, 'x', sizeof buffer);
  // Clears the thread's last error, so the code checked next must come from this call.
  SetLastError(0);
  // The 10 characters need 11 bytes with the NUL. A size of 10 must be refused before anything is
  // written, which the 'x' still in the first byte shows.
  EXPECT_FALSE(exec::GetHomeDirectory(&profile, buffer, 10));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(buffer[0], 'x');
  ASSERT_TRUE(exec::GetHomeDirectory(&profile, buffer, 11));
  EXPECT_STREQ(buffer, "D:\\users\\u");
  // Without a home directory of its own the default needs at least 17 bytes.
  EXPECT_FALSE(exec::GetHomeDirectory(nullptr, buffer, 16));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The default may be unavailable on the machine running the test, so only the drive form of a
  // successful answer is checked.
  if (exec::GetHomeDirectory(nullptr, buffer, sizeof buffer)) {
    EXPECT_EQ(buffer[1], ':');
  }
}

TEST(ExpandAgainstBlockTest, ReferencesResolveInTheBlockOnly) {
  EnvironmentBlock block;
  block.Set("A", "1");
  block.Set("b", "two");
  // Names are matched without regard to case, so %B% finds "b". A reference that does not resolve
  // is copied as it stands. In "%%A%" the first '%' is kept alone and the scan resumes at the
  // second, giving "%1".
  const struct {
    const char* text;
    const char* want;
  } rows[] = {{"%A%", "1"},     {"x%B%y", "xtwoy"}, {"%A%%b%", "1two"}, {"%NONE%", "%NONE%"},
              {"100%", "100%"}, {"%%A%", "%1"},     {"", ""},           {"%PATH%", "%PATH%"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(exec::ExpandAgainstBlock(row.text, block), row.want);
  }
}

// Windows demands the restore privilege for loading a registry hive, so tests that call
// LoadUserHive themselves switch it on first and off at the end. It changes the token of the whole
// process, not just of the calling thread.
void SetRestorePrivilege(bool enabled) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
  TOKEN_PRIVILEGES change{};
  change.PrivilegeCount = 1;
  change.Privileges[0].Luid.LowPart = SE_RESTORE_PRIVILEGE;
  change.Privileges[0].Attributes = enabled ? SE_PRIVILEGE_ENABLED : 0;
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &change, 0, nullptr, nullptr));
  CloseHandle(token);
}

TEST_F(JobEnvironmentTest, ARealAccountsHiveGivesItsEnvironmentAndIsUnloadedAfterwards) {
  if (!platform_test::TestAccounts::CanCreate()) GTEST_SKIP() << "needs the superuser";
  platform_test::TestAccounts accounts;
  ASSERT_TRUE(accounts.ok());
  BYTE sid[SECURITY_MAX_SID_SIZE];
  // Both sizes are capacities on input and are overwritten with the sizes used.
  DWORD sid_size = sizeof sid, domain_size = 256;
  char domain[256];
  SID_NAME_USE use;
  ASSERT_TRUE(LookupAccountNameA(nullptr, accounts.user_a.c_str(), sid, &sid_size, domain,
                                 &domain_size, &use));
  std::string subkey;
  // The subkey names the account twice: its entry in the profile list and its hive under
  // HKEY_USERS once loaded.
  ASSERT_EQ(platform::EnsureUserProfile(sid, &subkey), ERROR_SUCCESS);
  HKEY entry = nullptr;
  ASSERT_EQ(
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(PROFILE_LIST_KEY) + "\\" + subkey).c_str(), 0,
                    KEY_READ, &entry),
      ERROR_SUCCESS);
  SetRestorePrivilege(true);
  ASSERT_EQ(exec::LoadUserHive(entry, subkey), ERROR_SUCCESS);
  RegCloseKey(entry);
  SetValue(HKEY_USERS, subkey + "\\" USER_ENVIRONMENT_KEY, "SHARED", REG_SZ, Sz("mine"));
  SetValue(HKEY_USERS, subkey + "\\" USER_ENVIRONMENT_KEY, "OWNVAR", REG_EXPAND_SZ,
           Sz("%QSUB_REQID%|%JOBDIR%"));
  // Unloaded before the build, so the build has to find and load the hive on its own.
  exec::UnloadUserHive(subkey);

  auto got = Build("", accounts.user_a.c_str(), nullptr);
  const Expected rows[] = {{"SHARED", "sys;mine"},
                           {"OWNVAR", "%QSUB_REQID%|D:\\j"},  // batch variables come later
                           {"NOTHING", ""},                   // not the default user's
                           {"TEMP", nullptr}};
  ExpectTable(got, rows, std::size(rows));
  // The build unloaded the hive it loaded: it loads again.
  ASSERT_EQ(
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(PROFILE_LIST_KEY) + "\\" + subkey).c_str(), 0,
                    KEY_READ, &entry),
      ERROR_SUCCESS);
  EXPECT_EQ(exec::LoadUserHive(entry, subkey), ERROR_SUCCESS);
  exec::UnloadUserHive(subkey);
  RegCloseKey(entry);
  SetRestorePrivilege(false);
}

TEST_F(JobEnvironmentTest, AHiveTwoBuildsHoldStaysLoadedUntilTheLastLetsItGo) {
  if (!platform_test::TestAccounts::CanCreate()) GTEST_SKIP() << "needs the superuser";
  platform_test::TestAccounts accounts;
  ASSERT_TRUE(accounts.ok());
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid, domain_size = 256;
  char domain[256];
  SID_NAME_USE use;
  ASSERT_TRUE(LookupAccountNameA(nullptr, accounts.user_a.c_str(), sid, &sid_size, domain,
                                 &domain_size, &use));
  std::string subkey;
  ASSERT_EQ(platform::EnsureUserProfile(sid, &subkey), ERROR_SUCCESS);
  const std::string entry_path = std::string(PROFILE_LIST_KEY) + "\\" + subkey;
  HKEY entry = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, entry_path.c_str(), 0, KEY_READ, &entry),
            ERROR_SUCCESS);
  SetRestorePrivilege(true);
  ASSERT_EQ(exec::LoadUserHive(entry, subkey), ERROR_SUCCESS);
  SetValue(HKEY_USERS, subkey + "\\" USER_ENVIRONMENT_KEY, "SHARED", REG_SZ, Sz("mine"));
  // Lets the hive go after preparing it, so that the first open below is the one that loads it.
  exec::UnloadUserHive(subkey);

  // Two builds of the same account at once: the first loads the hive, the second holds it too.
  std::string first_subkey, second_subkey;
  bool first_loaded = false, second_loaded = false;
  HKEY first = exec::OpenUserEnvironmentKey(accounts.user_a.c_str(), &first_subkey, &first_loaded);
  HKEY second =
      exec::OpenUserEnvironmentKey(accounts.user_a.c_str(), &second_subkey, &second_loaded);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Both flags are true though only the first call had to load the hive. A true flag means that
  // the caller owes one UnloadUserHive.
  EXPECT_TRUE(first_loaded);
  EXPECT_TRUE(second_loaded);
  EXPECT_EQ(second_subkey, subkey);
  // The key is closed before its hold is given up, because Windows does not unload a hive that
  // still has open keys.
  RegCloseKey(first);
  exec::UnloadUserHive(first_subkey);
  // The first build let it go; the second still reads its key.
  char value[16] = {};
  DWORD size = sizeof value, type = 0;
  EXPECT_EQ(
      RegQueryValueExA(second, "SHARED", nullptr, &type, reinterpret_cast<BYTE*>(value), &size),
      ERROR_SUCCESS);
  EXPECT_STREQ(value, "mine");
  RegCloseKey(second);
  exec::UnloadUserHive(second_subkey);
  // The last one unloaded it: it loads again.
  EXPECT_EQ(exec::LoadUserHive(entry, subkey), ERROR_SUCCESS);
  exec::UnloadUserHive(subkey);
  RegCloseKey(entry);
  SetRestorePrivilege(false);
}

// A real account's profile entry, with its hive loaded and unloaded around each change.
class HiveChangeTest : public JobEnvironmentTest {
 public:
  // When SetUp skips or fails, GoogleTest still runs TearDown, so held_ and advanced_ start at
  // values for which TearDown has nothing to undo.
  void SetUp() override {
    JobEnvironmentTest::SetUp();
    if (!platform_test::TestAccounts::CanCreate()) GTEST_SKIP() << "needs the superuser";
    accounts_ = std::make_unique<platform_test::TestAccounts>();
    ASSERT_TRUE(accounts_->ok());
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sid_size = sizeof sid, domain_size = 256;
    char domain[256];
    SID_NAME_USE use;
    ASSERT_TRUE(LookupAccountNameA(nullptr, accounts_->user_a.c_str(), sid, &sid_size, domain,
                                   &domain_size, &use));
    ASSERT_EQ(platform::EnsureUserProfile(sid, &subkey_), ERROR_SUCCESS);
    SetRestorePrivilege(true);
  }
  void TearDown() override {
    // A test that stopped early may still hold the hive. It is released while the restore
    // privilege is still on.
    if (held_) Release();
    // The cache's clock outlives the fixture, so the sum of this test's moves is taken back: after
    // a move of -3600 this advances it by 3600.
    exec::test_only::AdvanceHiveCacheClock(-advanced_);
    SetRestorePrivilege(false);
    JobEnvironmentTest::TearDown();
  }

  // Loads the hive (as another reader or writer of it would) until Release.
  void Hold() {
    HKEY entry = nullptr;
    ASSERT_EQ(
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(PROFILE_LIST_KEY) + "\\" + subkey_).c_str(),
                      0, KEY_READ, &entry),
        ERROR_SUCCESS);
    ASSERT_EQ(exec::LoadUserHive(entry, subkey_), ERROR_SUCCESS);
    RegCloseKey(entry);
    // Set only after the load succeeded, since a failed ASSERT above returns first. It is a flag
    // and not a count, so each Hold needs its Release before the next Hold.
    held_ = true;
  }
  void Release() {
    exec::UnloadUserHive(subkey_);
    held_ = false;
  }
  std::string EnvironmentKey() const { return subkey_ + "\\" USER_ENVIRONMENT_KEY; }

  // Files written from now on count as long unchanged for the cache, or as written just now.
  static constexpr int kAnHour = 3600;
  // Clock moves go through here so that advanced_ keeps their sum for TearDown.
  void MoveCacheClock(int seconds) {
    exec::test_only::AdvanceHiveCacheClock(seconds);
    advanced_ += seconds;
  }
  void LetFilesSettle() { MoveCacheClock(kAnHour); }

  std::map<std::string, std::string> BuildAsOwner() {
    return Build("", accounts_->user_a.c_str(), nullptr);
  }

  std::unique_ptr<platform_test::TestAccounts> accounts_;
  std::string subkey_;
  bool held_ = false;
  int advanced_ = 0;
};

TEST_F(HiveChangeTest, AnUnchangedHiveIsReadOnceAndEveryChangeIsSeenByTheNextBuild) {
  Hold();
  SetValue(HKEY_USERS, EnvironmentKey(), "SHARED", REG_SZ, Sz("one"));
  SetValue(HKEY_USERS, EnvironmentKey(), "GONE", REG_SZ, Sz("here"));
  Release();
  LetFilesSettle();
  // The counter may already have moved in earlier builds, so the test compares differences from
  // this starting value.
  unsigned reads = exec::test_only::HiveEnvironmentReads();
  EXPECT_EQ(BuildAsOwner()["SHARED"], "sys;one");
  EXPECT_EQ(exec::test_only::HiveEnvironmentReads(), reads + 1);
  EXPECT_EQ(BuildAsOwner()["SHARED"], "sys;one");
  EXPECT_EQ(exec::test_only::HiveEnvironmentReads(), reads + 1)
      << "the unchanged hive was read again";

  struct Change {
    const char* what;
    // A plain function pointer cannot capture the fixture, so it is passed in; the members these
    // functions use must therefore be public.
    void (*apply)(HiveChangeTest& test);
    bool (*seen)(const std::map<std::string, std::string>& got);
  };
  // The changes build on each other and run in this order. The last one leaves the hive held, so
  // it has to stay last: a further Hold would add a second hold that the single Release after the
  // loop does not give back.
  const Change changes[] = {
      {"a value rewritten to one of the same length",
       [](HiveChangeTest& t) {
         t.Hold();
         // "one" and "two" take the same 4 bytes, so a cache that noticed only a change of size
         // would miss this.
         SetValue(HKEY_USERS, t.EnvironmentKey(), "SHARED", REG_SZ, Sz("two"));
         t.Release();
       },
       [](const std::map<std::string, std::string>& got) { return got.at("SHARED") == "sys;two"; }},
      {"a value added",
       [](HiveChangeTest& t) {
         t.Hold();
         SetValue(HKEY_USERS, t.EnvironmentKey(), "ADDED", REG_SZ, Sz("new"));
         t.Release();
       },
       [](const std::map<std::string, std::string>& got) {
         // The count is tested first because at() throws for a missing name.
         return got.count("ADDED") && got.at("ADDED") == "new";
       }},
      {"a value deleted",
       [](HiveChangeTest& t) {
         t.Hold();
         HKEY key = nullptr;
         ASSERT_EQ(RegOpenKeyExA(HKEY_USERS, t.EnvironmentKey().c_str(), 0, KEY_ALL_ACCESS, &key),
                   ERROR_SUCCESS);
         // EXPECT and not ASSERT, so that the key is closed and the hive released even if the
         // deletion fails.
         EXPECT_EQ(RegDeleteValueA(key, "GONE"), ERROR_SUCCESS);
         RegCloseKey(key);
         t.Release();
       },
       [](const std::map<std::string, std::string>& got) { return got.count("GONE") == 0; }},
      {"a value changed while the hive stays loaded",
       [](HiveChangeTest& t) {
         t.Hold();
         // No Release follows: the build must see the value in the loaded hive, not what it kept
         // from an earlier read.
         SetValue(HKEY_USERS, t.EnvironmentKey(), "SHARED", REG_SZ, Sz("six"));
       },
       [](const std::map<std::string, std::string>& got) { return got.at("SHARED") == "sys;six"; }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.apply(*this);
    // One build straight after each change, with no settling in between: the very next build has
    // to show it.
    EXPECT_TRUE(change.seen(BuildAsOwner()));
  }
  Release();
  // Once the files are still again, the hive is read once more and then kept.
  EXPECT_EQ(BuildAsOwner()["SHARED"], "sys;six");
  // Taken after the build that may read the released hive again, so the following build must add
  // nothing. The clock is still an hour ahead, which makes the files just written look settled.
  reads = exec::test_only::HiveEnvironmentReads();
  EXPECT_EQ(BuildAsOwner()["SHARED"], "sys;six");
  EXPECT_EQ(exec::test_only::HiveEnvironmentReads(), reads);
}

TEST_F(HiveChangeTest, AHiveWithoutAnEnvironmentKeyGivesTheDefaultUsersUntilItHasOne) {
  Hold();  // made empty on its first load
  Release();
  LetFilesSettle();
  unsigned reads = exec::test_only::HiveEnvironmentReads();
  EXPECT_EQ(BuildAsOwner()["SHARED"], "sys;D:\\j");
  EXPECT_EQ(BuildAsOwner()["NOTHING"], ";u");
  // Two builds cost one read, so the lack of an environment key is remembered as well.
  EXPECT_EQ(exec::test_only::HiveEnvironmentReads(), reads + 1);
  Hold();
  SetValue(HKEY_USERS, EnvironmentKey(), "SHARED", REG_SZ, Sz("mine"));
  Release();
  // Once the account has its own key, the default user's values drop out entirely, including names
  // the account does not set: NOTHING goes from ";u" back to empty.
  auto got = BuildAsOwner();
  EXPECT_EQ(got["SHARED"], "sys;mine");
  EXPECT_EQ(got["NOTHING"], "");
}

TEST_F(HiveChangeTest, AHiveWrittenAMomentAgoIsReadOnEveryBuild) {
  // Without the files having been still for a while, a later write could leave them looking the
  // same (the file system's clock moves in ticks): nothing is kept. The cache's clock goes back
  // an hour, so that however slowly the builds run the write stays recent to it.
  MoveCacheClock(-kAnHour);
  Hold();
  SetValue(HKEY_USERS, EnvironmentKey(), "SHARED", REG_SZ, Sz("now"));
  Release();
  unsigned reads = exec::test_only::HiveEnvironmentReads();
  EXPECT_EQ(BuildAsOwner()["SHARED"], "sys;now");
  EXPECT_EQ(BuildAsOwner()["SHARED"], "sys;now");
  // Both builds return the same text, so only the counter shows that each of them read the hive.
  EXPECT_EQ(exec::test_only::HiveEnvironmentReads(), reads + 2);
}

}  // namespace
