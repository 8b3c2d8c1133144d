// Every catalog of outside/resources against the identifier table: each identifier exists with
// exactly the listed inserts, and no catalog holds an identifier the table lacks. The header of
// named identifiers the build makes from the table names every named row with its identifier.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/instance.h"
#include "platform/memory.h"
#include "platform/resource.h"
#include "testing/test_instance.h"

namespace {

// One line of identifiers.txt: module, kind, identifier, inserts, meaning and, optionally, a name.
// inserts_text keeps the raw cell because it may hold the marker "strftime" instead of a list;
// inserts stays empty for "-".
struct Row {
  std::string module, kind, inserts_text, meaning, name;
  DWORD id = 0;
  std::vector<std::string> inserts;
};

// Text of nothing but blanks returns early, since find_first_not_of gives npos there and substr
// would throw.
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// An empty part in the middle is kept, but getline yields none after a closing separator: "a||b"
// gives three parts and "a|b|" gives two.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) parts.push_back(Trim(part));
  return parts;
}

// Uses EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value. A row
// with the wrong number of cells is reported and skipped, and the rest are still read.
std::vector<Row> ReadTable() {
  std::ifstream in(std::string(QARDEN_RESOURCE_SOURCES) + "/identifiers.txt");
  EXPECT_TRUE(in);
  std::vector<Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cells = Split(line, '|');
    EXPECT_TRUE(cells.size() == 5 || cells.size() == 6) << line;
    if (cells.size() != 5 && cells.size() != 6) continue;
    Row row;
    row.module = cells[0];
    row.kind = cells[1];
    row.inserts_text = cells[3];
    row.meaning = cells[4];
    if (cells.size() == 6) row.name = cells[5];
    // Base 0 lets the prefix decide, so both "44" and "0x4000003c" are read. Text that is no
    // number makes stoul throw, which fails the test.
    row.id = static_cast<DWORD>(std::stoul(cells[2], nullptr, 0));
    if (row.inserts_text != "-") row.inserts = Split(row.inserts_text, ',');
    rows.push_back(row);
  }
  return rows;
}

// The identifiers a catalog file holds, by section.
std::map<std::string, std::set<DWORD>> CatalogIdentifiers(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::map<std::string, std::set<DWORD>> ids;
  std::string section, line;
  while (std::getline(in, line)) {
    line = Trim(line);
    // A section line is not skipped here; it falls through to the check below, which drops it
    // because it has no equals sign.
    if (line == "[strings]") section = "string";
    if (line == "[messages]") section = "message";
    // The first equals sign ends the identifier, so the text after it may hold more of them.
    size_t equals = line.find('=');
    // Lines that begin with '+' are passed over even when they contain an equals sign, so their
    // text is never read as an identifier.
    if (section.empty() || line.empty() || line[0] == '#' || line[0] == '+' ||
        equals == std::string::npos)
      continue;
    ids[section].insert(static_cast<DWORD>(std::stoul(Trim(line.substr(0, equals)), nullptr, 0)));
  }
  return ids;
}

// The arguments of a printf format of the service's text formatter, by position, as "number" or
// "text"; an empty result with *problem set when the format breaks the insert rules.
std::vector<std::string> PrintfInserts(const std::u16string& format, std::string* problem) {
  // Position 0 stands for a conversion without an explicit "n$".
  struct Conversion {
    int position;
    std::string kind;
  };
  std::vector<Conversion> conversions;
  int count = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != u'%') continue;
    // Steps past the percent sign; a format that ends with a lone one is refused.
    if (++i >= format.size())
      return *problem = "a format ends inside a conversion", std::vector<std::string>();
    // Counted before the "%%" check, so a literal percent sign uses up one of the 20 as well.
    if (++count > 20) return *problem = "more than 20 conversions", std::vector<std::string>();
    if (format[i] == u'%') continue;
    int position = 0;
    // Digits are a position only when a '$' follows, so they are scanned without moving i. "%2$s"
    // gives position 2, while in "%10d" i stays put and the 10 is skipped as a width below.
    size_t digits = i;
    while (digits < format.size() && format[digits] >= u'0' && format[digits] <= u'9') ++digits;
    if (digits > i && digits < format.size() && format[digits] == u'$') {
      for (size_t k = i; k < digits; ++k) position = position * 10 + (format[k] - u'0');
      i = digits + 1;
    }
    while (i < format.size() && std::u16string(u"-+ #0").find(format[i]) != std::u16string::npos)
      ++i;
    while (i < format.size() && ((format[i] >= u'0' && format[i] <= u'9') || format[i] == u'*'))
      ++i;
    if (i < format.size() && format[i] == u'.') {
      ++i;
      while (i < format.size() && ((format[i] >= u'0' && format[i] <= u'9') || format[i] == u'*'))
        ++i;
    }
    // One length letter is skipped at most: "%ld" passes, but "%lld" leaves 'l' as the type letter
    // and is refused.
    if (i < format.size() && (format[i] == u'h' || format[i] == u'l' || format[i] == u'L')) ++i;
    if (i >= format.size())
      return *problem = "a format ends inside a conversion", std::vector<std::string>();
    char16_t type = format[i];
    std::string kind;
    if (type == u's' || type == u'S')
      kind = "text";
    else if (std::u16string(u"CXcdiopux").find(type) != std::u16string::npos)
      kind = "number";
    else if (std::u16string(u"EGefg").find(type) != std::u16string::npos)
      kind = "float";
    else
      return *problem = "a type letter the formatter does not take", std::vector<std::string>();
    conversions.push_back({position, kind});
  }
  // Slots are filled by position, not by order in the text: "%2$s %1$d" gives "number", "text". A
  // format without conversions gives an empty list.
  std::vector<std::string> kinds(conversions.size());
  // A lone insert may leave out its position or give it as 1.
  if (conversions.size() == 1) {
    if (conversions[0].position > 1)
      return *problem = "a single insert at a position other than 1", std::vector<std::string>();
    kinds[0] = conversions[0].kind;
    return kinds;
  }
  // With n conversions, positions must lie between 1 and n and none may repeat, so n of them fill
  // every slot without a gap.
  for (const Conversion& c : conversions) {
    if (c.position < 1 || c.position > static_cast<int>(conversions.size()))
      return *problem = "an insert without a valid position", std::vector<std::string>();
    if (!kinds[c.position - 1].empty())
      return *problem = "a position used twice", std::vector<std::string>();
    kinds[c.position - 1] = c.kind;
  }
  return kinds;
}

// The insert numbers of a message text (raw, with its insert sequences).
std::set<int> MessageInserts(const std::string& text) {
  // A set, because a message may use the same insert more than once.
  std::set<int> numbers;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    // An insert number has one or two digits and doesn't start with 0: "%12" gives 12.
    if (text[i + 1] >= '1' && text[i + 1] <= '9') {
      int number = text[i + 1] - '0';
      if (i + 2 < text.size() && text[i + 2] >= '0' && text[i + 2] <= '9')
        number = number * 10 + (text[i + 2] - '0');
      numbers.insert(number);
    }
    // Skips the character after the percent sign, so that "%%1" counts as a literal percent sign
    // and a 1, not as insert 1.
    ++i;
  }
  return numbers;
}

// The constants of a header made by identifier_header.cmake, by name.
std::map<std::string, DWORD> HeaderConstants(const std::string& path) {
  std::ifstream in(path);
  std::map<std::string, DWORD> constants;
  const std::string lead = "inline constexpr std::uint32_t ";
  std::string line;
  while (std::getline(in, line)) {
    size_t equals = line.find(" = ");
    // The prefix test comes first and is true for an empty line, so back() is never called on one.
    if (line.rfind(lead, 0) != 0 || equals == std::string::npos || line.back() != ';') continue;
    // The value starts 3 characters after the position of " = " and stops before the semicolon;
    // those 3 and the semicolon make up the 4 taken off the length.
    constants[line.substr(lead.size(), equals - lead.size())] = static_cast<DWORD>(
        std::stoul(line.substr(equals + 3, line.size() - equals - 4), nullptr, 0));
  }
  return constants;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the build's header maker on `table`; true when it succeeded.
bool MakeHeader(const std::string& table, const std::string& header) {
  std::string command = std::string(QARDEN_CMAKE_COMMAND) + " -DTABLE=" + table +
                        " -DHEADER=" + header + " -P " + QARDEN_RESOURCE_SOURCES +
                        "/identifier_header.cmake >/dev/null 2>&1";
  // The exit status alone is the result; the output is dropped because some tests expect the maker
  // to refuse their table.
  return std::system(command.c_str()) == 0;
}

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Code page 65001 is UTF-8, so the A functions return message text in that encoding.
    ASSERT_TRUE(platform::WriteSetting("acp", "65001"));
    char program[4096] = {};
    // Arguments are evaluated before the string is constructed, so the buffer is already filled
    // when it is copied.
    std::string path(program, GetModuleFileNameA(nullptr, program, sizeof program));
    built_ = path.substr(0, path.rfind('/') + 1) + "resources/en/";
  }
  platform_test::TemporaryInstance instance_;
  std::string built_;
};

TEST_F(CatalogTest, EveryIdentifierExistsWithItsInserts) {
  std::vector<Row> rows = ReadTable();
  ASSERT_FALSE(rows.empty());
  std::map<std::string, HMODULE> modules;
  std::map<std::string, std::map<std::string, std::set<DWORD>>> listed;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.module << " " << row.kind << " 0x" << std::hex << row.id
                                    << " (" << row.meaning << ")");
    // Skipped before the row enters listed, so the closing comparison does not look for a catalog
    // of mask bits.
    if (row.kind == "mask") continue;  // a bit of the debug mask, in no catalog
    listed[row.module][row.kind].insert(row.id);
    // A module is checked and loaded at its first row, and later rows reuse the handle. A failed
    // load is stored as null and stops the test at the assertion below.
    if (!modules.count(row.module)) {
      std::string problem;
      EXPECT_TRUE(platform::CheckCatalogFile(built_ + row.module + ".cat", &problem)) << problem;
      modules[row.module] = LoadLibraryA((built_ + row.module + ".dll").c_str());
    }
    HMODULE module = modules[row.module];
    ASSERT_NE(nullptr, module) << GetLastError();
    if (row.kind == "string") {
      const WCHAR* text = nullptr;
      // With a buffer size of 0, LoadStringW stores a pointer to the resource itself instead of
      // copying. That text is read-only and need not end in a null, so the returned length is what
      // bounds it.
      int length = LoadStringW(module, row.id, reinterpret_cast<LPWSTR>(&text), 0);
      ASSERT_GT(length, 0) << "missing";
      std::u16string format(text, static_cast<size_t>(length));
      if (row.inserts_text == "strftime") {
        std::string narrow(format.begin(), format.end());
        // Days of the month count from 1, so the zeroed struct needs tm_mday set to be a valid
        // time.
        std::tm moment{};
        moment.tm_year = 126;
        moment.tm_mday = 5;
        char out[256];
        // strftime returns 0 when the result does not fit the buffer.
        EXPECT_GT(std::strftime(out, sizeof out, narrow.c_str(), &moment), 0u);
        EXPECT_NE(std::string::npos, narrow.find('%'));
        continue;
      }
      std::string problem;
      std::vector<std::string> kinds = PrintfInserts(format, &problem);
      EXPECT_EQ("", problem);
      EXPECT_EQ(row.inserts, kinds);
    } else {
      ASSERT_EQ("message", row.kind);
      char* raw = nullptr;
      // Ignoring inserts keeps sequences such as "%1" in the text for MessageInserts to find. With
      // the allocate flag the function writes the address of a new buffer into raw, hence the
      // cast, and the caller frees it with LocalFree.
      DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS |
                                        FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                    module, row.id, 0, reinterpret_cast<LPSTR>(&raw), 0, nullptr);
      ASSERT_GT(length, 0u) << "missing, error " << GetLastError();
      std::string text(raw);
      LocalFree(raw);
      std::set<int> expected;
      // Two listed inserts expect exactly {1, 2}, so a gap or an extra number fails. Their kinds
      // are not compared for messages.
      for (int k = 1; k <= static_cast<int>(row.inserts.size()); ++k) expected.insert(k);
      EXPECT_EQ(expected, MessageInserts(text)) << text;
      // Formatted with distinct arguments, each shows up.
      std::vector<std::string> values;
      std::vector<DWORD_PTR> arguments;
      for (size_t k = 0; k < row.inserts.size(); ++k)
        values.push_back("<insert " + std::to_string(k + 1) + ">");
      // The pointers are taken in a second loop, once values has stopped growing: a push_back may
      // move the strings and leave earlier c_str() pointers dangling.
      for (const std::string& value : values)
        arguments.push_back(reinterpret_cast<DWORD_PTR>(value.c_str()));
      char* formatted = nullptr;
      // The argument-array flag makes the function read the last parameter as an array of
      // DWORD_PTR, not as a real va_list.
      ASSERT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY |
                                   FORMAT_MESSAGE_ALLOCATE_BUFFER,
                               module, row.id, 0, reinterpret_cast<LPSTR>(&formatted), 0,
                               reinterpret_cast<va_list*>(arguments.data())),
                0u);
      std::string result(formatted);
      LocalFree(formatted);
      for (const std::string& value : values)
        EXPECT_NE(std::string::npos, result.find(value)) << result;
    }
  }
  // Nothing in a catalog that the table does not list.
  for (const auto& [module, kinds] : listed) {
    SCOPED_TRACE(module);
    // Compares whole maps, so an identifier missing from either side fails, as does one listed
    // under the wrong kind.
    EXPECT_EQ(kinds, CatalogIdentifiers(built_ + module + ".cat"));
    FreeLibrary(modules[module]);
  }
}

TEST_F(CatalogTest, TheBuildCopiesTheSources) {
  for (const char* module : {"qardenres", "msgcat", "argtext", "qardenevt"}) {
    SCOPED_TRACE(module);
    std::ifstream source(std::string(QARDEN_RESOURCE_SOURCES) + "/en/" + module + ".cat");
    std::ifstream copy(built_ + module + ".cat");
    std::stringstream a, b;
    a << source.rdbuf();
    b << copy.rdbuf();
    // Files that could not be opened both read as empty and would compare equal, so the source
    // must have text.
    EXPECT_FALSE(a.str().empty());
    EXPECT_EQ(a.str(), b.str());
  }
}

TEST_F(CatalogTest, TheHeaderNamesEveryEventAndDebugBit) {
  std::vector<Row> rows = ReadTable();
  std::map<std::string, DWORD> expected;
  // Gathers the debug bits for kDebugAll: 0x1 and 0x2 would give 0x3.
  DWORD every_bit = 0;
  for (const Row& row : rows) {
    // Rows of other modules must stay unnamed, and they add no constant to the expected header.
    if (row.module != "qardenevt" && row.module != "debug") {
      EXPECT_EQ("", row.name) << row.module << " " << row.id;
      continue;
    }
    // Code names every event and every bit it may report with.
    EXPECT_NE("", row.name) << row.module << " 0x" << std::hex << row.id << " has no name";
    // The prefix comes from the module: RequestRead in qardenevt becomes kEventRequestRead, and
    // One in debug becomes kDebugOne.
    expected[(row.module == "debug" ? "kDebug" : "kEvent") + row.name] = row.id;
    if (row.module == "debug") every_bit |= row.id;
  }
  expected["kDebugAll"] = every_bit;
  std::string header = instance_.root() + "/identifiers.h";
  ASSERT_TRUE(MakeHeader(std::string(QARDEN_RESOURCE_SOURCES) + "/identifiers.txt", header));
  // The maps must be equal, so a constant the table does not account for fails too.
  EXPECT_EQ(expected, HeaderConstants(header));
  // The build's own copy is up to date with the table.
  EXPECT_EQ(FileText(header), FileText(QARDEN_IDENTIFIER_HEADER));
}

TEST_F(CatalogTest, TheHeaderMakerTakesAnyMeaningAndRefusesBadNames) {
  // The case with an identifier named twice writes it as 0x001 and as 1, so the maker has to
  // compare values, not spellings.
  struct Case {
    const char* what;
    const char* table;
    bool made;
  } cases[] = {
      {"semicolons and brackets in a meaning, a hexadecimal id in lower case",
       "# a comment | with | bars\nqardenres | string | 44 | - | no name\n"
       "qardenevt | message | 0x4000003c | error | read; [code] | RequestRead\n",
       true},
      {"a name in lower case", "qardenevt | message | 0x40000014 | error | x | serverRunning\n",
       false},
      {"a name outside qardenevt and debug", "qardenres | string | 44 | - | x | Listener\n", false},
      {"a name given twice",
       "qardenevt | message | 0x40000014 | error | a | Same\n"
       "qardenevt | message | 0x40000015 | error | b | Same\n",
       false},
      {"an identifier named twice",
       "debug | mask | 0x001 | - | a | One\ndebug | mask | 1 | - | b | Two\n", false},
      {"seven cells", "debug | mask | 0x001 | - | a | One | Two\n", false},
      {"an identifier that is no number", "debug | mask | one | - | a | One\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string table = instance_.root() + "/table.txt";
    std::string header = instance_.root() + "/made.h";
    // A header left by an earlier case would make a refused table look as if it had produced one.
    std::filesystem::remove(header);
    // The temporary stream closes at the end of this statement, so the table is on disk before the
    // maker reads it.
    std::ofstream(table) << c.table;
    EXPECT_EQ(c.made, MakeHeader(table, header));
    EXPECT_EQ(c.made, std::filesystem::exists(header));
    if (!c.made) continue;
    // The unnamed row 44 yields no constant, and without debug rows there is no kDebugAll. The
    // extra parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ((std::map<std::string, DWORD>{{"kEventRequestRead", 0x4000003C}}),
              HeaderConstants(header));
    // Semicolons separate list items in CMake and brackets affect that splitting, so the meaning
    // must arrive unchanged in the header's comment.
    EXPECT_NE(std::string::npos, FileText(header).find("// read; [code]\n"));
  }
}

}  // namespace
