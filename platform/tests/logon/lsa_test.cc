// The LSA's logon calls with real local accounts and real passwords checked through PAM: the
// token and profile a logon gives, the failures and their Win32 codes, the wiping of the password,
// the refusal of a registration without the trusted-computing privilege, concurrent logons, and
// PAM's failures as the system-call table injects them.
#include "platform/lsa.h"

#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/account.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/nls.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/token.h"
#include "testing/fault_injection.h"
#include "testing/test_accounts.h"
#include "testing/test_instance.h"

namespace {

using platform_test::ScopedSystemCallFault;
using platform_test::TemporaryInstance;
using platform_test::TestAccounts;

// Logs accounts on through LsaLogonUser and checks the status, token, profile and registry entry
// that come back. LsaLogonTest's SetUp gives two fresh accounts their passwords, registers with
// the LSA and looks up the package; LogOn then packs the names into an AuthenticationBlock, makes
// the call and leaves the results in a Logon, which frees them. RecentLogonTest builds on this and
// makes pam_authenticate fail, to tell a remembered logon from a checked one. The tests outside
// these fixtures register for themselves or only map status values. Logon settings, the secret
// observer and the process token's privileges outlast a single call, so tests that change them set
// them again or put them back where later steps depend on them.
std::u16string Wide(const std::string& text) {
  std::u16string wide(text.size(), u'\0');
  // MultiByteToWideChar treats a length of 0 as an error, so empty text is handled apart. UTF-8
  // never needs more UTF-16 units than it has bytes, so a buffer of text.size() units is enough:
  // "grün&Blau" has 10 bytes and gives 9 units, and the resize below cuts the rest.
  int units = text.empty()
                  ? 0
                  : MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        wide.data(), static_cast<int>(wide.size()));
  wide.resize(static_cast<size_t>(units));
  return wide;
}

// Wraps the caller's text without copying it, so the text must outlive the LSA_STRING. Length
// leaves out the closing NUL and MaximumLength counts it.
LSA_STRING Counted(const char* text) {
  LSA_STRING s;
  s.Length = static_cast<USHORT>(std::strlen(text));
  s.MaximumLength = static_cast<USHORT>(s.Length + 1);
  s.Buffer = const_cast<char*>(text);
  return s;
}

// An MSV1_0_INTERACTIVE_LOGON with its strings behind it in one block, as callers build it.
class AuthenticationBlock {
 public:
  AuthenticationBlock(const std::string& domain, const std::string& user,
                      const std::string& password) {
    const std::u16string strings[] = {Wide(domain), Wide(user), Wide(password)};
    size_t size = sizeof(MSV1_0_INTERACTIVE_LOGON);
    // Each string takes one more unit for its NUL. An empty domain, a user of two letters and a
    // password of one need (1 + 3 + 2) * 2 = 12 bytes after the structure.
    for (const auto& s : strings) size += (s.size() + 1) * sizeof(WCHAR);
    // The zero fill supplies the NUL behind each string, as only the characters are copied below.
    // It also fixes the size before any pointer into the block is taken.
    bytes_.assign(size, 0);
    auto* logon = data();
    logon->MessageType = MsV1_0InteractiveLogon;
    auto* next = reinterpret_cast<WCHAR*>(logon + 1);
    UNICODE_STRING* fields[] = {&logon->LogonDomainName, &logon->UserName, &logon->Password};
    for (int i = 0; i < 3; ++i) {
      std::memcpy(next, strings[i].data(), strings[i].size() * sizeof(WCHAR));
      // The lengths in a UNICODE_STRING are bytes, not characters, and leave out the NUL: a
      // password of 12 letters has Length 24 and MaximumLength 26.
      fields[i]->Length = static_cast<USHORT>(strings[i].size() * sizeof(WCHAR));
      fields[i]->MaximumLength = static_cast<USHORT>(fields[i]->Length + sizeof(WCHAR));
      fields[i]->Buffer = next;
      // The step counts WCHARs, and the extra one passes over the NUL.
      next += strings[i].size() + 1;
    }
  }
  // Gives write access, so a test can spoil one field of a well-formed block and mend it again.
  MSV1_0_INTERACTIVE_LOGON* data() {
    return reinterpret_cast<MSV1_0_INTERACTIVE_LOGON*>(bytes_.data());
  }
  ULONG size() const { return static_cast<ULONG>(bytes_.size()); }

 private:
  // Must not be resized once built, because the Buffer pointers inside point into this same
  // storage. A copy of the object would still point into the first one's bytes.
  std::vector<BYTE> bytes_;
};

// Length is in bytes, hence the halving. Each unit is cut to one char, so the result is right only
// for ASCII text.
std::string Narrow(const UNICODE_STRING& s) {
  std::string out;
  for (USHORT i = 0; i < s.Length / 2; ++i) out += static_cast<char>(s.Buffer[i]);
  return out;
}

std::vector<BYTE> TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD size = 0;
  // The first call passes no buffer and is expected to fail; it only reports the size needed. The
  // second fills a buffer of that size.
  GetTokenInformation(token, kind, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  EXPECT_TRUE(GetTokenInformation(token, kind, buffer.data(), size, &size));
  return buffer;
}

std::string TokenUserText(HANDLE token) {
  auto info = TokenInformation(token, TokenUser);
  return platform::SidText(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid);
}

// The logon SIDs (S-1-5-5-X-Y, marked SE_GROUP_LOGON_ID) among a token's groups.
std::vector<std::string> LogonSids(HANDLE token) {
  // The SID pointers in the groups lead into this buffer, so it has to live until SidText has read
  // them.
  auto info = TokenInformation(token, TokenGroups);
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(info.data());
  std::vector<std::string> out;
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    SID_AND_ATTRIBUTES entry;
    std::memcpy(&entry, &groups->Groups[i], sizeof entry);
    // SE_GROUP_LOGON_ID has more than one bit, so the whole mask is compared; a test for nonzero
    // would also accept a group that has only part of it.
    if ((entry.Attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID)
      out.push_back(platform::SidText(entry.Sid));
  }
  return out;
}

// What one logon gave.
struct Logon {
  // STATUS_SUCCESS is 0, so starting at -1 keeps a status that was never written from passing as a
  // success.
  NTSTATUS status = -1;
  NTSTATUS sub_status = -1;
  HANDLE token = nullptr;
  PMSV1_0_INTERACTIVE_PROFILE profile = nullptr;
  ULONG profile_length = 0;
  LUID logon_id{};

  Logon() = default;
  // The destructor closes the token and frees the profile, so a copy would release both twice.
  Logon(const Logon&) = delete;
  Logon& operator=(const Logon&) = delete;
  ~Logon() {
    if (token) CloseHandle(token);
    if (profile) LsaFreeReturnBuffer(profile);
  }
};

// Gives each test two accounts with known passwords and an open LSA connection. Making accounts
// needs the superuser; without it SetUp skips the test before anything is registered.
class LsaLogonTest : public ::testing::Test {
 protected:
  static constexpr const char kPasswordA[] = "Tiger-lily 7";
  // The letter outside ASCII makes this password pass through a real conversion between UTF-8 and
  // UTF-16. SetUp puts it inside single quotes, so the shell does not act on the &.
  static constexpr const char kPasswordB[] = "grün&Blau";

  void SetUp() override {
    if (!TestAccounts::CanCreate()) GTEST_SKIP() << "needs the superuser to make accounts";
    accounts_ = std::make_unique<TestAccounts>();
    ASSERT_TRUE(accounts_->ok());
    ASSERT_TRUE(Run("echo '" + accounts_->user_a + ":" + kPasswordA + "' | chpasswd"));
    ASSERT_TRUE(Run("echo '" + accounts_->user_b + ":" + kPasswordB + "' | chpasswd"));
    // The comment field holds several parts separated by commas; the profile test expects only the
    // first, "Ann Example", as the full name.
    ASSERT_TRUE(Run("usermod -c 'Ann Example,Room 4,555-1234,,' " + accounts_->user_a));
    LSA_STRING name = Counted("Batch Logon Test");
    ASSERT_EQ(LsaRegisterLogonProcess(&name, &lsa_, nullptr), STATUS_SUCCESS);
    LSA_STRING package = Counted(MSV1_0_PACKAGE_NAME);
    ASSERT_EQ(LsaLookupAuthenticationPackage(lsa_, &package, &package_), STATUS_SUCCESS);
  }
  void TearDown() override {
    // The handle is null when SetUp stopped before registering or when a test has deregistered it
    // itself.
    if (lsa_) EXPECT_EQ(LsaDeregisterLogonProcess(lsa_), STATUS_SUCCESS);
  }

  // True only when the command exits with 0. Its output is thrown away, so a failure shows only
  // through the caller's check.
  static bool Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

  // Makes one logon and stores all its results in `out`, which must be a fresh Logon: handles
  // already in it would be overwritten without being freed. The call only reads the fixture's
  // fields, so several threads can make it at once, each with its own `out`.
  void LogOn(const std::string& domain, const std::string& user, const std::string& password,
             Logon* out, SECURITY_LOGON_TYPE type = Interactive) {
    AuthenticationBlock block(domain, user, password);
    LSA_STRING origin = Counted("Unspecified");
    TOKEN_SOURCE source{};
    // Copies five characters; the rest of SourceName stays zero from the initialisation, so the
    // test that reads it back can treat it as a C string.
    std::memcpy(source.SourceName, "qtest", 5);
    QUOTA_LIMITS quotas;
    PVOID profile = nullptr;
    out->status = LsaLogonUser(lsa_, &origin, type, package_, block.data(), block.size(), nullptr,
                               &source, &profile, &out->profile_length, &out->logon_id, &out->token,
                               &quotas, &out->sub_status);
    out->profile = static_cast<PMSV1_0_INTERACTIVE_PROFILE>(profile);
  }

  TemporaryInstance instance_;
  std::unique_ptr<TestAccounts> accounts_;
  HANDLE lsa_ = nullptr;
  // Starts at 99 so that a look-up which writes nothing is not mistaken for package 0.
  ULONG package_ = 99;
};

TEST_F(LsaLogonTest, RightPasswordGivesTheAccountsTokenAndProfile) {
  Logon logon;
  LogOn("", accounts_->user_a, kPasswordA, &logon);
  ASSERT_EQ(logon.status, STATUS_SUCCESS);
  ASSERT_NE(logon.token, nullptr);
  // The user's SID is built from the Unix uid: uid 1005 would give S-1-22-1-1005.
  EXPECT_EQ(TokenUserText(logon.token), "S-1-22-1-" + std::to_string(accounts_->uid_a));
  auto type = TokenInformation(logon.token, TokenType);
  EXPECT_EQ(*reinterpret_cast<TOKEN_TYPE*>(type.data()), TokenPrimary);
  auto source = TokenInformation(logon.token, TokenSource);
  EXPECT_EQ(std::string(reinterpret_cast<TOKEN_SOURCE*>(source.data())->SourceName), "qtest");

  // One fresh logon SID, that of the logon session reported.
  auto logon_sids = LogonSids(logon.token);
  ASSERT_EQ(logon_sids.size(), 1u);
  EXPECT_EQ(logon_sids[0], "S-1-5-5-" + std::to_string(logon.logon_id.HighPart) + "-" +
                               std::to_string(logon.logon_id.LowPart));

  ASSERT_NE(logon.profile, nullptr);
  EXPECT_GE(logon.profile_length, sizeof(MSV1_0_INTERACTIVE_PROFILE));
  EXPECT_EQ(logon.profile->MessageType, MsV1_0InteractiveProfile);
  // useradd gave the account /home/<name>; every drive is / by default.
  EXPECT_EQ(Narrow(logon.profile->HomeDirectory), "C:\\home\\" + accounts_->user_a);
  EXPECT_EQ(Narrow(logon.profile->HomeDirectoryDrive), "C:");
  // The account's comment is "Ann Example,Room 4,555-1234,,", and the name ends at its first
  // comma.
  EXPECT_EQ(Narrow(logon.profile->FullName), "Ann Example");
  EXPECT_EQ(logon.profile->LogonScript.Length, 0);
  EXPECT_EQ(logon.profile->ProfilePath.Length, 0);
  // Every string, the empty ones too, ends in a wide NUL inside the block.
  const auto* begin = reinterpret_cast<const BYTE*>(logon.profile);
  const auto& p = *logon.profile;
  for (const UNICODE_STRING* s : {&p.LogonScript, &p.HomeDirectory, &p.FullName, &p.ProfilePath,
                                  &p.HomeDirectoryDrive, &p.LogonServer}) {
    const auto* chars = reinterpret_cast<const BYTE*>(s->Buffer);
    ASSERT_NE(chars, nullptr);
    // An empty string thus has Length 0 and MaximumLength 2, with a Buffer that points at a NUL
    // and is not null.
    EXPECT_EQ(s->MaximumLength, s->Length + sizeof(WCHAR));
    ASSERT_GE(chars, begin);
    // The strings must lie within the reported length, since the single LsaFreeReturnBuffer call
    // in Logon releases the whole profile.
    ASSERT_LE(chars + s->MaximumLength, begin + logon.profile_length);
    EXPECT_EQ(s->Buffer[s->Length / 2], u'\0');
  }

  // A second logon of the same account is a new session with its own logon SID.
  Logon again;
  // The computer's own name as the domain means the local accounts, just as the empty domain above
  // does.
  LogOn(platform::ComputerNameSetting(), accounts_->user_a, kPasswordA, &again);
  ASSERT_EQ(again.status, STATUS_SUCCESS);
  ASSERT_EQ(LogonSids(again.token).size(), 1u);
  EXPECT_NE(LogonSids(again.token)[0], logon_sids[0]);
}

TEST_F(LsaLogonTest, LogonMakesTheProfileListEntryThatTheAccountsSidFinds) {
  Logon logon;
  // Also covers the domain "." and the Batch logon type, which must succeed like an interactive
  // logon.
  LogOn(".", accounts_->user_b, kPasswordB, &logon, Batch);
  ASSERT_EQ(logon.status, STATUS_SUCCESS);
  // Readers find the entry by the SID that the account look-up gives.
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid;
  char domain[64];
  DWORD domain_size = sizeof domain;
  SID_NAME_USE use;
  ASSERT_TRUE(LookupAccountNameA(nullptr, accounts_->user_b.c_str(), sid, &sid_size, domain,
                                 &domain_size, &use));
  // The entry's key is named after the SID in text form, below the profile list key.
  std::string subkey = std::string(PROFILE_LIST_KEY) + "\\" + platform::SidText(sid);
  HKEY entry = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_READ, &entry), ERROR_SUCCESS);
  BYTE stored[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof stored, type = 0;
  EXPECT_EQ(RegQueryValueExA(entry, PROFILE_SID_VALUE, nullptr, &type, stored, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_TRUE(EqualSid(stored, sid));
  char path[512];
  // The query changes size to the length of what it read, here the SID, so it has to be set again
  // to the full buffer before the next value is read.
  size = sizeof path;
  EXPECT_EQ(RegQueryValueExA(entry, PROFILE_IMAGE_PATH_VALUE, nullptr, &type,
                             reinterpret_cast<BYTE*>(path), &size),
            ERROR_SUCCESS);
  RegCloseKey(entry);
  EXPECT_EQ(std::string(path), platform::DrivePathFromPosix(instance_.root() + "/profiles/" +
                                                            platform::SidText(sid) + ".hive"));
}

TEST_F(LsaLogonTest, FailuresGiveTheirStatusAndWin32Code) {
  // Each row spoils one thing about a good logon. The sub-status carries a reason only beside
  // STATUS_LOGON_FAILURE: a wrong password and an unknown user give the same status and Win32 code
  // and differ only there. In the other rows it is STATUS_SUCCESS. The process id in the unknown
  // name makes a clash with a real account unlikely.
  struct Case {
    const char* what;
    std::string domain, user, password;
    SECURITY_LOGON_TYPE type;
    NTSTATUS status, sub_status;
    ULONG code;
  } cases[] = {
      {"wrong password", "", accounts_->user_a, "not the password", Interactive,
       STATUS_LOGON_FAILURE, STATUS_WRONG_PASSWORD, ERROR_LOGON_FAILURE},
      {"another account's password", "", accounts_->user_a, kPasswordB, Interactive,
       STATUS_LOGON_FAILURE, STATUS_WRONG_PASSWORD, ERROR_LOGON_FAILURE},
      {"empty password", "", accounts_->user_a, "", Interactive, STATUS_LOGON_FAILURE,
       STATUS_WRONG_PASSWORD, ERROR_LOGON_FAILURE},
      {"unknown user", "", "qtstnobody" + std::to_string(getpid()), kPasswordA, Interactive,
       STATUS_LOGON_FAILURE, STATUS_NO_SUCH_USER, ERROR_LOGON_FAILURE},
      {"another domain", "ELSEWHERE", accounts_->user_a, kPasswordA, Interactive,
       STATUS_NO_SUCH_DOMAIN, STATUS_SUCCESS, ERROR_NO_SUCH_DOMAIN},
      {"unlock type", "", accounts_->user_a, kPasswordA, static_cast<SECURITY_LOGON_TYPE>(7),
       STATUS_INVALID_LOGON_TYPE, STATUS_SUCCESS, ERROR_INVALID_LOGON_TYPE},
      {"empty user", "", "", kPasswordA, Interactive, STATUS_INVALID_PARAMETER, STATUS_SUCCESS,
       ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Logon logon;
    LogOn(c.domain, c.user, c.password, &logon, c.type);
    EXPECT_EQ(logon.status, c.status);
    EXPECT_EQ(logon.sub_status, c.sub_status);
    EXPECT_EQ(LsaNtStatusToWinError(logon.status), c.code);
    // A refused logon must hand out nothing, so both pointers are still null and the Logon has
    // nothing to free.
    EXPECT_EQ(logon.token, nullptr);
    EXPECT_EQ(logon.profile, nullptr);
  }
}

TEST_F(LsaLogonTest, BadArgumentsAreRefusedBeforePamIsAsked) {
  // All the calls below share this block. Each fault is mended before the next is tried, so a
  // refusal has only one possible cause.
  AuthenticationBlock block("", accounts_->user_a, kPasswordA);
  TOKEN_SOURCE source{};
  PVOID profile = nullptr;
  ULONG length = 0;
  LUID id{};
  HANDLE token = nullptr;
  QUOTA_LIMITS quotas;
  NTSTATUS sub = 0;
  // Another package, a string running past the block, a submit type of another kind, and the
  // handle once deregistered.
  EXPECT_EQ(LsaLogonUser(lsa_, nullptr, Interactive, 1, block.data(), block.size(), nullptr,
                         &source, &profile, &length, &id, &token, &quotas, &sub),
            STATUS_NO_SUCH_PACKAGE);
  // The password is the last string, with just its NUL behind it. Its 12 letters make 24 bytes; a
  // Length of 88 reaches far beyond the end of the block.
  block.data()->Password.Length = static_cast<USHORT>(block.data()->Password.Length + 64);
  EXPECT_EQ(LsaLogonUser(lsa_, nullptr, Interactive, 0, block.data(), block.size(), nullptr,
                         &source, &profile, &length, &id, &token, &quotas, &sub),
            STATUS_INVALID_PARAMETER);
  block.data()->Password.Length = static_cast<USHORT>(block.data()->Password.Length - 64);
  block.data()->MessageType = static_cast<MSV1_0_LOGON_SUBMIT_TYPE>(5);
  EXPECT_EQ(LsaLogonUser(lsa_, nullptr, Interactive, 0, block.data(), block.size(), nullptr,
                         &source, &profile, &length, &id, &token, &quotas, &sub),
            STATUS_INVALID_PARAMETER);
  // With the block whole again, only the handle can make the next logon fail.
  block.data()->MessageType = MsV1_0InteractiveLogon;
  HANDLE lsa = lsa_;
  ASSERT_EQ(LsaDeregisterLogonProcess(lsa), STATUS_SUCCESS);
  // Cleared so that TearDown does not deregister the same handle again and report a failure.
  lsa_ = nullptr;
  EXPECT_EQ(LsaLogonUser(lsa, nullptr, Interactive, 0, block.data(), block.size(), nullptr, &source,
                         &profile, &length, &id, &token, &quotas, &sub),
            STATUS_INVALID_HANDLE);
  EXPECT_EQ(LsaDeregisterLogonProcess(lsa), STATUS_INVALID_HANDLE);
  // The same token and profile variables went through every call above, so one check at the end
  // covers them all.
  EXPECT_EQ(token, nullptr);
  EXPECT_EQ(profile, nullptr);
}

// What the secret observer saw: every buffer of the platform's that held the password.
std::mutex g_seen_lock;
// Shared by all threads that log on, and appended to only under g_seen_lock.
std::vector<std::vector<BYTE>> g_seen;
// Copies the bytes at the moment of the call, so the record shows the buffer as it was then,
// whatever happens to that memory afterwards.
void Observe(const void* data, size_t size) {
  std::lock_guard<std::mutex> guard(g_seen_lock);
  const auto* bytes = static_cast<const BYTE*>(data);
  g_seen.emplace_back(bytes, bytes + size);
}

TEST_F(LsaLogonTest, PasswordCopiesAreWipedAfterAWrongPassword) {
  // The list is global and would otherwise still hold what an earlier run of the test had
  // recorded.
  g_seen.clear();
  platform::test_only::SetLogonSecretObserver(&Observe);
  Logon logon;
  LogOn("", accounts_->user_a, "Wrong-but-long password 12345", &logon);
  Logon right;
  LogOn("", accounts_->user_b, kPasswordB, &right);
  // The observer is global too. It is removed before the checks, so a failed ASSERT cannot leave
  // it set for later tests.
  platform::test_only::SetLogonSecretObserver(nullptr);
  EXPECT_EQ(logon.status, STATUS_LOGON_FAILURE);
  EXPECT_EQ(right.status, STATUS_SUCCESS);
  ASSERT_EQ(g_seen.size(), 2u);  // one buffer per logon
  for (const auto& buffer : g_seen) {
    // Both buffers must hold at least 30 bytes, the long password's 29 characters and a NUL,
    // although the second logon's password takes only 10. The buffer's size therefore must not
    // follow the length of the password.
    EXPECT_GE(buffer.size(), std::strlen("Wrong-but-long password 12345") + 1);
    // Zeros throughout mean that the observer is called after the wipe, and that the wipe covers
    // the whole buffer and not only the password's length.
    for (BYTE b : buffer) ASSERT_EQ(b, 0);
  }
}

TEST_F(LsaLogonTest, ConcurrentLogonsAreEachRight) {
  constexpr int kThreads = 8;
  struct Result {
    // Each thread writes only its own element, and the elements are read after the joins, so the
    // array needs no lock.
    NTSTATUS status = -1;
    std::string user_sid, home;
  } results[kThreads];
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Even threads log user a on and odd ones user b, so a result that slipped from one logon
      // into another shows up as the wrong SID or home directory.
      bool a = i % 2 == 0;
      Logon logon;
      LogOn("", a ? accounts_->user_a : accounts_->user_b, a ? kPasswordA : kPasswordB, &logon);
      results[i].status = logon.status;
      // The SID and the home directory are saved as text because the Logon frees its token and
      // profile when the lambda ends.
      if (logon.token) results[i].user_sid = TokenUserText(logon.token);
      if (logon.profile) results[i].home = Narrow(logon.profile->HomeDirectory);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    bool a = i % 2 == 0;
    EXPECT_EQ(results[i].status, STATUS_SUCCESS);
    EXPECT_EQ(results[i].user_sid,
              "S-1-22-1-" + std::to_string(a ? accounts_->uid_a : accounts_->uid_b));
    EXPECT_EQ(results[i].home, "C:\\home\\" + (a ? accounts_->user_a : accounts_->user_b));
  }
}

TEST_F(LsaLogonTest, PamFailuresBecomeTheirStatus) {
  // Each row names the PAM call to break, the result it is made to return, and the status and
  // Win32 code expected from the logon. The password is right each time, so the refusal can only
  // come from the injected result.
  struct Case {
    const char* call;
    int result;
    NTSTATUS status;
    ULONG code;
  } cases[] = {
      {"pam_start", PAM_SYSTEM_ERR, STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
      {"pam_authenticate", PAM_MAXTRIES, STATUS_LOGON_FAILURE, ERROR_LOGON_FAILURE},
      {"pam_acct_mgmt", PAM_ACCT_EXPIRED, STATUS_ACCOUNT_EXPIRED, ERROR_ACCOUNT_EXPIRED},
      {"pam_acct_mgmt", PAM_NEW_AUTHTOK_REQD, STATUS_PASSWORD_MUST_CHANGE,
       ERROR_PASSWORD_MUST_CHANGE},
      {"pam_acct_mgmt", PAM_PERM_DENIED, STATUS_ACCOUNT_RESTRICTION, ERROR_ACCOUNT_RESTRICTION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.result));
    // The fault lasts for one round of the loop, so the rows do not mix.
    ScopedSystemCallFault fault(c.call, c.result);
    Logon logon;
    LogOn("", accounts_->user_a, kPasswordA, &logon);
    // Shows that the logon really reached the broken call, and did so once. No logon in this test
    // succeeds, so there is no remembered password check that could let one pass by
    // pam_authenticate.
    EXPECT_EQ(fault.injected(), 1u);
    EXPECT_EQ(logon.status, c.status);
    EXPECT_EQ(LsaNtStatusToWinError(logon.status), c.code);
    EXPECT_EQ(logon.token, nullptr);
  }
}

// What the logon remembers of a successful password check: a later logon of the account with the
// same password runs no password check but still the account check; anything else checks again.
// The password check is seen through the system-call table: a fault armed on pam_authenticate
// fails every logon that calls it, and counts the calls it made fail.
class RecentLogonTest : public LsaLogonTest {
 protected:
  // Written to the "logoncache" setting as the time a password check is remembered, and used to
  // move the cache's clock by the whole or half of that time.
  static constexpr int kSeconds = 300;

  // Sets `user`'s password again (a new hash). Other test processes may hold the password files'
  // lock for a moment: the change is tried again, within a generous bound.
  static bool SetPasswordAgain(const std::string& user, const char* password) {
    // At most 100 tries with a tenth of a second after each, so about ten seconds of waiting
    // before it gives up.
    for (int i = 0; i < 100; ++i) {
      if (Run("echo '" + user + ":" + password + "' | chpasswd")) return true;
      usleep(100000);
    }
    return false;
  }

  // Logs user a on with `password` while pam_authenticate is made to refuse every password; true
  // when the password check was asked.
  bool LogOnChecksThePassword(const std::string& password, Logon* logon) {
    // The fault ends with this method, so later calls to LogOn reach the real password check
    // again. A remembered logon succeeds in spite of the fault and gives false; one that is
    // checked fails and gives true, even with the right password.
    ScopedSystemCallFault refuse("pam_authenticate", PAM_AUTH_ERR, 1, 0);
    LogOn("", accounts_->user_a, password, logon);
    return refuse.injected() > 0;
  }
};

TEST_F(RecentLogonTest, TheSamePasswordAgainSkipsThePasswordCheckButNotTheAccountCheck) {
  Logon first;
  LogOn("", accounts_->user_a, kPasswordA, &first);
  ASSERT_EQ(first.status, STATUS_SUCCESS);
  Logon again;
  EXPECT_FALSE(LogOnChecksThePassword(kPasswordA, &again));
  ASSERT_EQ(again.status, STATUS_SUCCESS);
  // A logon from the memory is a logon of its own: its own session, token and profile.
  ASSERT_NE(again.token, nullptr);
  EXPECT_EQ(TokenUserText(again.token), "S-1-22-1-" + std::to_string(accounts_->uid_a));
  // Equal lists would mean that the first logon's session had been handed out again.
  EXPECT_NE(LogonSids(again.token), LogonSids(first.token));
  ASSERT_NE(again.profile, nullptr);
  EXPECT_EQ(Narrow(again.profile->HomeDirectory), "C:\\home\\" + accounts_->user_a);

  // The account check runs on a remembered logon too, and its refusal drops the memory.
  {
    // The inner block ends the fault before the next logon, which has to get past the account
    // check by itself.
    ScopedSystemCallFault expired("pam_acct_mgmt", PAM_ACCT_EXPIRED);
    Logon refused;
    LogOn("", accounts_->user_a, kPasswordA, &refused);
    EXPECT_EQ(expired.injected(), 1u);
    EXPECT_EQ(refused.status, STATUS_ACCOUNT_EXPIRED);
    EXPECT_EQ(refused.token, nullptr);
  }
  Logon after;
  // The password is still right, but the expired account made the LSA forget it. The check is
  // asked again and refused by the armed fault, hence the failure below.
  EXPECT_TRUE(LogOnChecksThePassword(kPasswordA, &after));
  EXPECT_EQ(after.status, STATUS_LOGON_FAILURE);
}

TEST_F(RecentLogonTest, WhatIsNotTheRememberedCheckChecksAgain) {
  // Each row does one thing between a good logon and a second one with the same password, and says
  // whether that second logon must ask for the password check.
  struct Case {
    const char* what;
    // An ASSERT inside one of these lambdas ends only the lambda; the loop goes on to the second
    // logon, and the test is still marked as failed.
    std::function<void()> between;  // after a successful logon of user a
    bool checks_again;
  } cases[] = {
      {"a wrong password, then the right one",
       [this] {
         // One wrong attempt is enough to drop the memory, so the right password that follows is
         // checked anew.
         Logon wrong;
         LogOn("", accounts_->user_a, "not the password", &wrong);
         EXPECT_EQ(wrong.status, STATUS_LOGON_FAILURE);
         EXPECT_EQ(wrong.sub_status, STATUS_WRONG_PASSWORD);
         EXPECT_EQ(wrong.token, nullptr);
       },
       true},
      {"the time runs out", [] { platform::test_only::AdvanceLogonCacheClock(kSeconds); }, true},
      {"a shorter time set",
       [] {
         // Sixty seconds are well within the 300 under which the logon was remembered. The check
         // must run again, so the new limit counts for logons remembered before it was set.
         ASSERT_TRUE(platform::WriteSetting("logoncache", "60"));
         platform::test_only::AdvanceLogonCacheClock(60);
       },
       true},
      {"the memory turned off", [] { ASSERT_TRUE(platform::WriteSetting("logoncache", "0")); },
       true},
      {"the password database changed",
       [this] { ASSERT_TRUE(SetPasswordAgain(accounts_->user_a, kPasswordA)); }, true},
      // The control cases: half the time gone, another account's password or logon.
      {"half the time gone", [] { platform::test_only::AdvanceLogonCacheClock(kSeconds / 2); },
       false},
      {"another account's password changed",
       [this] { ASSERT_TRUE(SetPasswordAgain(accounts_->user_b, kPasswordB)); }, false},
      {"another account logged on",
       [this] {
         // Memories are kept per account: a logon of user b must not push out that of user a.
         Logon other;
         LogOn("", accounts_->user_b, kPasswordB, &other);
         EXPECT_EQ(other.status, STATUS_SUCCESS);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set in each round because two of the rows change it, one to 60 and one to 0.
    ASSERT_TRUE(platform::WriteSetting("logoncache", std::to_string(kSeconds)));
    Logon first;
    LogOn("", accounts_->user_a, kPasswordA, &first);
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    c.between();
    Logon checked;
    // Half the time gone, for example, is 150 of 300 seconds: the memory still holds, the armed
    // fault is never met, and the logon succeeds.
    EXPECT_EQ(LogOnChecksThePassword(kPasswordA, &checked), c.checks_again);
    EXPECT_EQ(checked.status, c.checks_again ? STATUS_LOGON_FAILURE : STATUS_SUCCESS);
  }
}

TEST_F(RecentLogonTest, AWrongPasswordIsRefusedWhileTheRightOneIsRemembered) {
  Logon first;
  LogOn("", accounts_->user_a, kPasswordA, &first);
  ASSERT_EQ(first.status, STATUS_SUCCESS);
  // The tries include an empty password, the other account's password, and the right one with a
  // space added, which a comparison of only the first 12 characters would accept.
  for (const char* wrong : {"not the password", "", kPasswordB, "Tiger-lily 7 "}) {
    SCOPED_TRACE(wrong);
    Logon refused;
    LogOn("", accounts_->user_a, wrong, &refused);
    EXPECT_EQ(refused.status, STATUS_LOGON_FAILURE);
    EXPECT_EQ(refused.token, nullptr);
  }
  // Another account with the remembered password is checked as itself.
  Logon other;
  // This password is right for user a, whose logon was the one remembered, so a memory that looked
  // only at the password would let user b in.
  LogOn("", accounts_->user_b, kPasswordA, &other);
  EXPECT_EQ(other.status, STATUS_LOGON_FAILURE);
}

// Registration needs SeTcbPrivilege: the service (root) has it; a thread that impersonates an
// ordinary account does not.
TEST(LsaRegistrationTest, RefusedWithoutTheTrustedComputingPrivilege) {
  if (!TestAccounts::CanCreate()) GTEST_SKIP() << "needs the superuser to make accounts";
  TemporaryInstance instance;
  TestAccounts accounts;
  ASSERT_TRUE(accounts.ok());
  HANDLE user = platform::CreateTokenForUnixAccount(accounts.uid_b);
  ASSERT_NE(user, nullptr);
  LSA_STRING name = Counted("Batch Logon Test");
  // Starts as success so that a worker which fails to impersonate, and so never registers, cannot
  // pass the check for the refusal.
  NTSTATUS refused = STATUS_SUCCESS;
  HANDLE handle = nullptr;
  std::thread worker([&] {
    // Impersonation belongs to the calling thread, so it is done on a worker and the main thread
    // keeps its own identity.
    ASSERT_TRUE(ImpersonateLoggedOnUser(user));
    refused = LsaRegisterLogonProcess(&name, &handle, nullptr);
    RevertToSelf();
  });
  worker.join();
  CloseHandle(user);
  EXPECT_EQ(refused, STATUS_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(LsaNtStatusToWinError(refused), static_cast<ULONG>(ERROR_PRIVILEGE_NOT_HELD));
  EXPECT_EQ(handle, nullptr);

  // The process itself, once it has disabled the privilege, is refused too.
  HANDLE process = nullptr;
  // Changing privileges is all this handle is used for, so it asks for that access alone.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &process));
  TOKEN_PRIVILEGES change{};
  change.PrivilegeCount = 1;
  change.Privileges[0].Luid.LowPart = SE_TCB_PRIVILEGE;
  // Attributes of 0 disable the privilege but leave it in the token, which is why it can be
  // enabled again below.
  change.Privileges[0].Attributes = 0;
  ASSERT_TRUE(AdjustTokenPrivileges(process, FALSE, &change, 0, nullptr, nullptr));
  EXPECT_EQ(LsaRegisterLogonProcess(&name, &handle, nullptr), STATUS_PRIVILEGE_NOT_HELD);
  change.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // The token is that of the whole process, so without this step every later registration in it
  // would be refused as well.
  ASSERT_TRUE(AdjustTokenPrivileges(process, FALSE, &change, 0, nullptr, nullptr));
  CloseHandle(process);
  // The same call now succeeds, which shows that the disabled privilege was the reason for the
  // refusal.
  ASSERT_EQ(LsaRegisterLogonProcess(&name, &handle, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(LsaDeregisterLogonProcess(handle), STATUS_SUCCESS);
}

TEST(LsaPackageTest, OnlyTheStandardPackageIsFound) {
  if (geteuid() != 0) GTEST_SKIP() << "registration needs the superuser's privilege";
  LSA_STRING name = Counted("Batch Logon Test");
  HANDLE lsa = nullptr;
  // Starts at 7 so that the 0 expected below must have been written by the call.
  LSA_OPERATIONAL_MODE mode = 7;
  ASSERT_EQ(LsaRegisterLogonProcess(&name, &lsa, &mode), STATUS_SUCCESS);
  EXPECT_EQ(mode, 0u);
  // At 128 characters this name is too long both for a package look-up and for a registration.
  std::string too_long(128, 'x');
  // The second row is the package name in lower case: the look-up ignores case. An empty name is
  // simply not found and does not count as a bad argument.
  struct Case {
    std::string name;
    NTSTATUS status;
  } cases[] = {
      {MSV1_0_PACKAGE_NAME, STATUS_SUCCESS},
      {"microsoft_authentication_package_v1_0", STATUS_SUCCESS},
      {"OUTSIDE_PACKAGE_2", STATUS_NO_SUCH_PACKAGE},
      {"", STATUS_NO_SUCH_PACKAGE},
      {too_long, STATUS_NAME_TOO_LONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The LSA_STRING points into c.name, which lives as long as the table.
    LSA_STRING package = Counted(c.name.c_str());
    ULONG id = 99;
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &package, &id), c.status);
    if (c.status == STATUS_SUCCESS) EXPECT_EQ(id, 0u);
  }
  LSA_STRING long_name = Counted(too_long.c_str());
  HANDLE other = nullptr;
  EXPECT_EQ(LsaRegisterLogonProcess(&long_name, &other, nullptr), STATUS_NAME_TOO_LONG);
  EXPECT_EQ(LsaDeregisterLogonProcess(lsa), STATUS_SUCCESS);
}

TEST(LsaStatusTest, StatusValuesMapToTheirWin32Codes) {
  // Pairs each status with the Win32 code that callers see. The last row is a value with no entry
  // of its own, and such values fall back to ERROR_MR_MID_NOT_FOUND.
  struct Case {
    NTSTATUS status;
    ULONG code;
  } cases[] = {
      {STATUS_SUCCESS, ERROR_SUCCESS},
      {0x00000103, ERROR_SUCCESS},  // an information value (pending)
      {STATUS_LOGON_FAILURE, ERROR_LOGON_FAILURE},
      {STATUS_WRONG_PASSWORD, ERROR_WRONG_PASSWORD},
      {STATUS_NO_SUCH_USER, ERROR_NO_SUCH_USER},
      {STATUS_ACCOUNT_RESTRICTION, ERROR_ACCOUNT_RESTRICTION},
      {STATUS_ACCOUNT_DISABLED, ERROR_ACCOUNT_DISABLED},
      {STATUS_ACCOUNT_EXPIRED, ERROR_ACCOUNT_EXPIRED},
      {STATUS_PASSWORD_EXPIRED, ERROR_PASSWORD_EXPIRED},
      {STATUS_PASSWORD_MUST_CHANGE, ERROR_PASSWORD_MUST_CHANGE},
      {STATUS_PRIVILEGE_NOT_HELD, ERROR_PRIVILEGE_NOT_HELD},
      {STATUS_NO_SUCH_PACKAGE, ERROR_NO_SUCH_PACKAGE},
      {STATUS_INVALID_LOGON_TYPE, ERROR_INVALID_LOGON_TYPE},
      {STATUS_NAME_TOO_LONG, ERROR_FILENAME_EXCED_RANGE},
      {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
      {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
      {STATUS_BAD_TOKEN_TYPE, ERROR_BAD_TOKEN_TYPE},
      {static_cast<NTSTATUS>(0xC0FFEE01), ERROR_MR_MID_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(LsaNtStatusToWinError(c.status), c.code);
    // Both functions must give the same answer for each row, so a change to one mapping has to
    // reach the other.
    EXPECT_EQ(RtlNtStatusToDosError(c.status), c.code);
  }
}

}  // namespace
