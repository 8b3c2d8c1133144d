// What every command does the same way: --help (the usage on standard output, status 0),
// --version ("PROGRAM (qarden) VERSION"), a command line taken apart word by word where a bad or
// missing argument is a usage error (one line naming it, status 2), and a failure that ends the
// command (the failure line of tools/failure.h, status 1).
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/types.h"
#include "tools/failure.h"

namespace tools {

// What a command says about itself.
struct CommandInfo {
  const char* program;  // its name, the prefix of its error lines: "svcctl"
  const char* usage;    // what --help prints, ending with a line break
};

// A mistake on the command line: RunCommand prints it with UsageError (status 2). The text names
// the bad or missing argument.
class UsageProblem : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure that ends the command: RunCommand prints the failure line (status 1).
class CommandFailure : public std::runtime_error {
 public:
  // A failed call with its Win32 code: "PROGRAM: WHAT: TEXT (error CODE)".
  CommandFailure(const std::string& what, DWORD code) : std::runtime_error(what), code_(code) {}
  // A failure without a Win32 code: "PROGRAM: WHAT: DETAIL".
  CommandFailure(const std::string& what, const std::string& detail)
      : std::runtime_error(what), detail_(detail) {}
  const std::optional<DWORD>& code() const { return code_; }
  const std::string& detail() const { return detail_; }

 private:
  std::optional<DWORD> code_;
  std::string detail_;
};

// "'VALUE'" as usage errors quote an argument.
std::string Quoted(const std::string& word);

// The words of a command line after the program's name, taken from the front.
class Arguments {
 public:
  Arguments(int argc, char** argv);  // argv[0] is the program and is skipped
  explicit Arguments(std::vector<std::string> words);

  bool empty() const { return next_ >= words_.size(); }
  size_t left() const { return words_.size() - next_; }
  // The next word without taking it; empty when none is left.
  const std::string& Peek() const;
  // Takes the next word; throws UsageProblem "CONTEXT needs OPERAND" when none is left.
  std::string Take(const std::string& operand, const std::string& context);
  // Takes the value that follows option `option` (taken already); throws UsageProblem
  // "OPTION needs a value" when none is left.
  std::string ValueOf(const std::string& option);
  // Takes the next word when it is `word` (a flag); tells whether it did.
  bool TakeIf(const std::string& word);
  // Takes every word that is left.
  std::vector<std::string> Rest();
  // Throws UsageProblem "CONTEXT: unexpected argument 'WORD'" when a word is left.
  void ExpectEnd(const std::string& context) const;

 private:
  std::vector<std::string> words_;
  size_t next_ = 0;
};

// The version of the system, from the build ("1.0.0").
const char* Version();

// Whether `word` asks for the usage (--help, -h) or the version (--version).
bool IsHelpOption(const std::string& word);
bool IsVersionOption(const std::string& word);

// Prints the usage on standard output; returns kExitSuccess.
int PrintHelp(const CommandInfo& info);
// Prints "PROGRAM (qarden) VERSION" on standard output; returns kExitSuccess.
int PrintVersion(const CommandInfo& info);

// Runs a command: --help or --version as the first word is answered here; otherwise `body` runs
// with the arguments and its result is the exit status. A UsageProblem it throws becomes the
// usage-error line (status 2), a CommandFailure the failure line (status 1), any other exception
// "PROGRAM: TEXT" (status 1).
int RunCommand(const CommandInfo& info, int argc, char** argv,
               const std::function<int(Arguments&)>& body);

}  // namespace tools
