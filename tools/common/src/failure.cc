// The failure line and the usage-error line of every command, and the note about a missing
// instance root that comes before the first failure line of a process.
#include "tools/failure.h"

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "platform/instance.h"
#include "platform/memory.h"
#include "platform/resource.h"

namespace tools {

std::string ErrorText(DWORD code) {
  char* text = nullptr;
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string result = length && text ? std::string(text, length) : std::string("unknown error");
  if (text) LocalFree(text);
  while (!result.empty() &&
         (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
    result.pop_back();
  return result;
}

std::string MissingRootNote() {
  std::string root = platform::InstanceRoot();
  std::error_code error;
  if (std::filesystem::is_directory(root, error)) return "";
  return "the instance root " + root + " does not exist (" + platform::kInstanceRootVariable +
         " names the instance root; scripts/new-instance DIR makes one)";
}

namespace {

// The note about a missing root, printed before the first failure line of the process only.
void NoteMissingRoot(const char* program) {
  static std::atomic<bool> noted{false};
  if (noted.exchange(true)) return;
  std::string note = MissingRootNote();
  if (!note.empty()) std::fprintf(stderr, "%s: %s\n", program, note.c_str());
}

}  // namespace

int Failure(const char* program, const std::string& what, DWORD code) {
  NoteMissingRoot(program);
  std::fprintf(stderr, "%s: %s: %s (error %lu)\n", program, what.c_str(), ErrorText(code).c_str(),
               static_cast<unsigned long>(code));
  return kExitFailure;
}

int Failure(const char* program, const std::string& what, const std::string& detail) {
  NoteMissingRoot(program);
  std::fprintf(stderr, "%s: %s: %s\n", program, what.c_str(), detail.c_str());
  return kExitFailure;
}

int UsageError(const char* program, const std::string& problem) {
  std::fprintf(stderr, "%s: %s (%s --help shows the usage)\n", program, problem.c_str(), program);
  return kExitUsage;
}

}  // namespace tools
