// Modules (catalogs and shared objects), string-table blocks, LoadString and FormatMessage.
#include "platform/resource.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/instance.h"
#include "platform/memory.h"
#include "platform/nls.h"
#include "testing/test_instance.h"

namespace {

// Checks module loading, string lookup and message formatting against small text catalogs written
// into a temporary instance. The fixture writes this catalog and loads it before each of its
// tests, so the lengths and texts expected further down depend on these entries. Message turns a
// FormatMessageA call into a string, with failures spelled as "<fail N>", and FromBlock decodes
// the raw string blocks without going through LoadString. The last test needs no catalog: it takes
// the error codes from the header and asks for the system text of each.
const char kCatalog[] =
    "# a test catalog\n"
    "language en-US\n"
    "[strings]\n"
    "1 = First string\n"
    "15 = Last of block one\n"
    "16 = First of block two\n"
    "40 = Caf\xC3\xA9\\s\n"
    "41 = Line one\\nLine two\n"
    "42 = Long text\n"
    "+ continued\n"
    "[messages]\n"
    "0x100 = Plain message.\n"
    "0x101 = Queue %1 holds %2!d! jobs (%2!04X!), owner %3.\n"
    "0x102 = Second %2 before first %1.\n"
    "0x103 = Escapes: 100%% done%.%n%tTabbed %! end%0 never shown\n"
    "0x104 = Wide %1!ls!, char %2!c!, big %3!I64u!, hex %4!#lx!\n"
    "0x105 = one two three four five six seven eight nine ten\n"
    "0x106 = first line\\nsecond line\n";

class ResourceTest : public ::testing::Test {
 protected:
  // The code page is set to UTF-8 because the tests expect the narrow calls to return the
  // catalog's own bytes, such as C3 A9 for the e-acute. A fatal failure here keeps the test body
  // from running with a null module.
  void SetUp() override {
    ASSERT_TRUE(platform::WriteSetting("acp", "65001"));
    path_ = instance_.root() + "/sample.cat";
    Write(path_, kCatalog);
    module_ = LoadLibraryA(path_.c_str());
    ASSERT_NE(nullptr, module_) << GetLastError();
  }
  // A test that frees the module itself must set module_ to null, or it would be freed a second
  // time here. This runs before instance_ is destroyed, so the module goes before its directory.
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }
  // Binary mode and the string's own length keep every byte, NULs included. The stream is a
  // temporary that closes at the end of the statement, so the file is complete when the caller
  // loads it.
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  platform_test::TemporaryInstance instance_;
  std::string path_;
  HMODULE module_ = nullptr;
};

std::string Message(DWORD flags, LPCVOID source, DWORD id, ...) {
  va_list arguments;
  va_start(arguments, id);
  char* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer parameter is really the address of a pointer,
  // which the call sets to memory that must be released with LocalFree. The size of 0 is then only
  // a minimum.
  DWORD length = FormatMessageA(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER, source, id, 0,
                                reinterpret_cast<LPSTR>(&text), 0, &arguments);
  va_end(arguments);
  if (length == 0) return "<fail " + std::to_string(GetLastError()) + ">";
  std::string out(text);
  // The string was built up to the first NUL, so equal lengths also show that the count does not
  // run past the text.
  EXPECT_EQ(length, out.size());
  EXPECT_EQ(nullptr, LocalFree(text));
  return out;
}

TEST_F(ResourceTest, ModulesAreCountedPerFileAndFoundByName) {
  // The ".dll" name of a catalog finds the catalog of the same base name.
  std::string dll_name = instance_.root() + "/SAMPLE.dll";
  // Differs from the fixture's sample.cat only in case, which makes it a separate file and so a
  // separate module.
  Write(instance_.root() + "/SAMPLE.cat", kCatalog);
  HMODULE other = LoadLibraryA(dll_name.c_str());
  ASSERT_NE(nullptr, other);
  EXPECT_NE(module_, other);  // another file
  EXPECT_TRUE(FreeLibrary(other));

  // The backslash spelling leads to the same file, so this adds a second reference to the same
  // handle instead of loading a copy.
  HMODULE again = LoadLibraryA((instance_.root() + "\\sample.cat").c_str());
  EXPECT_EQ(module_, again);
  // GetModuleHandleA adds no reference, so its result is not freed; one FreeLibrary balances the
  // load above.
  EXPECT_EQ(module_, GetModuleHandleA("sample.dll"));
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_EQ(module_, GetModuleHandleA("Sample"));  // still loaded once

  char file[512];
  ASSERT_GT(GetModuleFileNameA(module_, file, sizeof file), 0u);
  EXPECT_NE(nullptr, std::strstr(file, "sample.cat"));

  EXPECT_TRUE(FreeLibrary(module_));
  module_ = nullptr;
  EXPECT_EQ(nullptr, GetModuleHandleA("sample.dll"));
  EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
  // again holds the same handle value as module_ did. Its last reference is gone, so the stale
  // handle must be refused.
  EXPECT_FALSE(FreeLibrary(again));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());

  EXPECT_EQ(nullptr, LoadLibraryA((instance_.root() + "/absent.dll").c_str()));
  EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
  EXPECT_EQ(nullptr, LoadLibraryA("no-such-module-anywhere.dll"));
  EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
}

TEST_F(ResourceTest, ConcurrentLoadsShareOneModule) {
  std::string other = instance_.root() + "/shared.cat";
  Write(other, kCatalog);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and no lock is needed.
  std::vector<HMODULE> seen(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        HMODULE a = LoadLibraryA(other.c_str());
        // The fixture holds a reference to this file throughout, so the handle can't change
        // however the threads interleave.
        HMODULE b = LoadLibraryA(path_.c_str());
        char text[32];
        EXPECT_EQ(12, LoadStringA(a, 1, text, sizeof text));
        EXPECT_EQ(module_, b);
        seen[t] = a;
        EXPECT_TRUE(FreeLibrary(b));
        // The first thread to reach its last round keeps the module loaded from then on, so the
        // last loads of the others must return the same handle. Earlier rounds may unload and
        // reload it.
        if (i < 49) {
          EXPECT_TRUE(FreeLibrary(a));  // each thread keeps its last reference
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (HMODULE handle : seen) EXPECT_EQ(seen[0], handle);
  // Eight threads each kept one reference, so eight frees succeed and the ninth fails.
  for (int t = 0; t < 8; ++t) EXPECT_TRUE(FreeLibrary(seen[0]));
  EXPECT_FALSE(FreeLibrary(seen[0]));
  EXPECT_EQ(module_, GetModuleHandleA("sample.dll"));
}

TEST_F(ResourceTest, BareNamesAreSearchedInTheSystemDirectory) {
  std::string directory = instance_.root() + "/windows/system32";
  std::filesystem::create_directories(directory);
  Write(directory + "/sysres.cat", "[strings]\n7 = from the system directory\n");
  // The name has no directory, and the file found is the .cat of the same base name.
  HMODULE module = LoadLibraryA("sysres.dll");
  ASSERT_NE(nullptr, module);
  char text[64];
  EXPECT_EQ(25, LoadStringA(module, 7, text, sizeof text));
  EXPECT_STREQ("from the system directory", text);
  FreeLibrary(module);
}

TEST_F(ResourceTest, SharedObjectsOpenThroughDlopen) {
  HMODULE libc = LoadLibraryA("libc.so.6");
  ASSERT_NE(nullptr, libc) << GetLastError();
  typedef size_t (*Length)(const char*);
  // GetProcAddress returns a generic function pointer, so it is cast to strlen's real signature
  // before the call.
  Length length = reinterpret_cast<Length>(reinterpret_cast<void*>(GetProcAddress(libc, "strlen")));
  ASSERT_NE(nullptr, length);
  EXPECT_EQ(5u, length("hello"));
  EXPECT_EQ(nullptr, GetProcAddress(libc, "no_such_function_here"));
  EXPECT_EQ(ERROR_PROC_NOT_FOUND, GetLastError());
  EXPECT_EQ(nullptr, GetProcAddress(module_, "strlen"));  // a catalog has no code
  EXPECT_EQ(ERROR_PROC_NOT_FOUND, GetLastError());
  EXPECT_TRUE(FreeLibrary(libc));

  // A file that is neither a catalog nor a shared object.
  Write(instance_.root() + "/junk.so", "not an object");
  // The file exists, so the error is about its format, unlike the missing files that give
  // ERROR_MOD_NOT_FOUND.
  EXPECT_EQ(nullptr, LoadLibraryA((instance_.root() + "/junk.so").c_str()));
  EXPECT_EQ(ERROR_BAD_EXE_FORMAT, GetLastError());
}

// A case with a NUL inside its text must give length, because a plain C string would end there and
// lose the fault. Those cases use sizeof minus 1 to leave out the literal's own terminator.
struct BadCatalog {
  const char* text;
  const char* problem;
  size_t length = 0;  // 0: up to the text's NUL
};

TEST_F(ResourceTest, MalformedCatalogsAreRefused) {
  // Problems are reported with a line number counted from 1, except for an empty string, which is
  // named by its identifier.
  const BadCatalog cases[] = {
      {"1 = before any section\n", "line 1: an entry before [strings] or [messages]"},
      {"[strings]\n1 = a\n1 = b\n", "line 3: duplicate identifier 1"},
      {"[strings]\n70000 = too big\n", "line 2: bad identifier \"70000\""},
      {"[strings]\n012 = octal\n", "line 2: bad identifier \"012\""},
      {"[strings]\nx = a\n", "line 2: bad identifier \"x\""},
      {"[strings]\n1 text\n", "line 2: an entry needs \"ID = text\""},
      {"[strings]\n1 = bad \\q escape\n", "line 2: unknown escape \\q"},
      {"[strings]\n1 = \xFF\xFE\n", "line 2: text that is not UTF-8"},
      {"[messages]\n+ nothing to continue\n", "line 2: a continuation without an entry before it"},
      {"[strings]\n5 =\n", "string 5 is empty"},
      // A NUL would end the text early for LoadStringA and FormatMessageA while their counts
      // went on past it.
      {"[messages]\n0x10 = before\0after\n", "line 2: a NUL byte",
       sizeof "[messages]\n0x10 = before\0after\n" - 1},
      {"# comment \0\n", "line 1: a NUL byte", sizeof "# comment \0\n" - 1},
  };
  for (const BadCatalog& c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = instance_.root() + "/bad.cat";
    Write(path, c.length ? std::string(c.text, c.length) : std::string(c.text));
    std::string problem;
    // The checker explains the problem while LoadLibraryA gives only an error code; both must
    // refuse the same file.
    EXPECT_FALSE(platform::CheckCatalogFile(path, &problem));
    EXPECT_EQ(c.problem, problem);
    EXPECT_EQ(nullptr, LoadLibraryA(path.c_str()));
    EXPECT_EQ(ERROR_BAD_EXE_FORMAT, GetLastError());
  }
}

TEST_F(ResourceTest, LoadStringCopiesWholeCharactersAndReportsMissingOnes) {
  char text[64];
  EXPECT_EQ(12, LoadStringA(module_, 1, text, sizeof text));
  EXPECT_STREQ("First string", text);
  // Six bytes: three letters, two for the e-acute and the blank written as \s.
  EXPECT_EQ(6, LoadStringA(module_, 40, text, sizeof text));
  EXPECT_STREQ("Caf\xC3\xA9 ", text);  // the escaped trailing blank is kept
  // A buffer of 6 holds 5 bytes and the NUL, so just the blank is cut.
  EXPECT_EQ(5, LoadStringA(module_, 40, text, 6));
  EXPECT_STREQ("Caf\xC3\xA9", text);
  // A buffer of 5 has room for 4 bytes, which would split the e-acute after its first byte; the
  // copy stops at 3 instead.
  EXPECT_EQ(3, LoadStringA(module_, 40, text, 5));  // half of the e-acute is never copied
  EXPECT_STREQ("Caf", text);
  EXPECT_EQ(17, LoadStringA(module_, 41, text, sizeof text));
  EXPECT_STREQ("Line one\nLine two", text);
  EXPECT_EQ(19, LoadStringA(module_, 42, text, sizeof text));
  EXPECT_STREQ("Long text continued", text);

  // Clears the error so that the code checked next must come from the failing call.
  SetLastError(0);
  // Identifier 2 shares block 1 with strings 1 and 15, so the block is found and only the slot is
  // empty. Identifier 500 would be in block 32, which the catalog lacks; both give the same error.
  EXPECT_EQ(0, LoadStringA(module_, 2, text, sizeof text));  // an empty slot of a block
  EXPECT_EQ(ERROR_RESOURCE_NAME_NOT_FOUND, GetLastError());
  EXPECT_EQ(0, LoadStringA(module_, 500, text, sizeof text));  // a block that does not exist
  EXPECT_EQ(ERROR_RESOURCE_NAME_NOT_FOUND, GetLastError());
  EXPECT_EQ(0, LoadStringA(nullptr, 1, text, sizeof text));  // the executable has none
  EXPECT_EQ(ERROR_RESOURCE_DATA_NOT_FOUND, GetLastError());

  WCHAR wide[64];
  // The wide count is in UTF-16 units, so the e-acute counts once: 5 here against 6 bytes above.
  EXPECT_EQ(5, LoadStringW(module_, 40, wide, 64));
  EXPECT_EQ(std::u16string(u"Caf\u00E9 "), wide);
  const WCHAR* direct = nullptr;
  // A size of 0 asks for a pointer to the stored text instead of a copy. That text has no
  // terminator of its own, so the returned length must bound the read.
  EXPECT_EQ(12, LoadStringW(module_, 1, reinterpret_cast<LPWSTR>(&direct), 0));
  EXPECT_EQ(std::u16string(u"First string"), std::u16string(direct, 12));
}

// Reads string `id` by walking its block, as code that loads long strings does.
std::u16string FromBlock(HMODULE module, UINT id) {
  // Blocks hold 16 strings and are numbered from 1. Identifier 15 is slot 15 of block 1, 16 is
  // slot 0 of block 2, and 40 is slot 8 of block 3.
  HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(id / 16 + 1), RT_STRING);
  if (!found) return u"<none>";
  DWORD size = SizeofResource(module, found);
  const BYTE* data = static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
  const BYTE* end = data + size;
  // Slots have no index, so the earlier ones must be stepped over. Each is a two-byte length, low
  // byte first, then that many two-byte units; an empty slot still takes its two length bytes.
  for (UINT slot = 0; slot < id % 16; ++slot) {
    WORD length = static_cast<WORD>(data[0] | (data[1] << 8));
    data += 2 + 2 * length;
  }
  EXPECT_LE(data + 2, end);
  WORD length = static_cast<WORD>(data[0] | (data[1] << 8));
  std::u16string text;
  for (WORD k = 0; k < length; ++k)
    text.push_back(static_cast<char16_t>(data[2 + 2 * k] | (data[3 + 2 * k] << 8)));
  return text;
}

TEST_F(ResourceTest, StringBlocksHaveTheWin32Layout) {
  EXPECT_EQ(u"First string", FromBlock(module_, 1));
  EXPECT_EQ(u"Last of block one", FromBlock(module_, 15));
  EXPECT_EQ(u"First of block two", FromBlock(module_, 16));
  EXPECT_EQ(u"", FromBlock(module_, 0));
  // Block one: 16 lengths plus "First string" (12) and "Last of block one" (17).
  HRSRC block = FindResourceA(module_, MAKEINTRESOURCEA(1), RT_STRING);
  EXPECT_EQ(2u * (16 + 12 + 17), SizeofResource(module_, block));
  // "#1" is the text form of the integer identifier 1 and must lead to the same resource.
  EXPECT_EQ(block, FindResourceA(module_, "#1", RT_STRING));

  // Block 9 would hold identifiers 128 to 143. A missing block and a missing resource type give
  // different errors.
  EXPECT_EQ(nullptr, FindResourceA(module_, MAKEINTRESOURCEA(9), RT_STRING));
  EXPECT_EQ(ERROR_RESOURCE_NAME_NOT_FOUND, GetLastError());
  EXPECT_EQ(nullptr, FindResourceA(module_, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(3)));
  EXPECT_EQ(ERROR_RESOURCE_TYPE_NOT_FOUND, GetLastError());

  // A string of 600 characters loads whole through its block.
  std::string long_text(600, 'x');
  std::string path = instance_.root() + "/long.cat";
  Write(path, "[strings]\n700 = " + long_text + "\n");
  HMODULE module = LoadLibraryA(path.c_str());
  ASSERT_NE(nullptr, module);
  char small[500];
  // A buffer that is too small cuts the text to 499 characters plus the NUL and still counts as
  // success.
  EXPECT_EQ(499, LoadStringA(module, 700, small, sizeof small));
  HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(700 / 16 + 1), RT_STRING);
  ASSERT_NE(nullptr, found);
  // The block's byte size serves as an upper bound: 2 * (16 + 600) = 1232 bytes, more than the 600
  // characters and their NUL need.
  std::string whole(SizeofResource(module, found) + 1, '\0');
  EXPECT_EQ(600, LoadStringA(module, 700, whole.data(), static_cast<int>(whole.size())));
  // Compared through c_str() because whole keeps its full size, with zeros after the text.
  EXPECT_EQ(long_text, whole.c_str());
  FreeLibrary(module);
}

TEST_F(ResourceTest, MessageInsertsTakeTheirArguments) {
  const char* owner = "alice";
  EXPECT_EQ("Plain message.", Message(FORMAT_MESSAGE_FROM_HMODULE, module_, 0x100));
  // Insert 2 is used twice but takes one argument: 42 prints as 42 and, in four hex digits, as
  // 002A.
  EXPECT_EQ("Queue fast holds 42 jobs (002A), owner alice.",
            Message(FORMAT_MESSAGE_FROM_HMODULE, module_, 0x101, "fast", 42, owner));
  EXPECT_EQ("Second two before first one.",
            Message(FORMAT_MESSAGE_FROM_HMODULE, module_, 0x102, "one", "two"));
  // %0 ends the message at once, so the words after it are dropped and no line break is added.
  EXPECT_EQ("Escapes: 100% done.\n\tTabbed ! end",
            Message(FORMAT_MESSAGE_FROM_HMODULE, module_, 0x103));
  // 9000000000 does not fit in 32 bits, so it comes out right only if the insert takes a full
  // 64-bit argument.
  EXPECT_EQ(
      "Wide w\u00E9de, char c, big 9000000000, hex 0xff",
      Message(FORMAT_MESSAGE_FROM_HMODULE, module_, 0x104, u"w\u00E9de", 'c', 9000000000ULL, 255u));

  // The same inserts from an argument array.
  DWORD_PTR array[] = {reinterpret_cast<DWORD_PTR>("fast"), 7, reinterpret_cast<DWORD_PTR>("bob")};
  char text[128];
  // With FORMAT_MESSAGE_ARGUMENT_ARRAY the last parameter is read as an array of pointer-sized
  // elements, hence the cast; numbers take a whole element too.
  EXPECT_EQ(42u,
            FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module_,
                           0x101, 0, text, sizeof text, reinterpret_cast<va_list*>(array)));
  EXPECT_STREQ("Queue fast holds 7 jobs (0007), owner bob.", text);

  // Inserts left as they are.
  EXPECT_EQ("Queue %1 holds %2!d! jobs (%2!04X!), owner %3.",
            Message(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, module_, 0x101));
  // Inserts without arguments.
  EXPECT_EQ(0u, FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE, module_, 0x101, 0, text, sizeof text,
                               nullptr));
  // A width or precision beyond what a message needs makes the insert invalid (it once overflowed
  // the number it was read into, or had the formatter fill memory with blanks).
  for (const char* form : {"[%1!99999999999s!]", "[%1!.10000000000s!]", "[%1!65536s!]"}) {
    SCOPED_TRACE(form);
    // 65536 would fit an int, so the last form shows that the limit is on the width itself and not
    // just on overflow.
    EXPECT_EQ(0u, FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, form,
                                 0, 0, text, sizeof text, reinterpret_cast<va_list*>(array)));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  }
  EXPECT_EQ(
      6u, FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, "[%1!4s!]", 0,
                         0, text, sizeof text, reinterpret_cast<va_list*>(array)));
  // The call above succeeded, so this is still the code left by the last refused form; success
  // does not clear it.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  // A caller's text.
  EXPECT_EQ("x=5", Message(FORMAT_MESSAGE_FROM_STRING, "%1=%2!u!", 0, "x", 5u));
}

TEST_F(ResourceTest, MessageLinesAndWidth) {
  EXPECT_EQ("first line\nsecond line", Message(FORMAT_MESSAGE_FROM_HMODULE, module_, 0x106));
  // The width mask turns the message's own line break into a blank.
  EXPECT_EQ("first line second line",
            Message(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_MAX_WIDTH_MASK, module_, 0x106));
  // The low byte of the flags is the line width. "one two three" takes 13 of the 14 columns, so
  // "four" starts a new line; "seven eight" is 11, and "nine" would make it 16.
  EXPECT_EQ("one two three\nfour five six\nseven eight\nnine ten",
            Message(FORMAT_MESSAGE_FROM_HMODULE | 14, module_, 0x105));
}

TEST_F(ResourceTest, MessageFailures) {
  char text[8];
  EXPECT_EQ("<fail 317>", Message(FORMAT_MESSAGE_FROM_HMODULE, module_, 0x999));
  // The message needs 14 characters and a NUL but text has 8 bytes. Unlike LoadStringA, this call
  // fails instead of cutting the text.
  EXPECT_EQ(0u, FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE, module_, 0x100, 0, text, sizeof text,
                               nullptr));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  // The catalog declares en-US, so another language is refused, while 0x0409 and neutral English
  // below both find the message.
  EXPECT_EQ(0u, FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE, module_, 0x100, 0x0407, text,
                               sizeof text, nullptr));
  EXPECT_EQ(ERROR_RESOURCE_LANG_NOT_FOUND, GetLastError());
  char wide_enough[64];
  EXPECT_EQ(14u, FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE, module_, 0x100, 0x0409, wide_enough,
                                sizeof wide_enough, nullptr));
  EXPECT_EQ(14u, FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE, module_, 0x100,
                                MAKELANGID(LANG_ENGLISH, SUBLANG_NEUTRAL), wide_enough,
                                sizeof wide_enough, nullptr));
  // A module without a message table, and one whose table lacks the id, fall back to the system.
  EXPECT_EQ("Access is denied.",
            Message(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, module_, 5));
  EXPECT_EQ("<fail 317>", Message(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x10000005));
}

// Every code of error.h has a system text.
TEST(SystemMessages, EveryErrorCodeHasAText) {
  // Derives the header's place from this source path: the part before the last "/tests/" plus
  // "/include/platform/error.h". The source tree must therefore be readable at that path when the
  // test runs.
  std::string header = std::string(__FILE__);
  header = header.substr(0, header.rfind("/tests/")) + "/include/platform/error.h";
  std::ifstream in(header);
  ASSERT_TRUE(in) << header;
  std::string line;
  // Takes only macros whose value is a plain hex or decimal number with an optional suffix; a
  // macro defined by any other expression is passed over.
  std::regex code(R"(^#define\s+(\w+)\s+(0x[0-9A-Fa-f]+|\d+)u?L?\b.*)");
  int checked = 0;
  while (std::getline(in, line)) {
    std::smatch match;
    if (!std::regex_match(line, match, code)) continue;
    std::string name = match[1];
    // WAIT_TIMEOUT stays in because it is also an error code that GetLastError can return.
    if (name.rfind("WAIT_", 0) == 0 && name != "WAIT_TIMEOUT") continue;  // wait results
    if (name == "STILL_ACTIVE") continue;                                 // an exit code
    // Base 0 lets the prefix choose, so 0x10 is read as 16 and 10 as ten.
    DWORD value = static_cast<DWORD>(std::stoul(match[2], nullptr, 0));
    SCOPED_TRACE(name);
    EXPECT_NE("<fail 317>", Message(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, value));
    ++checked;
  }
  // Guards against a pass with nothing checked, as would happen if the pattern stopped matching
  // the header's lines.
  EXPECT_GT(checked, 100);
}

}  // namespace
