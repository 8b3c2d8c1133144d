// End-to-end tests of regtool: the built program runs in a temporary instance, and the test
// reads and writes the same registry through the platform's calls.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/handle.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/token.h"
#include "testing/run_program.h"
#include "testing/test_accounts.h"
#include "testing/test_instance.h"

namespace {

using platform_test::ProgramOptions;
using platform_test::ProgramResult;

// The same key twice: with its root name, as regtool takes it, and below relative to
// HKEY_LOCAL_MACHINE, as the platform calls take it. The two must stay in step, because tests
// write through one and check through the other.
constexpr const char kServer[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvath\\Batch Service\\Server";
constexpr const char kServerSubKey[] = "SOFTWARE\\Corvath\\Batch Service\\Server";

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, so
// the failure shows in the caller's own checks.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Counts newlines, not pieces of text: "a\nb" gives 1 and an unterminated line gives 0. A check
// for 1 therefore also demands the final newline.
size_t Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

class RegtoolTest : public ::testing::Test {
 protected:
  // Runs regtool with `args` (the instance root reaches it through QARDEN_ROOT).
  ProgramResult Run(const std::vector<std::string>& args, const std::string& input = "") {
    ProgramOptions options;
    options.input = input;
    return platform_test::RunProgram("regtool", args, options);
  }

  // The value as the platform reads it; false when it cannot be read.
  bool Read(const std::string& sub_key, const std::string& name, DWORD* type, std::string* bytes) {
    // The value is read in two steps, first its size and then its bytes, so that a value of any
    // length comes back exactly, with embedded and final NULs.
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub_key.c_str(), 0, KEY_READ, &key)) return false;
    DWORD size = 0;
    LONG rc = RegQueryValueExA(key, name.c_str(), nullptr, type, nullptr, &size);
    // The string must have its full length before the second call, which writes straight into its
    // buffer.
    bytes->assign(size, '\0');
    if (rc == ERROR_SUCCESS)
      rc = RegQueryValueExA(key, name.c_str(), nullptr, type,
                            reinterpret_cast<BYTE*>(bytes->data()), &size);
    // Reached whether or not the value was found, so the handle is closed on both paths.
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
  }

  // GoogleTest builds a new fixture object for each test, so each test starts with its own
  // instance and must make the keys it relies on.
  platform_test::TemporaryInstance instance_;
};

// Expected bytes that hold a NUL carry an explicit length, since a plain literal would stop at the
// first one. Numbers are stored low byte first: 42 is 2a 00 00 00, and -2 wraps to fe ff ff ff,
// shown unsigned as 4294967294. REG_SZ without DATA stores no bytes at all, not a lone NUL.
// "hex:6869" stores "hi" without a NUL, so query shows it as hex again.
TEST_F(RegtoolTest, SetAndQueryEveryValueType) {
  struct Case {
    std::vector<std::string> set;  // NAME TYPE DATA...
    DWORD type;
    std::string bytes;
    std::string shown;  // how query shows the data
  } cases[] = {
      {{"defaultqueue", "REG_SZ", "batch"}, REG_SZ, std::string("batch\0", 6), "batch"},
      {{"JobName", "REG_SZ"}, REG_SZ, "", "(no data)"},
      {{"", "REG_SZ", "unnamed"}, REG_SZ, std::string("unnamed\0", 8), "unnamed"},
      {{"Path", "REG_EXPAND_SZ", "%HOME%\\bin"},
       REG_EXPAND_SZ,
       std::string("%HOME%\\bin\0", 11),
       "%HOME%\\bin"},
      {{"shelllist", "REG_MULTI_SZ", "sh=/bin/sh", "csh=/bin/csh"},
       REG_MULTI_SZ,
       std::string("sh=/bin/sh\0csh=/bin/csh\0\0", 25),
       "\"sh=/bin/sh\" \"csh=/bin/csh\""},
      {{"empty", "REG_MULTI_SZ", ""}, REG_MULTI_SZ, std::string("\0\0", 2), "\"\""},
      {{"seqno", "REG_DWORD", "42"}, REG_DWORD, std::string("\x2a\0\0\0", 4), "42 (0x0000002a)"},
      {{"debug", "reg_dword", "0xFFFFFFFF"},
       REG_DWORD,
       "\xff\xff\xff\xff",
       "4294967295 (0xffffffff)"},
      {{"defaultpri", "REG_DWORD", "-2"}, REG_DWORD, "\xfe\xff\xff\xff", "4294967294 (0xfffffffe)"},
      {{"big", "REG_QWORD", "0x1122334455667788"},
       REG_QWORD,
       "\x88\x77\x66\x55\x44\x33\x22\x11",
       "1234605616436508552 (0x1122334455667788)"},
      {{"pSD", "REG_BINARY", "01 00 04 80", "ff"},
       REG_BINARY,
       std::string("\x01\x00\x04\x80\xff", 5),
       "01 00 04 80 ff"},
      {{"none", "REG_NONE"}, REG_NONE, "", "(no data)"},
      {{"odd", "4660", "00ab"}, 4660, std::string("\x00\xab", 2), "hex:00ab"},
      {{"raw", "REG_SZ", "hex:6869"}, REG_SZ, "hi", "hex:6869"},
  };
  // The cases share one key and one instance, so each uses a value name of its own; a repeated
  // name would overwrite an earlier case's value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set[0] + " " + c.set[1]);
    std::vector<std::string> args = {"set", kServer};
    args.insert(args.end(), c.set.begin(), c.set.end());
    ProgramResult set = Run(args);
    ASSERT_EQ(set.status, 0) << set.err;
    DWORD type = 0;
    std::string bytes;
    // Reading through the platform keeps the check of set apart from query: a mistake made the
    // same way in both commands would otherwise cancel out.
    ASSERT_TRUE(Read(kServerSubKey, c.set[0], &type, &bytes));
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(bytes, c.bytes);
    ProgramResult query = Run({"query", kServer, c.set[0]});
    ASSERT_EQ(query.status, 0) << query.err;
    // The added newline ties the expected text to the end of a line, so extra output after the
    // data fails the case.
    EXPECT_NE(query.out.find(c.shown + "\n"), std::string::npos) << query.out;
  }
  // Key names are matched without regard to case. The heading shows the root spelled out in full,
  // but the rest of the path as it was typed.
  ProgramResult all = Run({"query", "hklm\\software\\corvath\\batch service\\server"});
  ASSERT_EQ(all.status, 0) << all.err;
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(all.out.rfind("HKEY_LOCAL_MACHINE\\software\\corvath\\batch service\\server\n", 0), 0u)
      << all.out;
  EXPECT_NE(all.out.find("  seqno "), std::string::npos);
}

// The conventions every command keeps: --help and --version on standard output with status 0; a
// usage error is one line on standard error naming the bad argument, status 2; a failure is the
// shared failure line "regtool: WHAT: TEXT (error N)", status 1, after a line naming a missing
// instance root.
TEST_F(RegtoolTest, AnswersHelpVersionUsageErrorsAndFailuresAsEveryCommand) {
  // The key has to exist, so that the cases asking for the value "missing" fail on the value and
  // not on opening the key.
  ASSERT_EQ(Run({"set", kServer, "seqno", "REG_DWORD", "1"}).status, 0);
  // kDocument differs from kFailure in one point: the message about bad JSON ends in the parser's
  // words, so the closing "(error N)" is not demanded.
  enum Kind { kHelp, kVersion, kUsage, kFailure, kDocument };
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::string names;  // what the error line (or standard output) must hold
  } cases[] = {
      {{"--help"}, kHelp, "usage: regtool"},
      {{"-h"}, kHelp, "usage: regtool"},
      {{"--load", "S-1=never-made.dat", "--help"}, kHelp, "usage: regtool"},
      {{"--version"}, kVersion, "regtool (qarden) "},
      {{}, kUsage, "no command given"},
      {{"frobnicate"}, kUsage, "unknown command 'frobnicate'"},
      {{"query"}, kUsage, "query needs KEY"},
      {{"query", kServer, "seqno", "extra"}, kUsage, "unexpected argument 'extra'"},
      {{"set", kServer, "v", "REG_STRING", "x"}, kUsage, "unknown value type 'REG_STRING'"},
      {{"set", kServer, "v", "REG_DWORD", "12x"}, kUsage, "'12x' is not a 32-bit number"},
      {{"set", kServer, "v", "REG_DWORD", "4294967296"}, kUsage, "not a 32-bit number"},
      {{"set", kServer, "v", "REG_DWORD"}, kUsage, "REG_DWORD needs a NUMBER"},
      {{"set", kServer, "v", "REG_QWORD"}, kUsage, "REG_QWORD needs a NUMBER"},
      {{"set", kServer, "v", "REG_BINARY", "0g"}, kUsage, "malformed hex data '0g'"},
      {{"set", kServer, "v", "REG_BINARY", "012"}, kUsage, "malformed hex"},
      {{"set", kServer, "v", "REG_SZ", "a", "b"}, kUsage, "one DATA argument"},
      {{"query", "HKCU\\Software"}, kUsage, "'HKCU\\Software': a key path starts with"},
      {{"delete-key", "HKLM"}, kUsage, "root key"},
      {{"--load", "nofile"}, kUsage, "--load 'nofile': expected NAME=FILE"},
      {{"query", "HKLM\\SOFTWARE\\Nothing"},
       kFailure,
       "regtool: open HKEY_LOCAL_MACHINE\\SOFTWARE\\Nothing: The file cannot be found. (error 2)"},
      {{"query", kServer, "missing"},
       kFailure,
       "value 'missing': The file cannot be found. (error 2)"},
      {{"query", "\\\\ELSEWHERE\\HKLM\\SOFTWARE"},
       kFailure,
       "connect to \\\\ELSEWHERE: The network path cannot be found. (error 53)"},
      {{"delete-value", kServer, "missing"}, kFailure, "(error 2)"},
      {{"import", "-"}, kDocument, "regtool: standard input: not valid JSON"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    SCOPED_TRACE(shown);
    // Each case gets the same broken JSON on standard input; it is there for the case that imports
    // from "-".
    ProgramResult result = Run(c.args, "{ not json");
    switch (c.kind) {
      case kHelp:
      case kVersion:
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out.rfind(c.names, 0), 0u) << result.out;
        EXPECT_EQ(result.err, "");
        // Help may run over several lines, while the version must be exactly one.
        if (c.kind == kVersion) {
          EXPECT_EQ(Lines(result.out), 1u) << result.out;
        }
        break;
      case kUsage:
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(Lines(result.err), 1u) << result.err;
        EXPECT_EQ(result.err.rfind("regtool: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.names), std::string::npos) << result.err;
        // A usage error must leave standard output empty, so that a script reading it never takes
        // an error for data.
        EXPECT_EQ(result.out, "");
        break;
      case kFailure:
      case kDocument:
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(Lines(result.err), 1u) << result.err;
        EXPECT_EQ(result.err.rfind("regtool: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.names), std::string::npos) << result.err;
        if (c.kind == kFailure) {
          EXPECT_EQ(result.err.substr(result.err.size() - 2), ")\n") << "ends with (error N)";
        }
        break;
    }
  }
  EXPECT_FALSE(std::filesystem::exists("never-made.dat")) << "--help loads no hive";
  // A root that is not there is named first, with the way to make one.
  ProgramOptions elsewhere;
  // This replaces the root the other runs use with a directory that is never made, under a known
  // parent, so the whole message can be compared.
  elsewhere.environment = {{"QARDEN_ROOT", instance_.root() + "/nowhere"}};
  ProgramResult missing = platform_test::RunProgram("regtool", {"query", kServer}, elsewhere);
  EXPECT_EQ(missing.status, 1);
  // Full equality also fixes the order of the two lines. Error 3 (path not found) sets a missing
  // root apart from a missing key, which gives error 2.
  EXPECT_EQ(missing.err, "regtool: the instance root " + instance_.root() +
                             "/nowhere does not exist (QARDEN_ROOT names the instance root; "
                             "scripts/new-instance DIR makes one)\n"
                             "regtool: open " +
                             std::string(kServer) +
                             ": A directory on the path cannot be found. (error 3)\n");
  // A query that fails must not make the root as a side effect.
  EXPECT_FALSE(std::filesystem::exists(instance_.root() + "/nowhere"));
}

// The table of usage errors checks the message; this test checks that the refusal leaves no value
// behind.
TEST_F(RegtoolTest, SetRefusesANumberTypeWithoutItsNumber) {
  ProgramResult result = Run({"set", kServer, "debug", "REG_DWORD"});
  EXPECT_EQ(result.status, 2) << result.err;
  DWORD type = 0;
  std::string bytes;
  // Read gives false for a missing key as well as for a missing value, so this holds whether or
  // not the refused command made the key.
  EXPECT_FALSE(Read(kServerSubKey, "debug", &type, &bytes)) << "no value without data is stored";
}

// Writes a tree through the platform, with bytes that only the hex form carries.
void MakeTree(const char* top) {
  // The byte count is passed as given, so values can be stored without their NUL or with too few
  // bytes. A failed ASSERT leaves just this lambda; the calls after it still run.
  auto set = [](HKEY key, const char* name, DWORD type, const std::string& bytes) {
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
  };
  HKEY key = nullptr;
  // A writable array, because the class parameter of RegCreateKeyExA is not const.
  char class_name[] = "QueueClass";
  std::string base = std::string("SOFTWARE\\") + top;
  // One call makes the missing parent keys too. The values below cover both export forms: "state"
  // (03 03 00 00) and "text" have a readable form, while "description" (not UTF-8), "broken" (one
  // NUL where a list needs two) and "short" (one byte for a DWORD) must go out as hex.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (base + "\\Queues\\batch").c_str(), 0, class_name,
                            0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  set(key, "description", REG_SZ, std::string("caf\xe9 in 1252\0", 14));  // not UTF-8
  set(key, "shelllist", REG_MULTI_SZ, std::string("sh=/bin/sh\0\0", 12));
  set(key, "broken", REG_MULTI_SZ, std::string("no final nul\0", 13));
  set(key, "state", REG_DWORD, std::string("\x03\x03\0\0", 4));
  set(key, "short", REG_DWORD, std::string("\x03", 1));
  set(key, "system", REG_BINARY, std::string(8, '\0'));
  set(key, "text", REG_SZ, "gr\xc3\xbc\xc3\x9f" + std::string(1, '\0'));
  RegCloseKey(key);
  // The lone byte f6 makes the key name invalid UTF-8, which forces "name_hex". The empty REG_SZ
  // below must travel as empty hex: as "data" it would come back with one NUL byte. Type
  // 0x7fffffff has no readable form either.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (base + "\\Jobs\\J\xf6rg").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  set(key, "", REG_SZ, "");
  set(key, "Flags", 0x7fffffff, "\x01\x02");
  RegCloseKey(key);
}

// A readable picture of a tree (names, classes, types, bytes in hex) for comparing two trees.
std::string Picture(HKEY parent, const std::string& sub_key, int depth = 0) {
  HKEY key = nullptr;
  // The marker stands for any failure to open, which lets a test compare against it after a
  // delete.
  if (RegOpenKeyExA(parent, sub_key.c_str(), 0, KEY_READ, &key)) return "(missing)";
  std::string out;
  char class_name[64];
  // Goes in as the buffer's size and comes back as the name's length without the NUL.
  DWORD class_size = sizeof class_name;
  RegQueryInfoKeyA(key, class_name, &class_size, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr);
  out += std::string(depth, ' ') + "class " + std::string(class_name, class_size) + "\n";
  // The first result other than success ends the loop. Names and data must therefore fit in 256
  // bytes; a longer one would cut the picture short instead of failing.
  for (DWORD i = 0;; ++i) {
    char name[256];
    BYTE data[256];
    // Set anew on each turn, because the call overwrites both sizes with the lengths it found.
    DWORD name_size = sizeof name, data_size = sizeof data, type = 0;
    if (RegEnumValueA(key, i, name, &name_size, nullptr, &type, data, &data_size)) break;
    out += std::string(depth, ' ') + "value '" + name + "' " + std::to_string(type) + " ";
    // Each byte is written in decimal with a dot after it, so 03 03 00 00 becomes "3.3.0.0." and
    // an empty value adds nothing.
    for (DWORD b = 0; b < data_size; ++b) out += std::to_string(data[b]) + ".";
    out += "\n";
  }
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD size = sizeof name;
    if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr)) break;
    // The handle just opened is the parent for the next level, and the indent grows by one space.
    // Keys appear in enumeration order, so two trees match only if that order matches too.
    out += std::string(depth, ' ') + "key " + name + "\n" + Picture(key, name, depth + 1);
  }
  RegCloseKey(key);
  return out;
}

TEST_F(RegtoolTest, ExportAndImportGiveTheTreeBackExactly) {
  MakeTree("Corvath");
  std::string before = Picture(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvath");
  std::string file = instance_.root() + "/tree.json";
  ProgramResult exported = Run({"export", "HKLM\\SOFTWARE\\Corvath", file});
  ASSERT_EQ(exported.status, 0) << exported.err;

  // With the tree gone, the import has to rebuild it all; nothing left over can make the
  // comparison succeed.
  ProgramResult deleted = Run({"delete-key", "HKLM\\SOFTWARE\\Corvath"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(Picture(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvath"), "(missing)");

  ProgramResult imported = Run({"import", file});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(Picture(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvath"), before);

  // The same file can be put elsewhere, also read from standard input.
  ProgramResult copied = Run({"import", "-", "HKLM\\SOFTWARE\\Copy"}, ReadFile(file));
  ASSERT_EQ(copied.status, 0) << copied.err;
  // Picture leaves out the name of the top key, so a copy under another name can equal the
  // original.
  EXPECT_EQ(Picture(HKEY_LOCAL_MACHINE, "SOFTWARE\\Copy"), before);

  ProgramResult listed = Run({"list", "HKLM\\SOFTWARE\\Copy"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // A parent comes before its subkeys, and Jobs before Queues although MakeTree makes Queues
  // first. The byte f6 is printed raw here, unlike in the export.
  EXPECT_EQ(listed.out,
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Copy\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Copy\\Jobs\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Copy\\Jobs\\J\xf6rg\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Copy\\Queues\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Copy\\Queues\\batch\n");
  // Readable forms where they give the bytes back, hex elsewhere.
  std::string json = ReadFile(file);
  EXPECT_NE(json.find("\"data\": \"gr\xc3\xbc\xc3\x9f\""), std::string::npos) << json;
  // "state" is 03 03 00 00, low byte first: 3 + 3 * 256 = 771. Below, 4a f6 72 67 are the bytes of
  // the key name that is not UTF-8.
  EXPECT_NE(json.find("\"data\": 771"), std::string::npos) << json;
  EXPECT_NE(json.find("\"name_hex\": \"4af67267\""), std::string::npos) << json;
}

// "HKLM\k0\k1\...": a path `levels` keys below HKEY_LOCAL_MACHINE.
std::string DeepKey(size_t levels) {
  std::string path = "HKLM";
  // DeepKey(2) gives "HKLM\k0\k1"; the root itself is not counted as a level.
  for (size_t i = 0; i < levels; ++i) path += "\\k" + std::to_string(i);
  return path;
}

// An export document of a chain of `levels` keys below `path`, each with one value.
std::string ChainDocument(const std::string& path, size_t levels) {
  // The opening parts run from the outermost key inward and each adds one matching close, so the
  // brackets balance for any number of levels.
  std::string open, close;
  for (size_t i = 0; i < levels; ++i) {
    open += R"({"name": "k)" + std::to_string(i) +
            R"(", "values": [{"name": "v", "type": "REG_DWORD", "data": 1}], "subkeys": [)";
    close += "]}";
  }
  // The path goes into the JSON text unescaped, so the caller must pass each backslash already
  // doubled.
  return R"({"format": "qarden-registry-1", "path": ")" + path + R"(", "key": {"subkeys": [)" +
         open + close + "]}}";
}

TEST_F(RegtoolTest, TreesGoToTheDepthLimitAndNoFurther) {
  ProgramResult created = Run({"create", DeepKey(REG_MAX_KEY_DEPTH)});
  ASSERT_EQ(created.status, 0) << created.err;
  // One level past the limit of 512 must fail, which pins the boundary from both sides. Error 87
  // is ERROR_INVALID_PARAMETER.
  ProgramResult deeper = Run({"create", DeepKey(REG_MAX_KEY_DEPTH + 1)});
  EXPECT_EQ(deeper.status, 1);
  EXPECT_NE(deeper.err.find("513 levels deep"), std::string::npos) << deeper.err;
  EXPECT_NE(deeper.err.find("(error 87)"), std::string::npos) << deeper.err;

  // The deepest tree there can be goes out and comes back whole.
  std::string file = instance_.root() + "/deep.json";
  ProgramResult exported = Run({"export", "HKLM\\k0", file});
  ASSERT_EQ(exported.status, 0) << exported.err;
  ASSERT_EQ(Run({"delete-key", "HKLM\\k0"}).status, 0);
  ProgramResult imported = Run({"import", file});
  ASSERT_EQ(imported.status, 0) << imported.err;
  ProgramResult listed = Run({"list", "HKLM\\k0"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // k0 is itself the first level, so listing from it prints one line per level, 512 in all.
  EXPECT_EQ(Lines(listed.out), REG_MAX_KEY_DEPTH);
  HKEY key = nullptr;
  // substr(5) drops the leading "HKLM\", since the root is passed as a handle.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, DeepKey(REG_MAX_KEY_DEPTH).substr(5).c_str(), 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);

  // A document that goes deeper is refused before anything is written.
  ProgramResult refused = Run({"import", "-"}, ChainDocument("HKLM\\\\SOFTWARE\\\\Deep", 600));
  // The top key is already two levels down, so the chain of 600 passes the limit at its 511th key,
  // long after the import has accepted valid ones.
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("deeper than 512 levels"), std::string::npos) << refused.err;
  // ImportTree plans the whole document before its first write, so not even the top key may exist.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Deep", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(RegtoolTest, ImportWritesNothingFromADocumentThatFailsLater) {
  // The fault sits in the last key of the walk, after a good value and a good subkey. An import
  // that wrote as it read would leave those behind. In the raw string "\\" stays two characters,
  // which JSON reads as one backslash.
  const char* document = R"({"format": "qarden-registry-1", "path": "HKLM\\SOFTWARE\\T", "key": {
      "values": [{"name": "first", "type": "REG_SZ", "data": "written first"}],
      "subkeys": [
        {"name": "good", "values": [{"name": "v", "type": "REG_DWORD", "data": 7}]},
        {"name": "bad", "subkeys": [
          {"name": "worse", "values": [{"name": "v", "type": "REG_DWORD", "data": "seven"}]}]}]}})";
  ProgramResult result = Run({"import", "-"}, document);
  EXPECT_EQ(result.status, 1);
  // The message must give the full path of the faulty value, put together from the names of the
  // keys above it.
  EXPECT_NE(result.err.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\T\\bad\\worse value 'v'"),
            std::string::npos)
      << result.err;
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND)
      << "nothing of the document is written";
}

TEST_F(RegtoolTest, AReaderOfTheDatabaseQueriesWithoutWriting) {
  if (!platform_test::TestAccounts::CanCreate()) GTEST_SKIP() << "making an account needs root";
  platform_test::TestAccounts accounts;
  ASSERT_TRUE(accounts.ok());
  ASSERT_EQ(Run({"set", kServer, "defaultqueue", "REG_SZ", "batch"}).status, 0);
  // The database may be read, not written, by others; this process keeps it open, as the service
  // would, so its -wal and -shm files are there.
  HKEY held = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServerSubKey, 0, KEY_READ, &held), ERROR_SUCCESS);
  // The other account needs search permission on the directory before the modes of the files
  // inside matter.
  ASSERT_EQ(chmod(instance_.root().c_str(), 0755), 0);
  for (const char* file : {"/registry.db", "/registry.db-wal", "/registry.db-shm"})
    ASSERT_EQ(chmod((instance_.root() + file).c_str(), 0644), 0) << file;
  ProgramOptions as_reader;
  as_reader.uid = accounts.uid_b;
  as_reader.gid = accounts.gid_b;
  // The first three commands just read and must succeed; the last two write and must be denied.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* shows;
  } cases[] = {
      {{"query", kServer, "defaultqueue"}, 0, "defaultqueue  REG_SZ  batch\n"},
      {{"list", kServer}, 0, "Server\n"},
      {{"export", kServer}, 0, "\"data\": \"batch\""},
      {{"set", kServer, "debug", "REG_DWORD", "1"}, 1, "Access is denied. (error 5)"},
      {{"create", "HKLM\\SOFTWARE\\New"}, 1, "Access is denied. (error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Called directly because Run has no way to pass the other account's uid and gid.
    ProgramResult result = platform_test::RunProgram("regtool", c.args, as_reader);
    EXPECT_EQ(result.status, c.status) << result.err;
    // The status picks the stream: failures are looked for on standard error, results on standard
    // output.
    EXPECT_NE((c.status ? result.err : result.out).find(c.shows), std::string::npos)
        << result.out << result.err;
  }
  RegCloseKey(held);
}

// Whether this process's account holds SeRestorePrivilege (root does), as regtool --load needs.
bool HoldsRestorePrivilege() {
  HANDLE token = nullptr;
  // TOKEN_ADJUST_PRIVILEGES is the access AdjustTokenPrivileges needs, even for a change that
  // enables nothing.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return false;
  TOKEN_PRIVILEGES change{};
  change.PrivilegeCount = 1;
  change.Privileges[0].Luid.LowPart = SE_RESTORE_PRIVILEGE;
  change.Privileges[0].Attributes = 0;  // leave it disabled; only ask whether it is held
  // AdjustTokenPrivileges also reports success when the privilege is not held, and then sets
  // ERROR_NOT_ALL_ASSIGNED. Both checks are needed, and the error must be read before another call
  // can change it.
  bool held = AdjustTokenPrivileges(token, FALSE, &change, sizeof change, nullptr, nullptr) &&
              GetLastError() == ERROR_SUCCESS;
  CloseHandle(token);
  return held;
}

TEST_F(RegtoolTest, LoadMountsAHiveForOneCommand) {
  if (!HoldsRestorePrivilege()) GTEST_SKIP() << "loading hives needs SeRestorePrivilege (root)";
  // The part before "=" is the name the hive gets under HKEY_USERS, so it must equal the first key
  // name in the path below.
  std::string load = "S-1-22-1-1000=" + instance_.root() + "/ntuser.dat";
  const char* environment = "HKU\\S-1-22-1-1000\\Environment";
  ProgramResult set =
      Run({"--load", load, "set", environment, "PATH", "REG_EXPAND_SZ", "%HOME%/bin"});
  ASSERT_EQ(set.status, 0) << set.err;
  // A second process loads the file again, which shows that the first one saved the value. Asking
  // for "path" still prints "PATH", the name as stored.
  ProgramResult query = Run({"--load", load, "query", environment, "path"});
  ASSERT_EQ(query.status, 0) << query.err;
  EXPECT_EQ(query.out, "PATH  REG_EXPAND_SZ  %HOME%/bin\n");
  // Without --load the hive is not there: it lives in its own file, not in the registry.
  ProgramResult missing = Run({"query", environment});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("(error 2)"), std::string::npos) << missing.err;
  // The argument has no "=", so it is refused as a usage error (2) and not as a failed load (1).
  EXPECT_EQ(Run({"--load", "no-file-given", "check"}).status, 2) << "a usage error";
}

// The cases follow the order of ImportTree's checks: format, "key", "path", then the tree. Each
// document is sound up to the part under test, so an earlier check cannot answer for it. "a\\b" is
// JSON for a name holding one backslash, which would otherwise read as two levels.
TEST_F(RegtoolTest, ImportRefusesMalformedTrees) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"format": "something else", "key": {}})", "not a regtool export"},
      {R"({"format": "qarden-registry-1"})", "no \"key\""},
      {R"({"format": "qarden-registry-1", "key": {}})", "no \"path\""},
      {R"({"format": "qarden-registry-1", "path": "HKLM\\SOFTWARE\\T", "key":
          {"values": [{"name": "v", "type": "REG_DWORD", "data": "ten"}]}})",
       "must be a number"},
      {R"({"format": "qarden-registry-1", "path": "HKLM\\SOFTWARE\\T", "key":
          {"values": [{"name": "v", "type": "REG_WHAT", "hex": ""}]}})",
       "unknown type"},
      {R"({"format": "qarden-registry-1", "path": "HKLM\\SOFTWARE\\T", "key":
          {"values": [{"name": "v", "type": "REG_BINARY", "hex": "zz"}]}})",
       "not a hex string"},
      {R"({"format": "qarden-registry-1", "path": "HKLM\\SOFTWARE\\T", "key":
          {"subkeys": [{"name": "a\\b"}]}})",
       "bad subkey name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ProgramResult result = Run({"import", "-"}, c.json);
    // A bad document is a failure (1), not a usage error (2), because the command line itself is
    // well formed.
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

}  // namespace
