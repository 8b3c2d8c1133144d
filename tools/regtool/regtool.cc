// regtool: the administrators' command for the registry of an instance (QARDEN_ROOT). It reads
// and writes keys and values through the platform's registry calls only. Exit status 0 on
// success, 1 on a failure and 2 on a usage error, with one line on standard error that says why.
#include "regtool.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "platform/handle.h"
#include "platform/security.h"
#include "platform/token.h"

namespace regtool {
namespace {

// A raw string, so quotes and backslashes stand as typed. The text must not contain a closing
// parenthesis directly followed by a double quote, which would end it. The depth limit is written
// out here, whereas Create takes it from REG_MAX_KEY_DEPTH, so a change of one must be carried to
// the other.
constexpr const char kUsage[] = R"(usage: regtool [--load NAME=FILE]... COMMAND ARGUMENTS

  --load NAME=FILE             mount the hive FILE (made when missing) as HKEY_USERS\NAME for
                               this command, e.g. to edit a user's profile hive

  query KEY [NAME]             the key's values (name, type, data) and its subkeys; or one value
  set KEY NAME TYPE [DATA...]  write a value, making the key (and the keys on the way) if needed
  create KEY                   make a key (and the keys on the way)
  delete-value KEY NAME        remove a value
  delete-key KEY               remove a key with everything below it
  list KEY                     KEY and every key below it, one full path a line
  export KEY [FILE]            KEY's tree as JSON, to FILE or standard output
  import FILE [KEY]            write a JSON tree from FILE ('-': standard input) at the path it
                               names, or at KEY; existing values are replaced, nothing is removed;
                               nothing is written unless the whole document is sound
  check                        check the registry database for damage
  --help, --version            this text; the version

KEY   HKEY_LOCAL_MACHINE\... (or HKLM\...) or HKEY_USERS\... (HKU\...), optionally after
      \\COMPUTER\ (only this computer is served). Quote it: the shell eats backslashes.
NAME  a value name; "" is the key's unnamed value.
TYPE and DATA:
  REG_SZ, REG_EXPAND_SZ TEXT   the text, stored with its NUL; no DATA: a value with no data
  REG_MULTI_SZ ENTRY...        each entry with its NUL, then one more NUL; no DATA: no data
  REG_DWORD, REG_QWORD NUMBER  decimal, 0x... hex or negative; stored little-endian; required
  REG_BINARY, REG_NONE HEX     bytes in hex ("01 02 ff", "0102ff"); no DATA: no data
  a type number, HEX           any other type
  any TYPE, hex:HEX            exactly these bytes
Keys go at most 512 levels below HKEY_LOCAL_MACHINE or HKEY_USERS.
The registry is the one of the instance root in QARDEN_ROOT (default /var/lib/qarden); a user who
may read but not write its database can query, list and export.
Exit status: 0 done, 1 failed, 2 usage error.
)";

constexpr const char kProgram[] = "regtool";
const tools::CommandInfo kCommand{kProgram, kUsage};

// The usage of one command: `least` to `most` arguments, `form` naming them ("KEY [NAME]").
void Need(const std::string& command, const std::vector<std::string>& args, size_t least,
          size_t most, const char* form) {
  // Too few arguments are reported with the whole form, too many by quoting the first surplus one,
  // which is args[most].
  if (args.size() < least) throw tools::UsageProblem(command + " needs " + form);
  if (args.size() > most)
    throw tools::UsageProblem(command + ": unexpected argument " + tools::Quoted(args[most]));
}

// For display only. Lookups compare the real name, so the unnamed value is asked for as "" and not
// as "(default)".
std::string ShownName(const std::string& name) { return name.empty() ? "(default)" : name; }

int Query(const std::vector<std::string>& args) {
  Need("query", args, 1, 2, "KEY [NAME]");
  KeyPath path = KeyPath::Parse(args[0]);
  Key key = Open(path, KEY_READ);
  std::vector<Value> values = ReadValues(key.get(), path.Text());
  if (args.size() == 2) {
    // Searches the values already read, ignoring ASCII case, and prints the name as it is stored
    // rather than as typed. An empty NAME matches the unnamed value, since two empty ranges are
    // equal.
    for (const Value& value : values) {
      if (value.name.size() == args[1].size() &&
          std::equal(value.name.begin(), value.name.end(), args[1].begin(), [](char a, char b) {
            return std::toupper(static_cast<unsigned char>(a)) ==
                   std::toupper(static_cast<unsigned char>(b));
          })) {
        std::cout << ShownName(value.name) << "  " << TypeName(value.type) << "  "
                  << DisplayData(value.type, value.bytes) << "\n";
        return 0;
      }
    }
    Fail("query " + path.Text() + " value '" + args[1] + "'", ERROR_FILE_NOT_FOUND);
  }
  std::cout << path.Text() << "\n";
  // The starting widths are minimums, and the longest entry widens each column. With the names
  // "(default)" and "Path" the width is 9, so "Path" is followed by 9 - 4 + 2 = 7 spaces.
  size_t width = 4, type_width = 6;
  for (const Value& value : values) {
    width = std::max(width, ShownName(value.name).size());
    type_width = std::max(type_width, TypeName(value.type).size());
  }
  for (const Value& value : values) {
    std::string name = ShownName(value.name), type = TypeName(value.type);
    std::cout << "  " << name << std::string(width - name.size() + 2, ' ') << type
              << std::string(type_width - type.size() + 2, ' ')
              << DisplayData(value.type, value.bytes) << "\n";
  }
  std::vector<std::string> subkeys = ReadSubKeys(key.get(), path.Text());
  if (!subkeys.empty()) {
    std::cout << "subkeys:\n";
    for (const std::string& name : subkeys) std::cout << "  " << name << "\n";
  }
  return 0;
}

int Set(const std::vector<std::string>& args) {
  // SIZE_MAX leaves the number of DATA arguments open; BytesFromArguments judges them by type.
  Need("set", args, 3, SIZE_MAX, "KEY NAME TYPE [DATA...]");
  KeyPath path = KeyPath::Parse(args[0]);
  DWORD type = 0;
  if (!ParseType(args[2], &type))
    throw tools::UsageProblem("unknown value type " + tools::Quoted(args[2]));
  // Type and data are converted before Create is called, so a usage error does not leave a new,
  // empty key behind.
  std::string bytes = BytesFromArguments(type, {args.begin() + 3, args.end()});
  Key key = Create(path);
  LONG rc =
      RegSetValueExA(key.get(), args[1].c_str(), 0, type,
                     reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
  if (rc != ERROR_SUCCESS) Fail("write " + path.Text() + " value '" + args[1] + "'", rc);
  return 0;
}

int CreateKey(const std::vector<std::string>& args) {
  Need("create", args, 1, 1, "KEY");
  // The returned handle is a temporary and closes at the end of this statement; the key itself
  // remains.
  Create(KeyPath::Parse(args[0]));
  return 0;
}

int DeleteValue(const std::vector<std::string>& args) {
  Need("delete-value", args, 2, 2, "KEY NAME");
  KeyPath path = KeyPath::Parse(args[0]);
  // Opens rather than creates, so a missing key is a failure and is not made just to delete from
  // it.
  Key key = Open(path, KEY_SET_VALUE);
  LONG rc = RegDeleteValueA(key.get(), args[1].c_str());
  if (rc != ERROR_SUCCESS) Fail("delete " + path.Text() + " value '" + args[1] + "'", rc);
  return 0;
}

// Removes the tree below the key by a walk, then the key itself through its parent's handle. The
// deletion is not atomic: if one key fails, those already deleted stay deleted.
int DeleteKey(const std::vector<std::string>& args) {
  Need("delete-key", args, 1, 1, "KEY");
  KeyPath path = KeyPath::Parse(args[0]);
  std::string last;
  // Refuses a root key before anything is opened, since Parent throws when there is no name to
  // take off.
  KeyPath parent_path = path.Parent(&last);
  Key parent = Open(parent_path, KEY_ALL_ACCESS);
  Key top;
  LONG rc = RegOpenKeyExA(parent.get(), last.c_str(), 0, KEY_ALL_ACCESS, top.out());
  if (rc != ERROR_SUCCESS) Fail("open " + path.Text(), rc);
  // Deepest keys first: each key goes once its subkeys are gone, from its parent's handle.
  WalkTree(path, std::move(top), KEY_ALL_ACCESS, nullptr, [&](std::vector<WalkLevel>& levels) {
    // The top level has no parent on the walk's stack. Its key is deleted after the walk, through
    // `parent`.
    if (levels.size() < 2) return;
    std::string text = LevelsText(path, levels);
    // Closes the walk's handle to the key before the key is deleted. The level itself must stay,
    // because its name is used in the next call and WalkTree pops it.
    levels.back().key = Key();
    LONG result = RegDeleteKeyA(levels[levels.size() - 2].key.get(), levels.back().name.c_str());
    if (result != ERROR_SUCCESS) Fail("delete " + text, result);
  });
  // WalkTree took over the top key's handle and closed it with the last level, so none of this
  // command's own handles to the key is open here.
  rc = RegDeleteKeyA(parent.get(), last.c_str());
  if (rc != ERROR_SUCCESS) Fail("delete " + path.Text(), rc);
  return 0;
}

int List(const std::vector<std::string>& args) {
  Need("list", args, 1, 1, "KEY");
  // Lines are printed on entering a key, so a parent comes before its subkeys, and output already
  // written stays when a later key cannot be opened.
  KeyPath path = KeyPath::Parse(args[0]);
  WalkTree(
      path, Open(path, KEY_READ), KEY_READ,
      [&](std::vector<WalkLevel>& levels) { std::cout << LevelsText(path, levels) << "\n"; },
      nullptr);
  return 0;
}

int Export(const std::vector<std::string>& args) {
  Need("export", args, 1, 2, "KEY [FILE]");
  // The whole text is built before the file is opened. Opening truncates the file, so a failure to
  // read the registry leaves an earlier export as it was.
  std::string text = ExportTree(KeyPath::Parse(args[0]));
  if (args.size() == 1 || args[1] == "-") {
    std::cout << text;
    return 0;
  }
  std::ofstream out(args[1], std::ios::binary | std::ios::trunc);
  // The text may still sit in the stream's buffer after <<. The flush brings out errors such as a
  // full disk while they can still be reported.
  if (!(out << text) || !out.flush())
    throw tools::CommandFailure("export to " + args[1], "the file cannot be written");
  return 0;
}

int Import(const std::vector<std::string>& args) {
  Need("import", args, 1, 2, "FILE [KEY]");
  std::string text;
  if (args[0] == "-") {
    // Read through stream buffer iterators, which keep white space and line ends exactly as they
    // are.
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(args[0], std::ios::binary);
    if (!in) throw tools::CommandFailure("import " + args[0], "the file cannot be read");
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  KeyPath at;
  if (args.size() == 2) at = KeyPath::Parse(args[1]);
  // A null `at` makes the import use the path that the document names. The second argument is only
  // the name of the source.
  ImportTree(text, args[0] == "-" ? "standard input" : args[0], args.size() == 2 ? &at : nullptr);
  return 0;
}

int Check(const std::vector<std::string>& args) {
  Need("check", args, 0, 0, "");
  std::string problems;
  LONG rc = platform::CheckRegistryIntegrity(&problems);
  if (rc != ERROR_SUCCESS) {
    // The details go to standard error ahead of the failure, which itself carries only the error
    // code and a short text.
    std::cerr << problems;
    Fail("check the registry database", rc);
  }
  std::cout << "ok\n";
  return 0;
}

// Hives mounted for this run with --load, unloaded when the command ends (also on failure).
class LoadedHives {
 public:
  // Only hives that were really mounted are in names_. Run declares this object before it calls a
  // command, so the command's own key handles are closed before the hives are unloaded, whether it
  // returns or throws.
  ~LoadedHives() {
    for (const std::string& name : names_) RegUnLoadKeyA(HKEY_USERS, name.c_str());
  }
  // Throws tools::UsageProblem when `mount` is not NAME=FILE.
  static void CheckMount(const std::string& mount) {
    // The first '=' divides the two parts, so the file name may contain more of them: NAME=a=b
    // mounts the file a=b. Neither part may be empty.
    size_t eq = mount.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == mount.size())
      throw tools::UsageProblem("--load " + tools::Quoted(mount) + ": expected NAME=FILE");
  }

  void Load(const std::string& mount) {
    CheckMount(mount);
    size_t eq = mount.find('=');
    std::string name = mount.substr(0, eq), file = mount.substr(eq + 1);
    // The privilege stays enabled for the process, so it is requested only while no hive has been
    // mounted.
    if (names_.empty()) EnableRestorePrivilege();
    LONG rc = RegLoadKeyA(HKEY_USERS, name.c_str(), file.c_str());
    if (rc != ERROR_SUCCESS) Fail("load " + file + " as HKEY_USERS\\" + name, rc);
    // Recorded after the mount succeeded, so that the destructor does not unload a name this run
    // did not mount.
    names_.push_back(name);
  }

 private:
  // Loading hives needs the restore privilege enabled, as for any program that loads them.
  static void EnableRestorePrivilege() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token))
      Fail("open the process token", static_cast<LONG>(GetLastError()));
    TOKEN_PRIVILEGES change{};
    change.PrivilegeCount = 1;
    change.Privileges[0].Luid.LowPart = SE_RESTORE_PRIVILEGE;
    change.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    BOOL ok = AdjustTokenPrivileges(token, FALSE, &change, sizeof change, nullptr, nullptr);
    // AdjustTokenPrivileges can return TRUE although the privilege was not granted, and only the
    // last error tells. It is read before CloseHandle, which could change it.
    DWORD error = GetLastError();
    CloseHandle(token);
    if (!ok || error != ERROR_SUCCESS)
      Fail("load a hive (it needs SeRestorePrivilege: run as root)", ERROR_PRIVILEGE_NOT_HELD);
  }

  std::vector<std::string> names_;
};

// Takes the leading --load options, answers help and version, then mounts the hives and runs the
// command. An option is recognised as --load only ahead of the command word; after it, everything
// belongs to the command.
int Run(tools::Arguments& arguments) {
  std::vector<std::string> all = arguments.Rest();
  std::vector<std::string> mounts;
  while (!all.empty() && all[0] == "--load") {
    if (all.size() < 2) throw tools::UsageProblem("--load needs NAME=FILE");
    // Each mount is checked while the options are read, so a malformed later one is reported
    // before an earlier one has been mounted.
    LoadedHives::CheckMount(all[1]);
    mounts.push_back(all[1]);
    all.erase(all.begin(), all.begin() + 2);
  }
  if (all.empty()) throw tools::UsageProblem("no command given");
  // A reference into `all`, which must not be changed from here on.
  const std::string& command = all[0];
  std::vector<std::string> args(all.begin() + 1, all.end());
  // Answered before any hive is mounted, so help and version need no privilege and create no hive
  // file.
  if (tools::IsHelpOption(command) || command == "help") return tools::PrintHelp(kCommand);
  if (tools::IsVersionOption(command)) return tools::PrintVersion(kCommand);
  LoadedHives hives;
  // If one mount fails, the exception leaves Run and the destructor of `hives` unloads those
  // mounted before it.
  for (const std::string& mount : mounts) hives.Load(mount);
  if (command == "query") return Query(args);
  if (command == "set") return Set(args);
  if (command == "create") return CreateKey(args);
  if (command == "delete-value") return DeleteValue(args);
  if (command == "delete-key") return DeleteKey(args);
  if (command == "list") return List(args);
  if (command == "export") return Export(args);
  if (command == "import") return Import(args);
  if (command == "check") return Check(args);
  // Reached only when no command above matched, since each of them returns.
  throw tools::UsageProblem("unknown command " + tools::Quoted(command));
}

}  // namespace
}  // namespace regtool

int main(int argc, char** argv) {
  return tools::RunCommand(regtool::kCommand, argc, argv, regtool::Run);
}
