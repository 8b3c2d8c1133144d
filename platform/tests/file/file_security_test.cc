// SetFileSecurityA: a DACL on an existing directory decides who may list it, read what is made in
// it later and write there, checked by real processes of two accounts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/security.h"
#include "testing/run_program.h"
#include "testing/security_test_util.h"
#include "testing/test_accounts.h"

namespace {

using platform_test::ProgramOptions;
using platform_test::RunProgram;
// The arguments are the authority and the sub-authorities. SID(5, {18}) is S-1-5-18, the local
// system account, and SID(1, {0}) is S-1-1-0, everyone.
const auto SID = security_test::Sid;

// Listing a directory and reading a file's data are the same bit, 0x0001; which one it means
// depends on the object.
constexpr DWORD kListDirectory = 0x0001;
constexpr DWORD kReadData = 0x0001;
constexpr DWORD kTraverse = 0x0020;
constexpr DWORD kReadAttributes = 0x0080;
// With both flags an entry passes to files and to directories made inside later.
constexpr BYTE kInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

struct Ace {
  std::vector<BYTE> sid;
  DWORD mask;
  BYTE flags;
};

// A descriptor with an allowed ACE for each entry, kept in *storage.
PSECURITY_DESCRIPTOR Descriptor(const std::vector<Ace>& aces, std::vector<BYTE>* storage) {
  // The descriptor lies at the front and its ACL in the 1024 bytes behind it. The descriptor
  // points to that ACL, so *storage must outlive it and must not be resized meanwhile.
  storage->assign(SECURITY_DESCRIPTOR_MIN_LENGTH + 1024, 0);
  PSECURITY_DESCRIPTOR sd = storage->data();
  PACL acl = reinterpret_cast<PACL>(storage->data() + SECURITY_DESCRIPTOR_MIN_LENGTH);
  EXPECT_TRUE(InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_TRUE(InitializeAcl(acl, 1024, ACL_REVISION));
  for (const Ace& ace : aces) {
    // The entry is const and the call takes a plain pointer, hence the copy. The ACL takes in the
    // SID's bytes, so the copy may go at the end of the round.
    std::vector<BYTE> sid = ace.sid;
    EXPECT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION, ace.flags, ace.mask, sid.data()));
  }
  EXPECT_TRUE(SetSecurityDescriptorDacl(sd, TRUE, acl, FALSE));
  return sd;
}

// Every test gets a fresh directory, dir_, to put a DACL on, inside top_, which lets other
// accounts pass but not list.
class FileSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform_test::TestAccounts::CanCreate()) GTEST_SKIP() << "needs the test accounts";
    accounts_ = std::make_unique<platform_test::TestAccounts>();
    ASSERT_TRUE(accounts_->ok());
    top_ = "/tmp/qfilesec." + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(top_.c_str(), 0711), 0);
    // The umask may take bits from the mode given to mkdir, so it is set again exactly. Without
    // the x bit for others, no other account could reach dir_, whatever its DACL said.
    ASSERT_EQ(::chmod(top_.c_str(), 0711), 0);
    dir_ = top_ + "/JOB1.TMP";
    ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr));
  }
  void TearDown() override {
    // top_ is still empty when SetUp skipped the test or failed before naming the directory.
    if (!top_.empty()) RunProgram("/bin/rm", {"-rf", top_});
  }

  std::vector<BYTE> User(uid_t uid) const { return SID(22, {1, uid}); }

  // The exit status of `program args` run as `uid`.
  int As(uid_t uid, gid_t gid, const std::string& program, const std::vector<std::string>& args) {
    ProgramOptions options;
    options.uid = uid;
    options.gid = gid;
    return RunProgram(program, args, options).status;
  }

  void Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    // The stream reports no error by itself, so a file that wasn't made is caught here.
    ASSERT_EQ(::access(path.c_str(), F_OK), 0);
  }

  std::unique_ptr<platform_test::TestAccounts> accounts_;
  std::string top_, dir_;
};

TEST_F(FileSecurity, AnAccountGrantedReadListsAndReadsAndAnotherDoesNot) {
  std::vector<BYTE> storage;
  // Account b is named and account a appears in no entry, so a must be refused everything below.
  PSECURITY_DESCRIPTOR sd = Descriptor(
      {{SID(5, {18}), GENERIC_ALL, kInherit},
       {User(accounts_->uid_b),
        kListDirectory | kTraverse | kReadAttributes | GENERIC_READ | GENERIC_EXECUTE, kInherit}},
      &storage);
  ASSERT_TRUE(SetFileSecurityA(dir_.c_str(), DACL_SECURITY_INFORMATION, sd)) << GetLastError();
  // Files made afterwards (as the service makes a job's script and output) inherit the grant.
  Write(dir_ + "/script.cmd", "echo hi\n");
  Write(dir_ + "/stdout", "output\n");

  const uid_t b = accounts_->uid_b, a = accounts_->uid_a;
  const gid_t gb = accounts_->gid_b, ga = accounts_->gid_a;
  EXPECT_EQ(As(b, gb, "/bin/ls", {dir_}), 0);
  EXPECT_EQ(As(b, gb, "/bin/cat", {dir_ + "/script.cmd"}), 0);
  EXPECT_EQ(As(b, gb, "/bin/cat", {dir_ + "/stdout"}), 0);
  // Making a new entry needs write access to the directory, while the append that follows needs it
  // on an existing file; the two are refused separately.
  EXPECT_NE(As(b, gb, "/bin/touch", {dir_ + "/mine"}), 0) << "read access only";
  EXPECT_NE(As(b, gb, "/bin/sh", {"-c", "echo x >> " + dir_ + "/script.cmd"}), 0);
  EXPECT_NE(As(a, ga, "/bin/ls", {dir_}), 0);
  EXPECT_NE(As(a, ga, "/bin/cat", {dir_ + "/script.cmd"}), 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // An entry for a named account needs a POSIX ACL, and with one the group bits of the mode show
  // its mask: r-x is 5, and others have 0.
  EXPECT_EQ(st.st_mode & 077, 050u) << "the group class shows the mask";
}

TEST_F(FileSecurity, WithoutNamedAccountsTheBitsAloneDecideAndANullDaclOpensAll) {
  struct Case {
    const char* name;
    std::vector<Ace> aces;
    mode_t mode;
  };
  // The system entry decides the owner's digit, and the entry for everyone the digits of group and
  // others. Traverse alone gives 1, so full control plus traverse is 0711; read and traverse give
  // 5, and with no system entry the owner gets 0, hence 0055.
  const Case cases[] = {
      {"service only", {{SID(5, {18}), GENERIC_ALL, 0}}, 0700},
      {"everyone traverses", {{SID(5, {18}), GENERIC_ALL, 0}, {SID(1, {0}), kTraverse, 0}}, 0711},
      {"everyone reads", {{SID(1, {0}), kReadData | kTraverse, 0}}, 0055},
  };
  // All cases go to the same directory, so each DACL must replace the bits of the one before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BYTE> storage;
    ASSERT_TRUE(
        SetFileSecurityA(dir_.c_str(), DACL_SECURITY_INFORMATION, Descriptor(c.aces, &storage)));
    struct stat st {};
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
  }
  SECURITY_DESCRIPTOR open_sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&open_sd, SECURITY_DESCRIPTOR_REVISION));
  // A DACL that is present but null grants everything to everyone, unlike an empty one, which
  // grants nothing.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&open_sd, TRUE, nullptr, FALSE));
  ASSERT_TRUE(SetFileSecurityA(dir_.c_str(), DACL_SECURITY_INFORMATION, &open_sd));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
}

TEST_F(FileSecurity, RefusesWhatItCannotDo) {
  std::vector<BYTE> storage;
  // The descriptor is valid, so the refusals below come from the path or from the part asked for.
  PSECURITY_DESCRIPTOR sd = Descriptor({{SID(5, {18}), GENERIC_ALL, 0}}, &storage);
  EXPECT_FALSE(SetFileSecurityA((dir_ + "/missing").c_str(), DACL_SECURITY_INFORMATION, sd));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(SetFileSecurityA(dir_.c_str(), OWNER_SECURITY_INFORMATION, sd));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_FALSE(SetFileSecurityA(nullptr, DACL_SECURITY_INFORMATION, sd));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
