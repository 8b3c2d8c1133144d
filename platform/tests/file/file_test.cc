/*
 * Checks the Win32 file calls against a real Unix file system: opening, reading, seeking, sharing,
 * deleting, copying, moving, attributes, path names and temporary names. Each test works in its
 * own temporary instance directory. Files are mostly prepared and inspected with streams and stat,
 * so that an error in one Win32 call can't hide behind another. Most tests run a table of cases or
 * a sequence in which each step relies on the state the last one left. Last errors are read
 * straight after the failing call, before another call can replace them.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/handle.h"
#include "testing/test_instance.h"

namespace {

class FileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return instance_.root() + "/" + name; }

  void Write(const std::string& name, const std::string& contents) {
    std::ofstream(Path(name), std::ios::binary) << contents;
  }
  // A missing file also reads as an empty string; Exists tells the two apart.
  std::string Contents(const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool Exists(const std::string& name) {
    struct stat st;
    return ::stat(Path(name).c_str(), &st) == 0;
  }

  // Passes no security attributes, so a test that needs an inheritable handle calls CreateFileA
  // itself.
  HANDLE Open(const std::string& name, DWORD access, DWORD share, DWORD disposition,
              DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileA(Path(name).c_str(), access, share, nullptr, disposition, flags, nullptr);
  }

  platform_test::TemporaryInstance instance_;
};

TEST_F(FileTest, CreationDispositionsFollowWin32) {
  // Two rows open successfully and still report an error code: CREATE_ALWAYS and OPEN_ALWAYS set
  // ERROR_ALREADY_EXISTS when the file was there before.
  struct Case {
    DWORD disposition;
    bool exists;
    bool opens;
    DWORD error;           // last error after the call
    const char* contents;  // afterwards; null when the file must not exist
  } cases[] = {
      {CREATE_NEW, false, true, 0, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, 0, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_EXISTING, true, true, 0, "old"},
      {OPEN_ALWAYS, false, true, 0, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {TRUNCATE_EXISTING, true, true, 0, ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << " exists " << c.exists);
    // A new name for each case keeps the files of earlier cases out of it.
    std::string name = "case" + std::to_string(index++);
    if (c.exists) Write(name, "old");
    // With this value set first, the rows that expect 0 show that a successful open clears the
    // last error instead of leaving it alone.
    SetLastError(12345);
    // Write access is asked for throughout because TRUNCATE_EXISTING is refused without it.
    HANDLE file = Open(name, GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens);
    EXPECT_EQ(GetLastError(), c.error);
    if (file != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(file));
    }
    if (c.contents)
      EXPECT_EQ(Contents(name), c.contents);
    else
      EXPECT_FALSE(Exists(name));
  }
}

TEST_F(FileTest, OpenFailuresCarryTheirCodes) {
  Write("present", "x");
  ::mkdir(Path("folder").c_str(), 0755);
  // A missing parent directory gives ERROR_PATH_NOT_FOUND even when the file was to be created.
  // "present" exists, so its two rows fail on the arguments alone: truncation without write
  // access, and 9, which is no disposition.
  struct Case {
    std::string name;
    DWORD access, disposition, flags, error;
  } cases[] = {
      {Path("missing/file"), GENERIC_READ, OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND},
      {Path("missing/file"), GENERIC_WRITE, CREATE_NEW, 0, ERROR_PATH_NOT_FOUND},
      {Path("folder"), GENERIC_READ, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED},
      {Path("present"), GENERIC_READ, TRUNCATE_EXISTING, 0, ERROR_INVALID_PARAMETER},
      {Path("present"), GENERIC_READ, 9, 0, ERROR_INVALID_PARAMETER},
      {"\\\\otherhost\\share\\file", GENERIC_READ, OPEN_EXISTING, 0, ERROR_BAD_NETPATH},
      {"", GENERIC_READ, OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.disposition));
    HANDLE file =
        CreateFileA(c.name.c_str(), c.access, 0, nullptr, c.disposition, c.flags, nullptr);
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The folder that was refused above opens once FILE_FLAG_BACKUP_SEMANTICS is given.
  HANDLE folder =
      Open("folder", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  CloseHandle(folder);
}

TEST_F(FileTest, ReadOnlyAttributeHoldsEvenForTheSuperuser) {
  HANDLE file = Open("ro", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file, "data", 4, &written, nullptr));  // the creating handle may write
  CloseHandle(file);
  EXPECT_EQ(GetFileAttributesA(Path("ro").c_str()), FILE_ATTRIBUTE_READONLY);
  // Permission bits don't stop the superuser, so the refusal has to come from a check of the
  // attribute itself, both here and in DeleteFileA.
  EXPECT_EQ(Open("ro", GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(DeleteFileA(Path("ro").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The attribute must be cleared before the file can be deleted.
  ASSERT_TRUE(SetFileAttributesA(Path("ro").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesA(Path("ro").c_str()), FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(DeleteFileA(Path("ro").c_str()));
}

TEST_F(FileTest, WhatIsNeitherAFileNorADirectoryIsADevice) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
  ASSERT_TRUE(CreateDirectoryA(Path("dir").c_str(), nullptr));
  HANDLE file = Open("plain", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  // The attributes are compared as whole values, so each kind must be reported alone, with no
  // other flag beside it.
  EXPECT_EQ(GetFileAttributesA(Path("fifo").c_str()), FILE_ATTRIBUTE_DEVICE);
  EXPECT_EQ(GetFileAttributesA(Path("dir").c_str()), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesA(Path("plain").c_str()), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FileTest, ReadWriteSeekAndSize) {
  HANDLE file = Open("data", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD count = 0;
  ASSERT_TRUE(WriteFile(file, "hello world", 11, &count, nullptr));
  EXPECT_EQ(count, 11u);
  // The 7 must be overwritten: a small file has to store 0 in the high half.
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(file, &high), 11u);
  EXPECT_EQ(high, 0u);

  // The write left the position at 11, the end. From 6, a read that asks for 32 bytes gets the 5
  // that are left.
  EXPECT_EQ(SetFilePointer(file, 6, nullptr, FILE_BEGIN), 6u);
  char buffer[32] = {};
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(std::string(buffer, count), "world");
  // Reading at the end is a success with a count of 0, not an error.
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &count, nullptr));  // at the end
  EXPECT_EQ(count, 0u);

  // The position is 11 - 5 = 6, then 6 - 1 = 5. Going back 20 from there would give -15, which is
  // refused.
  EXPECT_EQ(SetFilePointer(file, -5, nullptr, FILE_END), 6u);
  EXPECT_EQ(SetFilePointer(file, -1, nullptr, FILE_CURRENT), 5u);
  EXPECT_EQ(SetFilePointer(file, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  // 7 is none of the three starting points.
  EXPECT_EQ(SetFilePointer(file, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  LONG distance_high = 1;  // 4 GiB + 16: a sparse 64-bit position
  // The return value is the low half of the new position, and the high half comes back through
  // distance_high.
  EXPECT_EQ(SetFilePointer(file, 16, &distance_high, FILE_BEGIN), 16u);
  EXPECT_EQ(distance_high, 1);
  // The seek beyond the end left no trace in the size. SetEndOfFile cuts at the current position,
  // so "hello world" becomes "hello".
  EXPECT_EQ(SetFilePointer(file, 5, nullptr, FILE_BEGIN), 5u);
  ASSERT_TRUE(SetEndOfFile(file));
  EXPECT_EQ(GetFileSize(file, nullptr), 5u);

  OVERLAPPED at = {};
  // The offset in the OVERLAPPED decides, not the file position, which stands at the end: 3 bytes
  // from 1 in "hello" are "ell".
  at.u.s.Offset = 1;
  ASSERT_TRUE(ReadFile(file, buffer, 3, &count, &at));
  EXPECT_EQ(std::string(buffer, count), "ell");
  EXPECT_TRUE(FlushFileBuffers(file));
  CloseHandle(file);

  HANDLE reader = Open("data", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WriteFile(reader, "x", 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Flushing needs write access too, so a handle opened for reading is refused.
  EXPECT_FALSE(FlushFileBuffers(reader));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(reader);
  // The handle is closed by now, and using it must fail as invalid.
  EXPECT_FALSE(ReadFile(reader, buffer, 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(FileTest, ShareModesAreCheckedWithinTheProcess) {
  // Sharing is checked both ways: the first open must share what the second wants to do, and the
  // second must share what the first already does. In the fourth row the reader is allowed by the
  // first open, but doesn't itself share writing with the writer.
  struct Case {
    DWORD first_access, first_share, second_access, second_share;
    bool second_opens;
  } cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ, false},
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_WRITE, FILE_SHARE_READ, true},
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},  // second lacks write
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {GENERIC_READ, 0, GENERIC_READ, FILE_SHARE_READ, false},
      {GENERIC_READ, 0, 0, 0, true},  // an open for attributes only never conflicts
  };
  Write("shared", "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first_access << "/" << c.first_share << " then "
                                    << c.second_access << "/" << c.second_share);
    HANDLE first = Open("shared", c.first_access, c.first_share, OPEN_EXISTING);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = Open("shared", c.second_access, c.second_share, OPEN_EXISTING);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.second_opens);
    if (second != INVALID_HANDLE_VALUE)
      CloseHandle(second);
    else
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // The first handle must go before the next case, or its share mode would count against that
    // one too.
    CloseHandle(first);
  }
  HANDLE open = Open("shared", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  // Deleting needs every open handle to share deletion; FILE_SHARE_READ alone isn't enough.
  EXPECT_FALSE(DeleteFileA(Path("shared").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(open);
  open = Open("shared", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
  // This handle shares deletion, so the file can be deleted while it is still open.
  EXPECT_TRUE(DeleteFileA(Path("shared").c_str()));
  CloseHandle(open);
}

TEST_F(FileTest, InheritanceAndDeleteOnClose) {
  // The last member makes the new handle inheritable, which GetHandleInformation confirms below.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE file = CreateFileA(Path("temp").c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, &inherit,
                            CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(file, &flags));
  EXPECT_EQ(flags, static_cast<DWORD>(HANDLE_FLAG_INHERIT));
  HANDLE copy = nullptr;
  // Both handles stand for one open file. Closing the original must therefore not delete it yet;
  // closing the copy, the last handle, does.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  CloseHandle(file);
  EXPECT_TRUE(Exists("temp"));  // a handle is still open
  CloseHandle(copy);
  EXPECT_FALSE(Exists("temp"));
}

TEST_F(FileTest, DeleteCopyAndMove) {
  Write("a", "alpha");
  EXPECT_FALSE(DeleteFileA(Path("nothing").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(DeleteFileA(Path("nodir/nothing").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  ASSERT_TRUE(SetFileAttributesA(Path("a").c_str(), FILE_ATTRIBUTE_READONLY));
  // A time far in the past can't be mistaken for the moment of the copy, so finding it on "b"
  // proves that it was carried over.
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, Path("a").c_str(), old_times, 0);
  ASSERT_TRUE(CopyFileA(Path("a").c_str(), Path("b").c_str(), TRUE));
  EXPECT_EQ(Contents("b"), "alpha");
  // The copy takes over the read-only attribute with the data, and the refused overwrite below
  // depends on that.
  EXPECT_EQ(GetFileAttributesA(Path("b").c_str()), FILE_ATTRIBUTE_READONLY);
  struct stat st;
  ASSERT_EQ(::stat(Path("b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_FALSE(CopyFileA(Path("a").c_str(), Path("b").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_FALSE(CopyFileA(Path("a").c_str(), Path("b").c_str(), FALSE));  // read-only target
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Once "b" is writable, the same kind of copy that was just refused may replace it.
  SetFileAttributesA(Path("b").c_str(), FILE_ATTRIBUTE_NORMAL);
  Write("c", "gamma");
  ASSERT_TRUE(CopyFileA(Path("c").c_str(), Path("b").c_str(), FALSE));
  EXPECT_EQ(Contents("b"), "gamma");
  EXPECT_FALSE(CopyFileA(Path("none").c_str(), Path("d").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // A move never replaces an existing target. "c" stays where it is, and the next move needs it.
  EXPECT_FALSE(MoveFileA(Path("c").c_str(), Path("b").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  ASSERT_TRUE(MoveFileA(Path("c").c_str(), Path("moved").c_str()));
  EXPECT_FALSE(Exists("c"));
  EXPECT_EQ(Contents("moved"), "gamma");
  // "c" was moved away above, so now the source is what is missing.
  EXPECT_FALSE(MoveFileA(Path("c").c_str(), Path("e").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(CreateDirectoryA(Path("dir").c_str(), nullptr));
  ASSERT_TRUE(MoveFileA(Path("dir").c_str(), Path("dir2").c_str()));
  EXPECT_EQ(GetFileAttributesA(Path("dir2").c_str()), FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(FileTest, DirectoriesAndAttributes) {
  ASSERT_TRUE(CreateDirectoryA(Path("d").c_str(), nullptr));
  // The call under test is evaluated as the argument, so it has finished when the body starts and
  // its last error can be read at once.
  auto check = [](BOOL result, DWORD error) {
    EXPECT_FALSE(result);
    EXPECT_EQ(GetLastError(), error);
  };
  check(CreateDirectoryA(Path("d").c_str(), nullptr), ERROR_ALREADY_EXISTS);
  // ERROR_PATH_NOT_FOUND means that the parent is missing; where only the last name is missing, as
  // with "gone" below, the code is ERROR_FILE_NOT_FOUND.
  check(CreateDirectoryA(Path("x/y").c_str(), nullptr), ERROR_PATH_NOT_FOUND);
  Write("d/file", "x");
  check(RemoveDirectoryA(Path("d").c_str()), ERROR_DIR_NOT_EMPTY);
  check(RemoveDirectoryA(Path("d/file").c_str()), ERROR_DIRECTORY);
  check(RemoveDirectoryA(Path("gone").c_str()), ERROR_FILE_NOT_FOUND);
  check(DeleteFileA(Path("d").c_str()), ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetFileAttributesA(Path("d").c_str()), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesA(Path("d/file").c_str()), FILE_ATTRIBUTE_NORMAL);
  // A leading dot makes a file hidden, and FILE_ATTRIBUTE_NORMAL isn't reported beside it.
  Write(".hidden", "");
  EXPECT_EQ(GetFileAttributesA(Path(".hidden").c_str()), FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(GetFileAttributesA(Path("gone").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesA(Path("gone/deeper").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // The file has to go first, as a directory with entries can't be removed.
  EXPECT_TRUE(DeleteFileA(Path("d/file").c_str()));
  EXPECT_TRUE(RemoveDirectoryA(Path("d").c_str()));
}

// A FILETIME is one 64-bit count of 100 ns steps in two halves; the cast comes first so that the
// shift doesn't lose the high half.
ULONGLONG Ticks(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Converts Unix time to FILETIME steps. The constant is the distance from 1601 to 1970 in steps of
// 100 ns. One second and 250 ns add 10000000 + 2, and the odd 50 ns are dropped.
ULONGLONG Ticks(const struct timespec& time) {
  return 116444736000000000ull + static_cast<ULONGLONG>(time.tv_sec) * 10000000ull +
         static_cast<ULONGLONG>(time.tv_nsec) / 100;
}

TEST_F(FileTest, AttributeDataGivesTheTimesAndSizeOfOneLook) {
  Write("data", "twelve bytes");
  ASSERT_TRUE(CreateDirectoryA(Path("dir").c_str(), nullptr));
  struct stat st {};
  // Nothing touches the file between this look and the call, so the times can be compared exactly.
  ASSERT_EQ(::stat(Path("data").c_str(), &st), 0);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExA(Path("data").c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(data.nFileSizeHigh, 0u);
  EXPECT_EQ(data.nFileSizeLow, 12u);
  EXPECT_EQ(Ticks(data.ftLastWriteTime), Ticks(st.st_mtim));
  // The creation time reported is the Unix status change time, not a time of birth.
  EXPECT_EQ(Ticks(data.ftCreationTime), Ticks(st.st_ctim));
  EXPECT_EQ(Ticks(data.ftLastAccessTime), Ticks(st.st_atim));

  // A change of mode moves the status time and leaves the data's time as it was.
  const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Path("data").c_str(), past, 0), 0);
  ASSERT_TRUE(GetFileAttributesExA(Path("data").c_str(), GetFileExInfoStandard, &data));
  // past[1] is the modification time that was set; past[0] is the access time. Setting them moved
  // the status time to the present, so the reported creation time is later than both.
  EXPECT_EQ(Ticks(data.ftLastWriteTime), Ticks(past[1]));
  EXPECT_GT(Ticks(data.ftCreationTime), Ticks(past[1]));

  ASSERT_TRUE(GetFileAttributesExA(Path("dir").c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  // A directory reports size 0, whatever size stat gives it.
  EXPECT_EQ(data.nFileSizeLow, 0u);

  struct Failure {
    const char* name;
    GET_FILEEX_INFO_LEVELS level;
    bool with_data;
    DWORD error;
  };
  // The last two rows name a file that exists, so they can fail only because of the level or the
  // null buffer.
  const Failure failures[] = {
      {"gone", GetFileExInfoStandard, true, ERROR_FILE_NOT_FOUND},
      {"gone/deeper", GetFileExInfoStandard, true, ERROR_PATH_NOT_FOUND},
      {"data", GetFileExMaxInfoLevel, true, ERROR_INVALID_PARAMETER},
      {"data", GetFileExInfoStandard, false, ERROR_INVALID_PARAMETER},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.name);
    EXPECT_FALSE(GetFileAttributesExA(Path(failure.name).c_str(), failure.level,
                                      failure.with_data ? &data : nullptr));
    EXPECT_EQ(GetLastError(), failure.error);
  }
}

TEST_F(FileTest, PathsTakeEitherSeparatorAndTheDriveMap) {
  ::mkdir(Path("drive").c_str(), 0755);
  ::mkdir(Path("drive/sub").c_str(), 0755);
  // Maps drive Q to the "drive" directory, so the names below that start with Q: must all reach
  // the same file.
  ASSERT_TRUE(platform::WriteSetting("drives", "Q=" + Path("drive")));
  Write("drive/sub/f.txt", "mapped");
  // The instance's own path with backslashes throughout, for a name without a drive.
  std::string back = instance_.root();
  for (char& c : back)
    if (c == '/') c = '\\';
  struct Case {
    std::string name;
  } cases[] = {
      {"Q:\\sub\\f.txt"},        {"q:/sub\\f.txt"}, {"Q:sub/f.txt"}, {back + "\\drive\\sub\\f.txt"},
      {"\\\\?\\Q:\\sub\\f.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE file = CreateFileA(c.name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char buffer[16];
    DWORD count = 0;
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(std::string(buffer, count), "mapped");
    CloseHandle(file);
  }
  std::string posix;
  EXPECT_TRUE(platform::ToPosixPath("C:\\etc\\hosts", &posix));  // unmapped drives are "/"
  EXPECT_EQ(posix, "/etc/hosts");
  // A drive must be a letter, so a digit before the colon makes the name invalid.
  EXPECT_FALSE(platform::ToPosixPath("1:\\x", &posix));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

TEST_F(FileTest, FullPathNames) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  std::string here = cwd;
  // At the root, adding "/rel/f" to "/" would give a double slash in the expected name.
  if (here == "/") here.clear();
  // Names with a drive or a host keep backslashes in the result, and the others come out as Unix
  // paths. Going up stops at the root, so "C:\..\.." is "C:\". A name that ends in a separator has
  // no file part.
  struct Case {
    std::string name, full, file_part;
  } cases[] = {
      {"C:\\a\\.\\b\\..\\c.txt", "C:\\a\\c.txt", "c.txt"},
      {"d:/x/y/", "d:\\x\\y\\", ""},
      {"C:\\..\\..", "C:\\", ""},
      {"/usr//lib/../bin", "/usr/bin", "bin"},
      {"\\var\\tmp", "/var/tmp", "tmp"},
      {"rel/./f", here + "/rel/f", "f"},
      {"\\\\host\\share\\x\\..\\y", "\\\\host\\share\\y", "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[MAX_PATH];
    char* part = nullptr;
    DWORD length = GetFullPathNameA(c.name.c_str(), sizeof buffer, buffer, &part);
    // When the buffer is large enough, the returned length leaves out the NUL.
    ASSERT_EQ(length, c.full.size());
    EXPECT_EQ(std::string(buffer), c.full);
    EXPECT_EQ(part ? std::string(part) : std::string(), c.file_part);
  }
  char tiny[4];
  // The name has 10 characters and doesn't fit into 4, so the size needed is returned instead: 10
  // + 1 = 11.
  EXPECT_EQ(GetFullPathNameA("C:\\abc\\def", sizeof tiny, tiny, nullptr), 11u);  // with the NUL
}

TEST_F(FileTest, TempFileNames) {
  char name[MAX_PATH];
  // Only the first three letters of the prefix are used, so "JOBS" gives "JOB". The 0 asks the
  // call to choose a number and create the file.
  UINT number = GetTempFileNameA(instance_.root().c_str(), "JOBS", 0, name);
  ASSERT_NE(number, 0u);
  char expected[MAX_PATH];
  // The number appears in the name as upper-case hexadecimal without leading zeros.
  std::snprintf(expected, sizeof expected, "%s/JOB%X.TMP", instance_.root().c_str(), number);
  EXPECT_STREQ(name, expected);
  EXPECT_EQ(GetFileAttributesA(name), FILE_ATTRIBUTE_NORMAL);  // created, empty

  // The directory already ends in a separator, and the expected name shows that no second one is
  // added.
  std::string back = instance_.root() + "\\";
  EXPECT_EQ(GetTempFileNameA(back.c_str(), "JOB", 0x1F, name), 0x1Fu);
  EXPECT_EQ(std::string(name), back + "JOB1F.TMP");
  EXPECT_EQ(GetFileAttributesA(name), INVALID_FILE_ATTRIBUTES);  // a given number creates nothing

  EXPECT_EQ(GetTempFileNameA(Path("missing").c_str(), "JOB", 0, name), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
}

TEST_F(FileTest, TempFileNamesAreUniqueAcrossThreads) {
  constexpr int kThreads = 8, kEach = 150;
  // Each thread appends only to its own entry and the outer vector keeps its size, so no lock is
  // needed.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; everything else outlives the
    // threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        char name[MAX_PATH];
        if (GetTempFileNameA(instance_.root().c_str(), "JOB", 0, name) != 0)
          made[t].push_back(name);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& names : made) {
    // A failed call adds no name, so it shows up here as fewer than 150.
    EXPECT_EQ(names.size(), static_cast<size_t>(kEach));
    distinct.insert(names.begin(), names.end());
  }
  // The set drops duplicates: 8 threads with 150 names each must leave 1200.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
