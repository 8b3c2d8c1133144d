// usermap: the administrators' command for the user mapping table of an instance (QARDEN_ROOT):
// which local account the jobs of a host's user run as, and the accounts' stored passwords. It
// works on the instance's registry directly, through the mapping library's administration calls.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "mapping/mapping_admin.h"
#include "platform/console.h"
#include "platform/error.h"
#include "tools/command.h"

namespace {

// Takes one command word and hands the other arguments to Add, Remove, List or Password, each of
// which checks them and then makes its call to the mapping library. Results go to standard output,
// the password prompt to standard error. Usage mistakes are thrown as tools::UsageProblem and
// refused calls as tools::CommandFailure, and both pass out to tools::RunCommand. Fail words the
// refusals of Add, Remove and Password.
constexpr const char kUsage[] = R"(usage: usermap COMMAND ARGUMENTS

  add HOST USER ACCOUNT    run the jobs of USER of HOST as the local user ACCOUNT
                           ("*" as HOST or USER stands for any)
  remove HOST USER         remove that mapping; the last mapping of an account removes its
                           stored password too
  list [--json]            the mappings whose account has a stored password
  password ACCOUNT         store ACCOUNT's password (at most 31 characters), read from the
                           terminal without echo, or one line of standard input when that is
                           not a terminal
  --help, --version        this text; the version

ACCOUNT  a local user account, "name" or "DOMAIN\name".
The table is the one of the instance root in QARDEN_ROOT (default /var/lib/qarden). A look-up
tries (HOST, USER), (HOST, *), (*, USER) and (*, *) in this order.
Exit status: 0 done, 1 failed, 2 usage error.
)";

constexpr const char kProgram[] = "usermap";
const tools::CommandInfo kCommand{kProgram, kUsage};

// Splits "DOMAIN\name" (or "name").
void SplitAccount(const std::string& account, std::string* domain, std::string* name) {
  // Only the first backslash divides: "PC\ann" gives "PC" and "ann", "ann" gives an empty domain,
  // and "A\b\c" leaves "b\c" as the name.
  size_t slash = account.find('\\');
  *domain = slash == std::string::npos ? "" : account.substr(0, slash);
  *name = slash == std::string::npos ? account : account.substr(slash + 1);
}

// A failure with a plain reason for the refusals an administrator meets most.
[[noreturn]] void Fail(const std::string& what, const std::string& account, DWORD code) {
  // Only the first two cases put the account in the text, so Remove, which knows no account,
  // passes an empty one.
  std::string reason;
  switch (code) {
    case ERROR_NONE_MAPPED:
      reason = "unknown account '" + account + "'";
      break;
    case ERROR_INVALID_LOGON_TYPE:
      reason = "'" + account + "' is not a user account";
      break;
    case ERROR_ALREADY_EXISTS:
      reason = "the mapping exists already";
      break;
    case ERROR_FILE_NOT_FOUND:
      reason = "no such mapping";
      break;
    // Any other code goes on as a number, without a reason from here.
    default:
      throw tools::CommandFailure(what, code);
  }
  // The code stays in the text beside the reason, as in "the mapping exists already (error 183)".
  throw tools::CommandFailure(what, reason + " (error " + std::to_string(code) + ")");
}

std::string Owner(const std::string& host, const std::string& user) { return host + "\\" + user; }

// The backslash is what joins host and user, so neither may contain one. "*" passes as an ordinary
// name. The check comes before the library call, so a bad name ends as a usage error (2) and not
// as a failure (1).
void CheckName(const std::string& word, const char* what) {
  if (word.empty() || word.find('\\') != std::string::npos || word.size() > 255)
    throw tools::UsageProblem(std::string(what) + " " + tools::Quoted(word) +
                              ": one name of 1 to 255 characters without a backslash");
}

int Add(tools::Arguments& args) {
  std::string host = args.Take("HOST", "add");
  std::string user = args.Take("USER", "add");
  std::string account = args.Take("ACCOUNT", "add");
  args.ExpectEnd("add");
  CheckName(host, "HOST");
  CheckName(user, "USER");
  std::string domain, name;
  SplitAccount(account, &domain, &name);
  // The mapping is made even when the account has no password yet. That still counts as success,
  // and the second line of output names the command to run next; until then List leaves the
  // mapping out.
  BOOL needs_password = FALSE;
  if (!mapping::AddUserMapping(nullptr, host.c_str(), user.c_str(), domain.c_str(), name.c_str(),
                               &needs_password))
    Fail("add " + Owner(host, user), account, GetLastError());
  std::cout << "mapped " << Owner(host, user) << " to " << account << "\n";
  if (needs_password)
    std::cout << account << " has no stored password yet: usermap password " << account
              << " stores it\n";
  return tools::kExitSuccess;
}

int Remove(tools::Arguments& args) {
  std::string host = args.Take("HOST", "remove");
  std::string user = args.Take("USER", "remove");
  args.ExpectEnd("remove");
  CheckName(host, "HOST");
  CheckName(user, "USER");
  if (!mapping::RemoveUserMapping(nullptr, host.c_str(), user.c_str()))
    Fail("remove " + Owner(host, user), "", GetLastError());
  return tools::kExitSuccess;
}

// An empty table prints nothing in the plain form and "[]" with --json. The JSON keeps domain and
// account apart, while the plain form joins them with a backslash and drops it when the domain is
// empty.
int List(tools::Arguments& args) {
  bool json = args.TakeIf("--json");
  args.ExpectEnd("list");
  mapping::UserMappingList list;
  if (!mapping::EnumUserMappings(nullptr, &list))
    throw tools::CommandFailure("list", GetLastError());
  if (json) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& record : list)
      out.push_back({{"host", record.host},
                     {"user", record.user},
                     {"domain", record.domain},
                     {"account", record.account}});
    std::cout << out.dump(2) << "\n";
    return tools::kExitSuccess;
  }
  for (const auto& record : list)
    std::cout << Owner(record.host, record.user) << " -> "
              << (record.domain.empty() ? "" : record.domain + "\\") << record.account << "\n";
  return tools::kExitSuccess;
}

// One line of standard input; from a terminal, asked for on standard error with echo off.
std::string ReadPassword(const std::string& prompt) {
  bool terminal = platform::StandardInputIsTerminal();
  // Stays false unless the call below sets it, so echo is only turned back on when that call
  // reported it.
  bool echoed = false;
  if (terminal) {
    std::cerr << prompt << std::flush;
    platform::SetStandardInputEcho(false, &echoed);
  }
  std::string line;
  bool got = static_cast<bool>(std::getline(std::cin, line));
  // Echo comes back before the check for missing input, so that end of input does not leave the
  // terminal silent. The newline stands in for the one the user typed unseen.
  if (terminal) {
    if (echoed) platform::SetStandardInputEcho(true, nullptr);
    std::cerr << "\n";
  }
  // A last line without a newline still counts as read; this fails when the input ends before any
  // character. An empty line is passed on as an empty password.
  if (!got) throw tools::CommandFailure("read the password", "no password was given");
  // Input with CRLF line ends leaves a carriage return behind, which would otherwise become part
  // of the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int Password(tools::Arguments& args) {
  std::string account = args.Take("ACCOUNT", "password");
  args.ExpectEnd("password");
  std::string domain, name;
  SplitAccount(account, &domain, &name);
  std::string password = ReadPassword("Password for " + account + ": ");
  mapping::CredentialBlock block{};
  // 32 characters or more are refused here, before anything is stored. The typed text is cleared
  // on this path too, since the throw skips the clearing below.
  if (!mapping::MakePasswordBlock(password, &block)) {
    mapping::ClearSecret(password.data(), password.size());
    throw tools::CommandFailure("store the password of " + account,
                                "a password has at most 31 characters");
  }
  mapping::ClearSecret(password.data(), password.size());
  BOOL ok = mapping::SetAccountPassword(nullptr, domain.c_str(), name.c_str(), block.data());
  // Read before the block is cleared, because a later call may change the thread's last error.
  DWORD error = GetLastError();
  mapping::ClearSecret(block.data(), block.size());
  if (!ok) Fail("store the password of " + account, account, error);
  return tools::kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  // The handler's return value is the exit status of a command that ran. It does not know --help
  // or --version; RunCommand answers those from kCommand.
  return tools::RunCommand(kCommand, argc, argv, [](tools::Arguments& args) {
    std::string command = args.Take("a command", "usermap");
    if (command == "add") return Add(args);
    if (command == "remove") return Remove(args);
    if (command == "list") return List(args);
    if (command == "password") return Password(args);
    throw tools::UsageProblem("unknown command " + tools::Quoted(command));
  });
}
