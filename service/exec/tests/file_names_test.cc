// The forms of file names: local and remote names, resolving against a directory, base names,
// staging list entries, saved-copy names and local queues, in single-byte text and in a
// double-byte code page whose trail bytes look like '\\'.
#include <gtest/gtest.h>

#include <string>

#include "exec/routing.h"
#include "exec/staging.h"
#include "platform/instance.h"
#include "testing/test_instance.h"

namespace {

// A computer name of the full 15 characters, so that a longer host sharing them shows.
constexpr char kComputer[] = "BATCHSERVER0015";

class FileNamesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::WriteSetting("computername", kComputer)); }
  // Double-byte text: code page 932, where 0x95 0x5C is one character ending in the byte '\\'.
  void UseDoubleByteText() { ASSERT_TRUE(platform::WriteSetting("acp", "932")); }

  platform_test::TemporaryInstance instance_;
};

TEST_F(FileNamesTest, NamesAreLocalOrOnAnotherHostByTheirForm) {
  const struct {
    const char* name;
    bool local;
    const char* local_path;
  } cases[] = {
      {"\\\\BATCHSERVER0015\\C:\\out\\r.txt", true, "C:\\out\\r.txt"},
      {"\\\\batchserver0015\\C:\\out\\r.txt", true, "C:\\out\\r.txt"},
      {"\\\\BATCHSERVER0015", true, "\\\\BATCHSERVER0015"},  // no path: used as written
      {"\\\\hostB\\C:\\out\\r.txt", false, ""},
      // 16 characters whose first 15 are this computer's name: another host.
      {"\\\\BATCHSERVER0015X\\C:\\out\\r.txt", false, ""},
      {"\\\\BATCHSERVER001\\C:\\x", false, ""},
      {"hostB:C:\\in\\data.txt", false, ""},
      {"ab:c", false, ""},  // a ':' at the third character
      {"C:\\dir\\file", true, "C:\\dir\\file"},
      {"data.txt", true, "data.txt"},
      {"\\dir\\file", true, "\\dir\\file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string local = "unchanged";
    EXPECT_EQ(exec::LocalPathOf(c.name, &local), c.local);
    if (c.local) EXPECT_EQ(local, c.local_path);
  }
}

TEST_F(FileNamesTest, ADoubleByteCharacterCountsAsOneBeforeAColon) {
  UseDoubleByteText();
  // The kanji 0x88 0x9F is the first character: the ':' is the second, a drive's place.
  std::string local;
  EXPECT_TRUE(exec::LocalPathOf("\x88\x9f:x", &local));
  EXPECT_FALSE(
      exec::LocalPathOf("\x88\x9f"
                        "a:x",
                        &local));
  // A host whose last character's trail byte is '\\' still ends at the real backslash.
  ASSERT_TRUE(platform::WriteSetting("computername", "HOST\x95\x5c"));
  EXPECT_TRUE(exec::LocalPathOf("\\\\HOST\x95\x5c\\C:\\x", &local));
  EXPECT_EQ(local, "C:\\x");
  EXPECT_FALSE(exec::LocalPathOf("\\\\HOST\x95\\C:\\x", &local));
}

TEST_F(FileNamesTest, ResolvingAgainstADirectory) {
  const struct {
    const char* name;
    const char* directory;
    const char* resolved;
  } cases[] = {
      {"data.txt", "C:\\home\\u", "C:\\home\\u\\data.txt"},
      {"sub\\data.txt", "C:\\home\\u", "C:\\home\\u\\sub\\data.txt"},
      {"D:\\in\\data.txt", "C:\\home\\u", "D:\\in\\data.txt"},
      {"\\tmp\\data.txt", "C:\\home\\u", "C:\\tmp\\data.txt"},
      {"/tmp/data.txt", "C:\\home\\u", "C:/tmp/data.txt"},
      {"data.txt", "C:\\", "C:\\data.txt"},
      {"data.txt", "", "data.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + c.directory);
    EXPECT_EQ(exec::ResolveAgainstDirectory(c.name, c.directory), c.resolved);
  }
}

TEST_F(FileNamesTest, ResolvingKeepsDoubleByteCharactersWhole) {
  UseDoubleByteText();
  // The ':' after a double-byte first character is a drive's: the name stays as it is.
  EXPECT_EQ(exec::ResolveAgainstDirectory("\x88\x9f:\\x", "C:\\home"), "\x88\x9f:\\x");
  // A directory ending in 0x95 0x5C does not end in a backslash: one is put in between.
  EXPECT_EQ(exec::ResolveAgainstDirectory("x", "C:\\\x95\x5c"), "C:\\\x95\x5c\\x");
  // The directory's drive is its first two characters, not its first two bytes.
  EXPECT_EQ(exec::ResolveAgainstDirectory("\\x", "\x88\x9f:\\home"), "\x88\x9f:\\x");
}

TEST_F(FileNamesTest, StagingEntriesAndBaseNames) {
  const struct {
    const char* entry;
    const char* local;
    const char* remote;
  } cases[] = {
      {"data.txt=hostB:C:\\in\\data.txt", "data.txt", "hostB:C:\\in\\data.txt"},
      {"hostB:C:\\in\\data.txt", "data.txt", "hostB:C:\\in\\data.txt"},
      {"hostB:/srv/in/data.txt", "data.txt", "hostB:/srv/in/data.txt"},
      {"hostB:data.txt", "data.txt", "hostB:data.txt"},
      {"\\\\hostB\\share\\r.txt", "r.txt", "\\\\hostB\\share\\r.txt"},
      {"plain", "plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    std::string local, remote;
    exec::SplitInFileEntry(c.entry, &local, &remote);
    EXPECT_EQ(local, c.local);
    EXPECT_EQ(remote, c.remote);
  }
  std::string destination, local;
  exec::SplitOutFileEntry("hostB:C:\\out\\r.txt=result.txt", &destination, &local);
  EXPECT_EQ(destination, "hostB:C:\\out\\r.txt");
  EXPECT_EQ(local, "result.txt");
  exec::SplitOutFileEntry("hostB:C:\\out\\r.txt", &destination, &local);
  EXPECT_EQ(destination, "hostB:C:\\out\\r.txt");
  EXPECT_EQ(local, "r.txt");

  UseDoubleByteText();
  // 0x95 0x5C is one character, not a separator.
  EXPECT_EQ(exec::BaseNameOf("hostB:C:\\in\\\x95\x5c.txt"), "\x95\x5c.txt");
}

TEST_F(FileNamesTest, SavedCopyNamesAreBoundedToNinetyNineFiles) {
  const struct {
    const char* id;
    int index;
    const char* name;
  } cases[] = {
      {"153.hostA", -1, "153hostA.o"},
      {"153.hostA", -2, "153hostA.e"},
      {"153.hostA", 3, "153hostA.s 3"},
      {"153.hostA", 1, "153hostA.s 1"},
      {"153.hostA", 99, "153hostA.s99"},
      {"153.hostA", 100, ""},
      {"153.hostA", 0, ""},
      {"153.hostA", -3, ""},
      {"153_7.hostA", -1, "153_7hos.o"},
      {"1.a", -2, "1a.e"},
      {"1.a/b", -1, "1a_b.o"},
      {"12345.HOSTB.example", 12, "12345HOS.s12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.index));
    EXPECT_EQ(exec::SaveCopyName(c.id, c.index), c.name);
  }
  UseDoubleByteText();
  // A double-byte character at the eighth byte would be split: it is left out.
  EXPECT_EQ(exec::SaveCopyName("1234567\x88\x9f.x", -1), "1234567.o");
  EXPECT_EQ(exec::SaveCopyName("123456\x88\x9f.x", -1), "123456\x88\x9f.o");
}

TEST_F(FileNamesTest, LocalQueuesOfRoutingDestinations) {
  const struct {
    const char* destination;
    bool local;
    const char* queue;
  } cases[] = {
      {"Work", true, "Work"},
      {"\\\\BATCHSERVER0015\\Work", true, "Work"},
      {"\\\\batchserver0015\\Work", true, "Work"},
      {"\\\\hostB\\Work", false, ""},
      {"\\\\BATCHSERVER0015X\\Work", false, ""},
      {"Work@hostB", false, ""},
      {"Work@BATCHSERVER0015", true, "Work"},
      {"Work@batchserver0015", true, "Work"},
      {"Work@BATCHSERVER0015X", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    std::string queue = "unchanged";
    EXPECT_EQ(exec::LocalQueueOf(c.destination, &queue), c.local);
    if (c.local) EXPECT_EQ(queue, c.queue);
  }
}

}  // namespace
