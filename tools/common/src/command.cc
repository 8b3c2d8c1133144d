// The shared command-line conventions: arguments taken one at a time with usage errors that name
// them, --help and --version, and the one place where a command's exceptions become its lines
// on standard error and its exit status.
#include "tools/command.h"

#include <cstdio>
#include <exception>

#ifndef QARDEN_VERSION
#error "QARDEN_VERSION comes from the project's version in CMake"
#endif

namespace tools {

// Runs a command's body over its command line and turns what the body throws into a line on
// standard error and an exit status. RunCommand builds the Arguments and answers help and version
// itself; the body then moves next_ forward by taking words. Take, ValueOf and ExpectEnd throw
// UsageProblem for a missing or leftover word, so the body can leave those errors to RunCommand.
std::string Quoted(const std::string& word) { return "'" + word + "'"; }

Arguments::Arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) words_.emplace_back(argv[i]);
}

Arguments::Arguments(std::vector<std::string> words) : words_(std::move(words)) {}

// With no words left this refers to a static empty string, so callers can look without checking
// first; an empty argument looks the same.
const std::string& Arguments::Peek() const {
  static const std::string kNone;
  return empty() ? kNone : words_[next_];
}

std::string Arguments::Take(const std::string& operand, const std::string& context) {
  if (empty()) throw UsageProblem(context + " needs " + operand);
  return words_[next_++];
}

std::string Arguments::ValueOf(const std::string& option) {
  if (empty()) throw UsageProblem(option + " needs a value");
  return words_[next_++];
}

bool Arguments::TakeIf(const std::string& word) {
  if (empty() || words_[next_] != word) return false;
  ++next_;
  return true;
}

std::vector<std::string> Arguments::Rest() {
  std::vector<std::string> rest(words_.begin() + static_cast<std::ptrdiff_t>(next_), words_.end());
  next_ = words_.size();
  return rest;
}

void Arguments::ExpectEnd(const std::string& context) const {
  if (!empty()) throw UsageProblem(context + ": unexpected argument " + Quoted(Peek()));
}

const char* Version() { return QARDEN_VERSION; }

bool IsHelpOption(const std::string& word) { return word == "--help" || word == "-h"; }
bool IsVersionOption(const std::string& word) { return word == "--version"; }

int PrintHelp(const CommandInfo& info) {
  std::fputs(info.usage, stdout);
  std::fflush(stdout);
  return kExitSuccess;
}

int PrintVersion(const CommandInfo& info) {
  std::printf("%s (qarden) %s\n", info.program, Version());
  std::fflush(stdout);
  return kExitSuccess;
}

int RunCommand(const CommandInfo& info, int argc, char** argv,
               const std::function<int(Arguments&)>& body) {
  Arguments arguments(argc, argv);
  // Only the first word is tested; a later --help reaches the body as an ordinary word.
  if (IsHelpOption(arguments.Peek())) return PrintHelp(info);
  if (IsVersionOption(arguments.Peek())) return PrintVersion(info);
  try {
    int status = body(arguments);
    std::fflush(stdout);
    return status;
  } catch (const UsageProblem& problem) {
    // Buffered output goes out before the error line, so the two keep their order when both
    // streams share a terminal.
    std::fflush(stdout);
    return UsageError(info.program, problem.what());
  } catch (const CommandFailure& failure) {
    std::fflush(stdout);
    // With a Win32 code the system's text explains the failure; without one the failure's own
    // detail does.
    if (failure.code()) return Failure(info.program, failure.what(), *failure.code());
    return Failure(info.program, failure.what(), failure.detail());
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", info.program, e.what());
    return kExitFailure;
  }
}

}  // namespace tools
