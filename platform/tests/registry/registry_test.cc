/*
 * Pins down the behaviour of the registry calls: how paths resolve, how keys and values are made,
 * enumerated, measured and deleted, which errors come back and which rights a handle carries. The
 * fixture sets up a temporary instance and one service key, and tests build small trees below that
 * key and read them back through the same calls. Several hold two handles or two spellings for one
 * key, since a change made through one must show through the other. Some go to registry.db itself,
 * to replace a row behind the process's back or to check the file mode.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "registry_test_util.h"
#include "testing/test_instance.h"

using registry_test::Create;
using registry_test::Get;
using registry_test::Key;
using registry_test::SetBytes;
using registry_test::SetDword;
using registry_test::SubKeys;

namespace {

constexpr const char kService[] = "SOFTWARE\\Corvath\\Batch Service";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, kService, &service_), ERROR_SUCCESS);
  }

  // Declared before service_, so the instance exists before any key is opened in it and outlives
  // that key's handle.
  platform_test::TemporaryInstance instance_;
  Key service_;
};

TEST(RegistryPredefined, KeysHaveTheirPublicValues) {
  // The predefined handles are negative 32-bit values widened with their sign, so 0x80000002
  // becomes 0xFFFFFFFF80000002 in a 64-bit handle.
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(HKEY_LOCAL_MACHINE),
            static_cast<ULONG_PTR>(0xFFFFFFFF80000002ull));
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(HKEY_USERS), static_cast<ULONG_PTR>(0xFFFFFFFF80000003ull));
  // Closing a predefined key reports success, although no open call produced it.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(RegistryTest, CreateTellsNewFromExistingAndMakesTheWholePath) {
  Key key;
  DWORD disposition = 0;
  ASSERT_EQ(Create(service_.get(), "Server", &key, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, std::string(kService) + "\\Server", &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  // Four levels are missing here and one call makes them all; the disposition speaks of the last
  // one, "user". The trailing backslash is accepted and adds no empty level.
  ASSERT_EQ(Create(service_.get(), "Mapping\\From\\host\\user\\", &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  Key opened;
  // A leading backslash is accepted when opening below a predefined key;
  // OpenAndCreateRefuseBadArguments expects Create to refuse one below an ordinary handle.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\Corvath\\Batch Service\\Mapping\\From",
                          0, KEY_READ, opened.out()),
            ERROR_SUCCESS);
  // Only direct children are listed, so "user" below "host" does not appear.
  EXPECT_EQ(SubKeys(opened.get()), std::vector<std::string>{"host"});
}

TEST_F(RegistryTest, ClassIsKeptWithANewKey) {
  Key key;
  char class_name[] = "QueueClass";
  ASSERT_EQ(RegCreateKeyExA(service_.get(), "Queues", 0, class_name, 0, KEY_ALL_ACCESS, nullptr,
                            key.out(), nullptr),
            ERROR_SUCCESS);
  char read[32];
  DWORD size = sizeof read;
  ASSERT_EQ(RegQueryInfoKeyA(key.get(), read, &size, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  // The returned size leaves out the NUL, so it can serve directly as the string's length.
  EXPECT_EQ(std::string(read, size), "QueueClass");
  // Four characters cannot hold "QueueClass". The call must then report the full length, 10, again
  // without the NUL, so a caller has to add one when it allocates.
  size = 4;
  EXPECT_EQ(RegQueryInfoKeyA(key.get(), read, &size, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 10u);
}

TEST_F(RegistryTest, OpenAndCreateRefuseBadArguments) {
  Key key;
  HKEY bad = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x7ffff00));
  // One character over the limit, the shortest name that must be refused for its length.
  std::string too_long(REG_MAX_KEY_NAME + 1, 'x');
  // The calls run in list order as the array is initialised and share one key. The rows about
  // options and the missing result pointer use an empty name, which opens the key itself, so that
  // the lookup cannot be what fails.
  struct Case {
    const char* what;
    LONG result;
    LONG expected;
  } cases[] = {
      {"missing key", RegOpenKeyExA(service_.get(), "Nothing", 0, KEY_READ, key.out()),
       ERROR_FILE_NOT_FOUND},
      {"missing on the way", RegOpenKeyExA(service_.get(), "No\\Such", 0, KEY_READ, key.out()),
       ERROR_FILE_NOT_FOUND},
      {"bad handle", RegOpenKeyExA(bad, "x", 0, KEY_READ, key.out()), ERROR_INVALID_HANDLE},
      {"options", RegOpenKeyExA(service_.get(), "", 1, KEY_READ, key.out()),
       ERROR_INVALID_PARAMETER},
      {"no result", RegOpenKeyExA(service_.get(), "", 0, KEY_READ, nullptr),
       ERROR_INVALID_PARAMETER},
      {"empty name", Create(service_.get(), "a\\\\b", &key), ERROR_BAD_PATHNAME},
      {"leading backslash", Create(service_.get(), "\\a", &key), ERROR_BAD_PATHNAME},
      {"long name", Create(service_.get(), too_long, &key), ERROR_INVALID_PARAMETER},
      {"create bad handle", Create(bad, "a", &key), ERROR_INVALID_HANDLE},
      {"reserved",
       RegCreateKeyExA(service_.get(), "a", 1, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(),
                       nullptr),
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, c.expected);
  }
  // None of the refused calls may have left a handle in the shared key.
  EXPECT_EQ(key.get(), nullptr);
}

// A path of `levels` names "k0\k1\...".
std::string DeepPath(size_t levels, size_t first = 0) {
  std::string path;
  // The parameter first shifts the numbering, so a path can continue from a handle in the middle
  // of the tree: DeepPath(3, 5) gives "k5\k6\k7".
  for (size_t i = first; i < first + levels; ++i)
    path += (path.empty() ? "k" : "\\k") + std::to_string(i);
  return path;
}

TEST_F(RegistryTest, KeysAreNotMadeDeeperThanTheDepthLimit) {
  // Counted from HKEY_LOCAL_MACHINE, whether in one call or from a handle deep in the tree.
  Key deepest, key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, DeepPath(REG_MAX_KEY_DEPTH), &deepest), ERROR_SUCCESS);
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, DeepPath(REG_MAX_KEY_DEPTH + 1), &key),
            ERROR_INVALID_PARAMETER);
  // A relative path of one level is still too deep here, since the depth of the handle's own key
  // counts.
  EXPECT_EQ(Create(deepest.get(), "one_more", &key), ERROR_INVALID_PARAMETER);
  Key middle;
  ASSERT_EQ(
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, DeepPath(500).c_str(), 0, KEY_ALL_ACCESS, middle.out()),
      ERROR_SUCCESS);
  // The figures rest on a limit of 512 levels. The handle is at level 500, k500 to k511 reach 512,
  // and "x" would be level 513; with 11 levels and "sibling", the next call ends exactly at 512.
  EXPECT_EQ(Create(middle.get(), DeepPath(12, 500) + "\\x", &key), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(key.get(), nullptr);
  Key sibling;
  EXPECT_EQ(Create(middle.get(), DeepPath(11, 500) + "\\sibling", &sibling), ERROR_SUCCESS)
      << "the last level still takes new keys";
  // The keys at the limit open, by either call, and nothing below them was made.
  DWORD disposition = 0;
  // The whole path exists already, so the create call only opens it and the limit does not stand
  // in the way.
  EXPECT_EQ(Create(middle.get(), DeepPath(12, 500), &key, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  EXPECT_EQ(SubKeys(deepest.get()), std::vector<std::string>{});
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirCase) {
  Key queue, again;
  ASSERT_EQ(Create(service_.get(), "Queues\\BigQueue", &queue), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExA(service_.get(), "QUEUES\\bigqueue", 0, KEY_ALL_ACCESS, again.out()),
            ERROR_SUCCESS);
  DWORD disposition = 0;
  ASSERT_EQ(Create(service_.get(), "queues\\BIGQUEUE", &again, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  Key queues;
  ASSERT_EQ(RegOpenKeyExA(service_.get(), "queues", 0, KEY_READ, queues.out()), ERROR_SUCCESS);
  // The two differently spelled opens must not have added a second key or changed the stored
  // spelling.
  EXPECT_EQ(SubKeys(queues.get()), std::vector<std::string>{"BigQueue"});

  ASSERT_EQ(SetDword(queue.get(), "RunLimit", 3), ERROR_SUCCESS);
  // This handle was opened with another spelling of the path, and the value name differs in case
  // as well; it must still overwrite the value written just before.
  ASSERT_EQ(SetDword(again.get(), "runlimit", 4), ERROR_SUCCESS);
  DWORD type = 0;
  std::string data;
  ASSERT_EQ(Get(queue.get(), "RUNLIMIT", &type, &data), ERROR_SUCCESS);
  // A DWORD is stored little-endian, so 4 has its low byte first.
  EXPECT_EQ(data, std::string("\x04\0\0\0", 4));
  char name[32];
  DWORD name_size = sizeof name;
  ASSERT_EQ(RegEnumValueA(queue.get(), 0, name, &name_size, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_STREQ(name, "RunLimit");  // the first writer's spelling stays
}

TEST_F(RegistryTest, ValuesKeepTypeAndBytes) {
  // The byte strings are built with explicit lengths, because several contain NULs at which a
  // plain literal would be cut short.
  struct Case {
    const char* name;
    DWORD type;
    std::string bytes;
  } cases[] = {
      {"defaultqueue", REG_SZ, std::string("batch\0", 6)},
      {"", REG_SZ, std::string("the unnamed value\0", 18)},
      {"Path", REG_EXPAND_SZ, std::string("%SystemRoot%\\bin\0", 17)},
      {"system", REG_BINARY, std::string("\x01\x00\xff\x80\x00\x00\x00\x00", 8)},
      {"seqno", REG_DWORD, std::string("\x2a\0\0\0", 4)},
      {"shelllist", REG_MULTI_SZ, std::string("sh=/bin/sh\0csh=/bin/csh\0\0", 25)},
      {"JobName", REG_SZ, ""},  // a null string: a value with no data
      {"Odd", 0x1234, "any type is kept"},
      {"Large", REG_BINARY, std::string(300000, '\x5a')},
  };
  // All the values are written before any is read back, so a write that disturbed another value
  // would show.
  for (const Case& c : cases) ASSERT_EQ(SetBytes(service_.get(), c.name, c.type, c.bytes), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD type = 0, size = 0;
    // A null buffer with a size pointer asks for the size alone and succeeds.
    ASSERT_EQ(RegQueryValueExA(service_.get(), c.name, nullptr, &type, nullptr, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.bytes.size());
    // The buffer is four bytes longer than the data, so the call has to lower size to the stored
    // length for the comparison to hold.
    std::string read(c.bytes.size() + 4, '?');
    size = static_cast<DWORD>(read.size());
    ASSERT_EQ(RegQueryValueExA(service_.get(), c.name, nullptr, &type,
                               reinterpret_cast<BYTE*>(read.data()), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(read.substr(0, size), c.bytes);
    // The case with no data is left out, as one byte less than zero would wrap to a huge size.
    if (!c.bytes.empty()) {
      // One byte too few. The call must fail and yet report the full size and the type, so type is
      // cleared first to prove that it was written again.
      size = static_cast<DWORD>(c.bytes.size() - 1);
      type = 0;
      EXPECT_EQ(RegQueryValueExA(service_.get(), c.name, nullptr, &type,
                                 reinterpret_cast<BYTE*>(read.data()), &size),
                ERROR_MORE_DATA);
      EXPECT_EQ(size, c.bytes.size());
      EXPECT_EQ(type, c.type);
    }
  }
  // Writing again replaces type and data.
  ASSERT_EQ(SetDword(service_.get(), "defaultqueue", 7), ERROR_SUCCESS);
  DWORD type = 0;
  std::string data;
  ASSERT_EQ(Get(service_.get(), "defaultqueue", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(data.size(), 4u);
}

TEST_F(RegistryTest, ValueCallsReportTheirErrors) {
  BYTE buffer[4];
  DWORD size = sizeof buffer, reserved = 0;
  EXPECT_EQ(RegQueryValueExA(service_.get(), "missing", nullptr, nullptr, buffer, &size),
            ERROR_FILE_NOT_FOUND);
  // No value "x" exists, yet the answer is a parameter error and not ERROR_FILE_NOT_FOUND:
  // arguments are checked before the lookup.
  EXPECT_EQ(RegQueryValueExA(service_.get(), "x", &reserved, nullptr, nullptr, &size),
            ERROR_INVALID_PARAMETER);
  // A buffer without a size pointer is refused, since the call could not know how much fits.
  EXPECT_EQ(RegQueryValueExA(service_.get(), "x", nullptr, nullptr, buffer, nullptr),
            ERROR_INVALID_PARAMETER);
  // Null data is an error only because a length of 4 is claimed; ValuesKeepTypeAndBytes stores a
  // value with no data at all.
  EXPECT_EQ(RegSetValueExA(service_.get(), "x", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
  EXPECT_EQ(RegDeleteValueA(service_.get(), "missing"), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(SetDword(service_.get(), "debug", 1), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(service_.get(), "DEBUG"), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(service_.get(), "debug", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegSetValueExA(nullptr, "x", 0, REG_DWORD, buffer, 4), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, CallsLeaveTheLastErrorAlone) {
  // The registry calls return their error as the result, so this marker must outlast calls that
  // fail.
  SetLastError(1234);
  Key key;
  EXPECT_EQ(RegOpenKeyExA(nullptr, "x", 0, KEY_READ, key.out()), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetLastError(), 1234u);
}

TEST_F(RegistryTest, DeleteKeyRefusesAKeyWithSubkeys) {
  Key key;
  ASSERT_EQ(Create(service_.get(), "Jobs\\1.HOST", &key), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key.get(), "Priority", 5), ERROR_SUCCESS);
  key.Reset();
  // Deletion does not descend: "Jobs" still has the child "1.HOST" and is refused until that is
  // gone.
  EXPECT_EQ(RegDeleteKeyA(service_.get(), "Jobs"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(service_.get(), "Jobs\\2.HOST"), ERROR_FILE_NOT_FOUND);
  // An empty name does not stand for the handle's own key here, unlike in RegOpenKeyExA.
  EXPECT_EQ(RegDeleteKeyA(service_.get(), ""), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteKeyA(service_.get(), "jobs\\1.host"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(service_.get(), "Jobs"), ERROR_SUCCESS);
  // A key made again under the same name starts empty.
  ASSERT_EQ(Create(service_.get(), "Jobs\\1.HOST", &key), ERROR_SUCCESS);
  DWORD size = 0;
  // The values went with the deleted key, so the new key of that name does not inherit Priority.
  EXPECT_EQ(RegQueryValueExA(key.get(), "Priority", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, HandlesOfADeletedKeyFail) {
  Key job, other;
  ASSERT_EQ(Create(service_.get(), "Jobs\\7.HOST", &job), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyA(service_.get(), "Jobs\\7.HOST"), ERROR_SUCCESS);
  // The name is made again; the old handle still refers to the deleted key.
  ASSERT_EQ(Create(service_.get(), "Jobs\\7.HOST", &other), ERROR_SUCCESS);
  DWORD size = 0;
  char name[64];
  DWORD name_size = sizeof name;
  Key sub;
  EXPECT_EQ(SetDword(job.get(), "Priority", 1), ERROR_KEY_DELETED);
  EXPECT_EQ(RegQueryValueExA(job.get(), "Priority", nullptr, nullptr, nullptr, &size),
            ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteValueA(job.get(), "Priority"), ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumKeyExA(job.get(), 0, name, &name_size, nullptr, nullptr, nullptr, nullptr),
            ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumValueA(job.get(), 0, name, &name_size, nullptr, nullptr, nullptr, nullptr),
            ERROR_KEY_DELETED);
  EXPECT_EQ(Create(job.get(), "sub", &sub), ERROR_KEY_DELETED);
  // Even the empty name, which otherwise opens the handle's own key again, fails once that key is
  // deleted.
  EXPECT_EQ(RegOpenKeyExA(job.get(), "", 0, KEY_READ, sub.out()), ERROR_KEY_DELETED);
  EXPECT_EQ(RegQueryInfoKeyA(job.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr),
            ERROR_KEY_DELETED);
  // The failed calls through the old handle must leave the new key usable.
  EXPECT_EQ(SetDword(other.get(), "Priority", 1), ERROR_SUCCESS);
}

// A path once opened is found again after its key was deleted and made anew: by this process,
// and by another writer of the database (a connection of its own, as another process has).
TEST_F(RegistryTest, APathOpenedBeforeFindsTheKeyMadeAgainUnderItsName) {
  const std::string path = std::string(kService) + "\\Jobs\\8.HOST";
  // Opens the full path afresh on each call, so the path is resolved again every time and no
  // earlier handle can hide a stale result. A failure to open is returned as it is, which lets the
  // test tell a missing key from a value.
  auto priority = [&](DWORD* value) {
    Key opened;
    LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, opened.out());
    if (result != ERROR_SUCCESS) return result;
    DWORD size = sizeof *value;
    return RegQueryValueExA(opened.get(), "Priority", nullptr, nullptr,
                            reinterpret_cast<BYTE*>(value), &size);
  };
  Key job;
  ASSERT_EQ(Create(service_.get(), "Jobs\\8.HOST", &job), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(job.get(), "Priority", 1), ERROR_SUCCESS);
  DWORD value = 0;
  // The first lookup, made before any deletion; the later ones must not answer from what it found.
  ASSERT_EQ(priority(&value), ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);

  ASSERT_EQ(RegDeleteKeyA(service_.get(), "Jobs\\8.HOST"), ERROR_SUCCESS);
  EXPECT_EQ(priority(&value), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(Create(service_.get(), "Jobs\\8.HOST", &job), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(job.get(), "Priority", 2), ERROR_SUCCESS);
  ASSERT_EQ(priority(&value), ERROR_SUCCESS);
  EXPECT_EQ(value, 2u);

  // The other writer deletes the key and makes it again with its own value.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((instance_.root() + "/registry.db").c_str(), &other), SQLITE_OK);
  // Waits up to ten seconds for a lock held by the process's own connection instead of failing at
  // once with SQLITE_BUSY.
  sqlite3_busy_timeout(other, 10000);
  // BEGIN IMMEDIATE takes the write lock at the start, so no other writer can come between the
  // steps. The temporary table saves the parent before the row is deleted, and last_insert_rowid()
  // then ties the value to the new key row. The fold columns hold the upper-case names used for
  // lookup; type 4 is REG_DWORD, and the blob is 3 in little-endian order.
  const char* replace = R"sql(
    BEGIN IMMEDIATE;
    CREATE TEMP TABLE old AS SELECT id, parent FROM keys WHERE fold = '8.HOST';
    DELETE FROM vals WHERE key IN (SELECT id FROM old);
    DELETE FROM keys WHERE id IN (SELECT id FROM old);
    INSERT INTO keys(parent, name, fold) SELECT parent, '8.HOST', '8.HOST' FROM old;
    INSERT INTO vals(key, fold, name, type, data)
      VALUES(last_insert_rowid(), 'PRIORITY', 'Priority', 4, x'03000000');
    COMMIT;)sql";
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(other, replace, nullptr, nullptr, &message), SQLITE_OK) << message;
  // After success message is still null, which sqlite3_free accepts.
  sqlite3_free(message);
  sqlite3_close(other);
  ASSERT_EQ(priority(&value), ERROR_SUCCESS);
  EXPECT_EQ(value, 3u);
  Key created;
  DWORD disposition = 0;
  // The create call must also find the row made by the other connection, report it as existing,
  // and give a handle whose write shows in the next lookup.
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, path, &created, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  EXPECT_EQ(SetDword(created.get(), "Priority", 4), ERROR_SUCCESS);
  ASSERT_EQ(priority(&value), ERROR_SUCCESS);
  EXPECT_EQ(value, 4u);
}

TEST_F(RegistryTest, SubkeysEnumerateInNameOrderIgnoringCase) {
  Key queues, key;
  ASSERT_EQ(Create(service_.get(), "Queues", &queues), ERROR_SUCCESS);
  for (const char* name : {"b", "C", "a_b", "Ab", "c_d", "A"})
    ASSERT_EQ(Create(queues.get(), name, &key), ERROR_SUCCESS);
  // Upper case decides: "AB" < "A_B" because 'B' < '_'.
  EXPECT_EQ(SubKeys(queues.get()), (std::vector<std::string>{"A", "Ab", "a_b", "b", "C", "c_d"}));
  char name[4];
  // On input the size counts the NUL, on output it does not: "Ab" needs 3, so 2 fails, while 3
  // succeeds and comes back as 2.
  DWORD size = 2;
  EXPECT_EQ(RegEnumKeyExA(queues.get(), 1, name, &size, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  size = 3;
  EXPECT_EQ(RegEnumKeyExA(queues.get(), 1, name, &size, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 2u);
  EXPECT_STREQ(name, "Ab");
  size = sizeof name;
  // The six names occupy indexes 0 to 5.
  EXPECT_EQ(RegEnumKeyExA(queues.get(), 6, name, &size, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
}

// The loaders of queues and jobs delete a key that does not load and step their index back.
// The deletion may come through the enumerating handle or through another one.
TEST_F(RegistryTest, IndexStepsBackAfterDeletion) {
  for (bool through_other_handle : {false, true}) {
    SCOPED_TRACE(through_other_handle ? "other handle" : "same handle");
    Key jobs, key, other;
    ASSERT_EQ(Create(service_.get(), "Jobs", &jobs), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExA(service_.get(), "Jobs", 0, KEY_ALL_ACCESS, other.out()), 0);
    for (int i = 0; i < 30; ++i)
      ASSERT_EQ(Create(jobs.get(), std::to_string(i) + ".HOST", &key), ERROR_SUCCESS);
    std::vector<std::string> seen;
    // After a deletion the following keys move down by one, so the step back makes the next round
    // read the same index. "1.HOST" is deleted at index 1, for instance, and index 1 then yields
    // "10.HOST".
    for (DWORD index = 0;; ++index) {
      char name[128];
      DWORD size = 127;
      LONG rc = RegEnumKeyExA(jobs.get(), index, name, &size, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      ASSERT_EQ(rc, ERROR_SUCCESS);
      seen.push_back(name);
      // stoi stops at the dot, so "10.HOST" gives 10. Multiples of three stay, which mixes kept
      // and deleted keys along the way.
      if (std::stoi(name) % 3 != 0) {
        ASSERT_EQ(RegDeleteKeyA(through_other_handle ? other.get() : jobs.get(), name), 0);
        --index;
      }
    }
    // All 30 names were seen, so no key was skipped when the list closed up.
    EXPECT_EQ(seen.size(), 30u);
    std::vector<std::string> left = SubKeys(jobs.get());
    // From 0 to 29 there are ten multiples of three, 0 to 27.
    ASSERT_EQ(left.size(), 10u);
    for (const std::string& name : left) EXPECT_EQ(std::stoi(name) % 3, 0) << name;
    // "Jobs" must be empty before it can be deleted, and it must be gone before the second round
    // builds its own.
    for (const std::string& name : left) ASSERT_EQ(RegDeleteKeyA(jobs.get(), name.c_str()), 0);
    jobs.Reset();
    // The handle in other is still open here; an open handle must not stop the deletion.
    ASSERT_EQ(RegDeleteKeyA(service_.get(), "Jobs"), ERROR_SUCCESS);
  }
}

TEST_F(RegistryTest, KeysDeletedAheadOfTheIndexAreNotSeen) {
  Key mail, key;
  ASSERT_EQ(Create(service_.get(), "Mail", &mail), ERROR_SUCCESS);
  for (const char* name : {"a", "b", "c", "d"}) ASSERT_EQ(Create(mail.get(), name, &key), 0);
  char name[8];
  DWORD size = sizeof name;
  // Enumerates once before the changes, so that a list of names remembered from this call would
  // give itself away below.
  ASSERT_EQ(RegEnumKeyExA(mail.get(), 0, name, &size, nullptr, nullptr, nullptr, nullptr), 0);
  // Deletes through a path from the predefined key and not through the enumerating handle, which
  // must notice all the same.
  ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, (std::string(kService) + "\\Mail\\c").c_str()), 0);
  ASSERT_EQ(Create(mail.get(), "bb", &key), 0);
  std::vector<std::string> rest;
  for (DWORD index = 1;; ++index) {
    size = sizeof name;
    // Any error ends the loop; an early one would leave rest too short for the comparison.
    if (RegEnumKeyExA(mail.get(), index, name, &size, nullptr, nullptr, nullptr, nullptr)) break;
    rest.push_back(name);
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"b", "bb", "d"}));
}

TEST_F(RegistryTest, ValuesEnumerateInNameOrderIgnoringCase) {
  Key key;
  ASSERT_EQ(Create(service_.get(), "Server", &key), ERROR_SUCCESS);
  for (const char* name : {"seqno", "debug", "defaultqueue", "accountfile"})
    ASSERT_EQ(SetDword(key.get(), name, 1), ERROR_SUCCESS);
  // Overwrites "debug" under another spelling: the name list stays at four entries, while type and
  // data change to REG_SZ and 3 bytes.
  ASSERT_EQ(SetBytes(key.get(), "DEBUG", REG_SZ, std::string("on\0", 3)), ERROR_SUCCESS);
  auto names = [&] {
    std::vector<std::string> all;
    for (DWORD index = 0;; ++index) {
      char name[32];
      DWORD size = sizeof name;
      if (RegEnumValueA(key.get(), index, name, &size, nullptr, nullptr, nullptr, nullptr)) break;
      all.push_back(name);
    }
    return all;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"accountfile", "debug", "defaultqueue", "seqno"}));

  char name[32];
  DWORD name_size = sizeof name, type = 0, data_size = 0;
  BYTE data[8];
  // Index 1 is "debug" in name order. With no data buffer the call still reports the type and the
  // size needed.
  ASSERT_EQ(RegEnumValueA(key.get(), 1, name, &name_size, nullptr, &type, nullptr, &data_size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(data_size, 3u);
  // Both sizes are input and output, so they are set again before each call.
  name_size = sizeof name;
  data_size = 2;
  EXPECT_EQ(RegEnumValueA(key.get(), 1, name, &name_size, nullptr, &type, data, &data_size),
            ERROR_MORE_DATA);
  EXPECT_EQ(data_size, 3u);
  // Index 2 is "defaultqueue", whose 12 characters do not fit in 5.
  name_size = 5;
  EXPECT_EQ(RegEnumValueA(key.get(), 2, name, &name_size, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  name_size = sizeof name;
  EXPECT_EQ(RegEnumValueA(key.get(), 4, name, &name_size, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);

  // One value goes and another comes, so the count stays at four and an enumeration that watched
  // only the count would miss the change.
  ASSERT_EQ(RegDeleteValueA(key.get(), "debug"), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key.get(), "pSD", 1), ERROR_SUCCESS);
  EXPECT_EQ(names(), (std::vector<std::string>{"accountfile", "defaultqueue", "pSD", "seqno"}));
}

TEST_F(RegistryTest, QueryInfoKeyCountsAndMeasures) {
  Key key, sub;
  char class_name[] = "twelve chars";
  ASSERT_EQ(Create(service_.get(), "Server", &key), ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyExA(key.get(), "LongerSubkeyName", 0, class_name, 0, KEY_ALL_ACCESS,
                            nullptr, sub.out(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(Create(key.get(), "short", &sub), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key.get(), "seqno", 1), ERROR_SUCCESS);
  // These 40 bytes have no terminating NUL, and the maximum below must still be 40: the stored
  // length is reported with nothing added.
  ASSERT_EQ(SetBytes(key.get(), "defaultqueue", REG_SZ, std::string(40, 'q')), ERROR_SUCCESS);
  // None of the expected results is 9, so an output the call failed to write would show.
  DWORD sub_keys = 9, max_sub = 9, max_class = 9, values = 9, max_name = 9, max_data = 9, sd = 9,
        class_size = 9;
  FILETIME written{};
  ASSERT_EQ(RegQueryInfoKeyA(key.get(), nullptr, &class_size, nullptr, &sub_keys, &max_sub,
                             &max_class, &values, &max_name, &max_data, &sd, &written),
            ERROR_SUCCESS);
  // "Server" was made without a class. The 12 in max_class comes from its subkey
  // "LongerSubkeyName", whose class is "twelve chars".
  EXPECT_EQ(class_size, 0u);
  EXPECT_EQ(sub_keys, 2u);
  EXPECT_EQ(max_sub, 16u);
  EXPECT_EQ(max_class, 12u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(max_name, 12u);
  EXPECT_EQ(max_data, 40u);
  EXPECT_EQ(sd, 0u);
  // After 2020 and before 2100, as a FILETIME.
  uint64_t when = (static_cast<uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
  EXPECT_GT(when, 132223104000000000ull);
  EXPECT_LT(when, 157469184000000000ull);
}

TEST_F(RegistryTest, HandlesAllowOnlyTheirAccess) {
  Key server;
  ASSERT_EQ(Create(service_.get(), "Server", &server), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(server.get(), "seqno", 1), ERROR_SUCCESS);
  Key read_only, write_only, sub;
  ASSERT_EQ(RegOpenKeyExA(service_.get(), "Server", 0, KEY_READ, read_only.out()), 0);
  // Asks for the right to set values and nothing else, so reading and enumerating through this
  // handle must fail below.
  ASSERT_EQ(RegOpenKeyExA(service_.get(), "Server", 0, KEY_SET_VALUE, write_only.out()), 0);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(read_only.get(), "seqno", nullptr, nullptr, nullptr, &size), 0);
  EXPECT_EQ(SetDword(read_only.get(), "seqno", 2), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueA(read_only.get(), "seqno"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SetDword(write_only.get(), "seqno", 2), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(write_only.get(), "seqno", nullptr, nullptr, nullptr, &size),
            ERROR_ACCESS_DENIED);
  char name[8];
  DWORD name_size = sizeof name;
  // "Server" has no subkeys yet, so an answer of ERROR_NO_MORE_ITEMS would mean that the right was
  // not checked first.
  EXPECT_EQ(
      RegEnumKeyExA(write_only.get(), 0, name, &name_size, nullptr, nullptr, nullptr, nullptr),
      ERROR_ACCESS_DENIED);
  // Without KEY_CREATE_SUB_KEY an existing key still opens; a missing one is not made.
  ASSERT_EQ(Create(server.get(), "there", &sub), ERROR_SUCCESS);
  EXPECT_EQ(Create(read_only.get(), "there", &sub), ERROR_SUCCESS);
  EXPECT_EQ(Create(read_only.get(), "missing", &sub), ERROR_ACCESS_DENIED);
  // Generic rights map onto key rights.
  Key generic;
  // The right requested here must come out as reading rights: the query works and the write is
  // refused.
  ASSERT_EQ(RegOpenKeyExA(service_.get(), "Server", 0, 0x80000000u, generic.out()), 0);
  EXPECT_EQ(RegQueryValueExA(generic.get(), "seqno", nullptr, nullptr, nullptr, &size), 0);
  EXPECT_EQ(SetDword(generic.get(), "seqno", 2), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, VolatileKeysTakeOnlyVolatileChildren) {
  Key key, child;
  ASSERT_EQ(RegCreateKeyExA(service_.get(), "Running", 0, nullptr, REG_OPTION_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, key.out(), nullptr),
            ERROR_SUCCESS);
  // A lasting key below a volatile one would outlive its parent, so the child has to be volatile
  // too.
  EXPECT_EQ(Create(key.get(), "lasting", &child), ERROR_CHILD_MUST_BE_VOLATILE);
  EXPECT_EQ(RegCreateKeyExA(key.get(), "passing", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, child.out(), nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegCreateKeyExA(key.get(), "link", 0, nullptr, REG_OPTION_CREATE_LINK, KEY_ALL_ACCESS,
                            nullptr, child.out(), nullptr),
            ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, CloseKeyAcceptsOnlyOpenKeys) {
  // A bare handle and not a Key, because the test closes it twice by hand.
  HKEY raw = nullptr;
  // A null subkey name opens the same key again under a new handle.
  ASSERT_EQ(RegOpenKeyExA(service_.get(), nullptr, 0, KEY_READ, &raw), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(raw), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(raw), ERROR_INVALID_HANDLE);
  // GetCurrentThread returns a pseudo handle, and duplicating it gives a real one. RegCloseKey
  // thus meets a handle that is valid but is not a key.
  HANDLE thread = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread,
                              0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(thread)), ERROR_INVALID_HANDLE);
  // Succeeds only if the refused RegCloseKey left the thread handle open.
  EXPECT_TRUE(CloseHandle(thread));
}

TEST_F(RegistryTest, ConnectReachesOnlyThisComputer) {
  ASSERT_TRUE(platform::WriteSetting("computername", "BATCHBOX"));
  // The cast gives the list one element type, as nullptr beside string literals would not deduce.
  // The last name has the leading backslashes and differs in case, and must still match the
  // setting.
  for (const char* machine : {static_cast<const char*>(nullptr), "", "BATCHBOX", "\\\\batchbox"}) {
    SCOPED_TRACE(machine ? machine : "(null)");
    Key remote, server;
    ASSERT_EQ(RegConnectRegistryA(machine, HKEY_LOCAL_MACHINE, remote.out()), ERROR_SUCCESS);
    EXPECT_EQ(Create(remote.get(), std::string(kService) + "\\Mapping", &server), ERROR_SUCCESS);
  }
  Key remote;
  EXPECT_EQ(RegConnectRegistryA("\\\\OTHERBOX", HKEY_LOCAL_MACHINE, remote.out()),
            ERROR_BAD_NETPATH);
  EXPECT_EQ(remote.get(), nullptr);
  // Only a predefined key can be connected to; an ordinary open handle is refused.
  EXPECT_EQ(RegConnectRegistryA(nullptr, service_.get(), remote.out()), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, EachInstanceRootHasItsOwnRegistry) {
  ASSERT_EQ(SetDword(service_.get(), "marker", 1), ERROR_SUCCESS);
  {
    // While this instance exists it supplies the root, so the predefined key leads to a different
    // database, in which the service key was never made.
    platform_test::TemporaryInstance other;
    Key there;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kService, 0, KEY_READ, there.out()),
              ERROR_FILE_NOT_FOUND);
    // A key opened under the first root keeps working on its database.
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(service_.get(), "marker", nullptr, nullptr, nullptr, &size), 0);
    EXPECT_EQ(size, 4u);
  }
  // Points the process back at the first root explicitly, so that the open below goes to that
  // database again.
  platform::SetInstanceRoot(instance_.root());
  Key again;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kService, 0, KEY_READ, again.out()), 0);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(again.get(), "marker", nullptr, nullptr, nullptr, &size), 0);
}

TEST_F(RegistryTest, DatabaseIsReadableByItsOwnerOnly) {
  struct stat st {};
  // The file exists by now because SetUp has already created a key in it.
  ASSERT_EQ(stat((instance_.root() + "/registry.db").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: reading and writing for the
  // owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string problems;
  EXPECT_EQ(platform::CheckRegistryIntegrity(&problems), ERROR_SUCCESS) << problems;
}

TEST_F(RegistryTest, ManyThreadsWriteReadAndEnumerate) {
  constexpr int kThreads = 8, kRounds = 150;
  Key jobs;
  ASSERT_EQ(Create(service_.get(), "Jobs", &jobs), ERROR_SUCCESS);
  std::vector<std::thread> threads;
  // Atomic because all the threads count into it; the assertions are left to the main thread after
  // the join.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads are starting. The rest is captured by
    // reference and stays valid, since the threads are joined before the test returns.
    threads.emplace_back([&, t] {
      Key own;
      if (Create(jobs.get(), std::to_string(t) + ".HOST", &own) != ERROR_SUCCESS) ++failures;
      for (int i = 0; i < kRounds; ++i) {
        // Ten value names are reused in turn, so over 150 rounds each is written 15 times and
        // writes replace data as well as add it.
        if (SetDword(own.get(), ("v" + std::to_string(i % 10)).c_str(), i)) ++failures;
        DWORD value = 0, size = sizeof value;
        // Each thread writes only below its own key, so it must read back exactly the number it
        // has just stored.
        if (RegQueryValueExA(own.get(), ("v" + std::to_string(i % 10)).c_str(), nullptr, nullptr,
                             reinterpret_cast<BYTE*>(&value), &size) ||
            value != static_cast<DWORD>(i))
          ++failures;
        // Lists the shared parent while other threads may still be adding keys. It cannot be
        // empty, as this thread's own key is already there.
        if (i % 25 == 0 && SubKeys(jobs.get()).empty()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(SubKeys(jobs.get()).size(), static_cast<size_t>(kThreads));
}

}  // namespace
