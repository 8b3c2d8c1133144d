// Parsing qadmin's command line.
#include "command_line.h"

#include <cerrno>
#include <cstdlib>
#include <map>

#include "descriptor_text.h"

namespace qadmin {

const char kUsage[] =
    "Usage: qadmin [--host SERVER] COMMAND [ARGUMENT...]\n"
    "Administers the queues and the configuration of a batch server.\n"
    "\n"
    "  list [--long] [--json]            the queues (--long: every attribute)\n"
    "  show QUEUE [--json]               one queue with every attribute\n"
    "  create QUEUE [SETTING...]         a new queue (closed and stopped)\n"
    "  set QUEUE SETTING...              changes a queue's attributes\n"
    "  open|close|start|stop QUEUE...    admission (open, close) and running (start, stop)\n"
    "  purge QUEUE...                    deletes every job of the queue that is not running\n"
    "  abort-jobs QUEUE [--no-requeue]   aborts the queue's running jobs\n"
    "  delete QUEUE...                   deletes closed, stopped, empty queues\n"
    "  server [--json]                   the server's configuration\n"
    "  server set [--debug MASK] [--default-queue QUEUE] [--account-file PATH]\n"
    "  descriptor show QUEUE|--server [--hex] [--json]\n"
    "  descriptor set QUEUE|--server DESCRIPTOR\n"
    "  shutdown [--delay SECONDS]        stops the server\n"
    "\n"
    "SETTING: --type batch|routing (create only), --description TEXT, --priority N,\n"
    "  --default-priority N, --run-priority-limit normal|idle|high|realtime,\n"
    "  --run-limit N, --size-limit N, --affinity MASK, --shell ENTRY (repeat for a list),\n"
    "  --no-shells, --default-shell ENTRY, --descriptor DESCRIPTOR\n"
    "DESCRIPTOR: descriptor text, e.g. \"D:(A;;0x1;;;S-1-1-0)\" or \"D:NULL\", or its hex bytes.\n"
    "Numbers are decimal or 0x-hexadecimal.\n";

namespace {

using tools::Quoted;
using tools::UsageProblem;

// The commands that take one or more queues and have no options of their own, which lets
// ParseCommand treat them alike. abort-jobs is not among them, since it takes exactly one queue
// and --no-requeue.
const std::map<std::string, Verb> kQueueVerbs = {
    {"open", Verb::kOpen}, {"close", Verb::kClose}, {"start", Verb::kStart},
    {"stop", Verb::kStop}, {"purge", Verb::kPurge}, {"delete", Verb::kDelete},
};

// A single "-" counts as an operand. ParseRest applies this only to words in option or operand
// position. The value of an option is taken together with it, so the -5 in "--default-priority -5"
// is not tested here.
bool IsOption(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

// Accepts one of the four names or else a number. A misspelled name therefore ends in the error of
// ParseUnsigned, and a number is not limited to the four listed values.
DWORD ParseRunPriority(const std::string& value) {
  static const std::map<std::string, DWORD> kNames = {
      {"normal", 32}, {"idle", 64}, {"high", 128}, {"realtime", 256}};
  auto named = kNames.find(value);
  if (named != kNames.end()) return named->second;
  return ParseUnsigned("--run-priority-limit", value);
}

// Turns descriptor text or hex into bytes while the command line is being parsed, so a bad
// descriptor is reported as a usage problem with the parser's own reason.
std::vector<BYTE> ParseDescriptorArgument(const std::string& option, const std::string& value) {
  std::vector<BYTE> bytes;
  std::string problem;
  if (!ParseDescriptor(value, &bytes, &problem))
    throw UsageProblem(option + " " + Quoted(value) + ": " + problem);
  return bytes;
}

// Takes one setting option (already taken as `option`); false when it is not one.
bool TakeSetting(const std::string& option, tools::Arguments& arguments, bool create,
                 QueueChanges* changes) {
  // The type can be given only on creation. With "set" the condition is false, no later branch
  // matches, and the option is reported as unknown.
  if (option == "--type" && create) {
    std::string value = arguments.ValueOf(option);
    if (value == "batch")
      changes->type = kQueueTypeBatch;
    else if (value == "routing")
      changes->type = kQueueTypeRouting;
    else
      throw UsageProblem("--type " + Quoted(value) + ": neither batch nor routing");
  } else if (option == "--description") {
    changes->description = arguments.ValueOf(option);
  } else if (option == "--priority") {
    changes->priority = ParseUnsigned(option, arguments.ValueOf(option));
  } else if (option == "--default-priority") {
    changes->defaultPriority = ParseSigned(option, arguments.ValueOf(option));
  } else if (option == "--run-priority-limit") {
    changes->runPriorityLimit = ParseRunPriority(arguments.ValueOf(option));
  } else if (option == "--run-limit") {
    changes->runLimit = ParseUnsigned(option, arguments.ValueOf(option));
  } else if (option == "--size-limit") {
    changes->sizeLimit = ParseUnsigned(option, arguments.ValueOf(option));
  } else if (option == "--affinity") {
    changes->affinity = ParseUnsigned(option, arguments.ValueOf(option));
  } else if (option == "--default-shell") {
    changes->defaultShell = arguments.ValueOf(option);
  } else if (option == "--shell") {
    std::string value = arguments.ValueOf(option);
    // A list that is present but empty differs from no list at all: the first asks for no shells,
    // the second leaves the shells out of the change. The list is therefore created at the first
    // --shell and extended by later ones, whereas for the other settings a repeated option
    // replaces the earlier value.
    if (!changes->shells) changes->shells.emplace();
    changes->shells->push_back(value);
  } else if (option == "--no-shells") {
    if (changes->shells && !changes->shells->empty())
      throw UsageProblem("--no-shells and --shell together");
    changes->shells.emplace();
  } else if (option == "--descriptor") {
    changes->descriptor = ParseDescriptorArgument(option, arguments.ValueOf(option));
  } else {
    // Nothing has been taken from `arguments` at this point, so the caller can still report the
    // word.
    return false;
  }
  return true;
}

// Always throws. Splitting the two cases gives a mistyped option a different message from a
// surplus operand.
[[noreturn]] void Unknown(const std::string& context, const std::string& word) {
  if (IsOption(word)) throw UsageProblem(context + ": unknown option " + Quoted(word));
  throw UsageProblem(context + ": unexpected argument " + Quoted(word));
}

// The words after the verb: options anywhere, operands in order.
void ParseRest(const std::string& verb, tools::Arguments& arguments, Command* command) {
  // The caller must have set command->verb, because it decides which options are accepted. An
  // option that belongs to another command falls through the whole chain and ends in Unknown.
  while (!arguments.empty()) {
    std::string word = arguments.Take("", verb);
    if (!IsOption(word)) {
      // Operands are only collected here. ExpectQueues checks their number later, and for
      // "descriptor set" the last one is not a queue but the descriptor text.
      command->queues.push_back(word);
      continue;
    }
    const bool settings = command->verb == Verb::kCreate || command->verb == Verb::kSet;
    if (word == "--json" &&
        (command->verb == Verb::kList || command->verb == Verb::kShow ||
         command->verb == Verb::kServerShow || command->verb == Verb::kDescriptorShow)) {
      command->json = true;
    } else if (word == "--long" && command->verb == Verb::kList) {
      command->full = true;
    } else if (word == "--hex" && command->verb == Verb::kDescriptorShow) {
      command->hex = true;
    } else if (word == "--server" &&
               (command->verb == Verb::kDescriptorShow || command->verb == Verb::kDescriptorSet)) {
      command->serverTarget = true;
    } else if (word == "--no-requeue" && command->verb == Verb::kAbortJobs) {
      command->restartable = false;
    } else if (word == "--delay" && command->verb == Verb::kShutdown) {
      command->delaySeconds = ParseUnsigned(word, arguments.ValueOf(word));
    } else if (command->verb == Verb::kServerSet && word == "--debug") {
      command->server.debug = ParseUnsigned(word, arguments.ValueOf(word));
    } else if (command->verb == Verb::kServerSet && word == "--default-queue") {
      command->server.defaultQueue = arguments.ValueOf(word);
    } else if (command->verb == Verb::kServerSet && word == "--account-file") {
      command->server.accountFile = arguments.ValueOf(word);
    } else if (!settings ||
               !TakeSetting(word, arguments, command->verb == Verb::kCreate, &command->queue)) {
      // For commands other than create and set, the test above stops at !settings, so TakeSetting
      // is not called and cannot take a value by mistake.
      Unknown(verb, word);
    }
  }
}

// Checks the number of operands after all words are read. With `most` 1 and the operands a and b,
// queues[1] is b, the first one too many, and the error names it.
void ExpectQueues(const std::string& verb, const Command& command, size_t least, size_t most) {
  if (command.queues.size() < least) throw UsageProblem(verb + " needs QUEUE");
  if (command.queues.size() > most) Unknown(verb, command.queues[most]);
}

}  // namespace

// True when a change goes beyond type, description and priority. An empty shell list from
// --no-shells counts too, since what is tested is whether the list is present and not whether it
// has entries.
bool QueueChanges::NeedsFullLevel() const {
  return defaultPriority || runPriorityLimit || runLimit || sizeLimit || affinity || defaultShell ||
         shells || descriptor;
}

// Reads a 32-bit number, with the base chosen from the prefix by hand. Passing base 0 to strtoull
// would read 010 as octal 8, while here it is ten and 0x10 is 16. A bare "0x" is too short for the
// hex case and fails at the x.
DWORD ParseUnsigned(const std::string& option, const std::string& value) {
  const bool hex = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
  const char* digits = value.c_str() + (hex ? 2 : 0);
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would make
  // a good number look bad.
  errno = 0;
  unsigned long long number = std::strtoull(digits, &end, hex ? 16 : 10);
  // strtoull would skip a blank and accept a sign, and it turns "-1" into a huge value instead of
  // an error. The first character after the prefix is checked for that reason.
  if (value.empty() || *digits == '\0' || *digits == '-' || *digits == '+' || *digits == ' ' ||
      *end != '\0' || errno == ERANGE || number > 0xFFFFFFFFull)
    throw UsageProblem(option + " " + Quoted(value) + ": not a number from 0 to 4294967295");
  return static_cast<DWORD>(number);
}

// Decimal only, with a minus sign allowed. The value is read as long long so that numbers just
// outside the 32-bit range can be recognised before the conversion.
LONG ParseSigned(const std::string& option, const std::string& value) {
  char* end = nullptr;
  errno = 0;
  long long number = std::strtoll(value.c_str(), &end, 10);
  if (value.empty() || value[0] == ' ' || value[0] == '+' || *end != '\0' || errno == ERANGE ||
      number < -2147483648LL || number > 2147483647LL)
    throw UsageProblem(option + " " + Quoted(value) + ": not a whole number");
  return static_cast<LONG>(number);
}

// Finds the verb, sets it in the command, lets ParseRest take the remaining words and then checks
// the number of operands. Each problem is thrown as a UsageProblem, so a returned command has
// passed these checks.
Command ParseCommand(tools::Arguments& arguments) {
  Command command;
  // --host is accepted only before the command word. After it, ParseRest would report it as
  // unknown. If it is repeated, the last one counts.
  while (!arguments.empty() && arguments.Peek() == "--host") {
    arguments.Take("", "");
    command.host = arguments.ValueOf("--host");
  }
  std::string verb = arguments.Take("COMMAND", "qadmin");
  if (verb == "list") {
    command.verb = Verb::kList;
    ParseRest(verb, arguments, &command);
    ExpectQueues(verb, command, 0, 0);
  } else if (verb == "show" || verb == "create" || verb == "set") {
    command.verb = verb == "show" ? Verb::kShow : verb == "create" ? Verb::kCreate : Verb::kSet;
    ParseRest(verb, arguments, &command);
    ExpectQueues(verb, command, 1, 1);
    // NeedsFullLevel leaves out description and priority, so they are tested separately. The type
    // is not tested because "set" does not accept it. A create without settings is allowed.
    if (command.verb == Verb::kSet && !command.queue.NeedsFullLevel() && !command.queue.priority &&
        !command.queue.description)
      throw UsageProblem("set needs a SETTING to change");
  } else if (kQueueVerbs.count(verb)) {
    command.verb = kQueueVerbs.at(verb);
    ParseRest(verb, arguments, &command);
    // SIZE_MAX means no upper limit, so one command can name many queues.
    ExpectQueues(verb, command, 1, SIZE_MAX);
  } else if (verb == "abort-jobs") {
    command.verb = Verb::kAbortJobs;
    ParseRest(verb, arguments, &command);
    ExpectQueues(verb, command, 1, 1);
  } else if (verb == "server") {
    // Without "set" this is the display form. Any other word after "server" is collected as an
    // operand and refused by ExpectQueues, which allows none.
    command.verb = arguments.TakeIf("set") ? Verb::kServerSet : Verb::kServerShow;
    ParseRest(command.verb == Verb::kServerSet ? "server set" : "server", arguments, &command);
    ExpectQueues(verb, command, 0, 0);
    if (command.verb == Verb::kServerSet && !command.server.debug && !command.server.defaultQueue &&
        !command.server.accountFile)
      throw UsageProblem("server set needs --debug, --default-queue or --account-file");
  } else if (verb == "descriptor") {
    std::string action = arguments.Take("show or set", "descriptor");
    if (action != "show" && action != "set")
      throw UsageProblem("descriptor " + Quoted(action) + ": neither show nor set");
    command.verb = action == "show" ? Verb::kDescriptorShow : Verb::kDescriptorSet;
    const std::string context = "descriptor " + action;
    ParseRest(context, arguments, &command);
    // descriptor set: the last operand is the descriptor.
    if (command.verb == Verb::kDescriptorSet) {
      if (command.queues.empty()) throw UsageProblem(context + " needs DESCRIPTOR");
      // For "descriptor set q1 D:NULL" the operands are q1 and D:NULL. Taking the last one off
      // leaves only the queue, so the checks below serve both show and set.
      std::string text = command.queues.back();
      command.queues.pop_back();
      command.descriptor = ParseDescriptorArgument(context, text);
    }
    // The target is either the server or exactly one queue. With --server, a queue name left over
    // is reported as an unexpected argument.
    if (command.serverTarget) {
      ExpectQueues(context, command, 0, 0);
    } else if (command.queues.empty()) {
      throw UsageProblem(context + " needs QUEUE or --server");
    } else {
      ExpectQueues(context, command, 1, 1);
    }
  } else if (verb == "shutdown") {
    command.verb = Verb::kShutdown;
    ParseRest(verb, arguments, &command);
    ExpectQueues(verb, command, 0, 0);
  } else {
    throw UsageProblem("unknown command " + Quoted(verb));
  }
  return command;
}

}  // namespace qadmin
