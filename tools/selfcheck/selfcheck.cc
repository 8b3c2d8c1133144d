// platform_selfcheck: shows what the platform layer reports for the instance in force, checks that
// the instance root has what the system needs (its registry database, spool directory and catalogs,
// as scripts/new-instance makes them) and that the platform's core services (time, threads,
// events, waits, memory) work on this machine. Exit status 0 when every check passes, 1 otherwise,
// 2 on a usage error.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "nlsbridge/nlsbridge.h"
#include "platform/win32.h"
#include "tools/command.h"

namespace {

constexpr const char kProgram[] = "platform_selfcheck";

constexpr const char kUsage[] = R"(usage: platform_selfcheck
       platform_selfcheck --help | --version

Shows what the platform reports for the instance root in QARDEN_ROOT (default /var/lib/qarden),
checks that the instance root holds its registry database, spool directory and catalogs, and that
time, threads, events, waits and memory work. A missing piece is named on standard error with the
way to make an instance root (scripts/new-instance DIR).
Exit status: 0 every check passed, 1 a check failed, 2 usage error.
)";

const tools::CommandInfo kCommand{kProgram, kUsage};

// The catalogs the system loads through nlsbridge, and the message file of its event source.
constexpr const char* kCatalogs[] = {"qardenres", "msgcat", "argtext", "qardenevt"};

int g_failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("  %-44s %s\n", what.c_str(), ok ? "ok" : "FAILED");
  if (!ok) ++g_failures;
}

DWORD WINAPI SignalAndReturn(LPVOID parameter) {
  SetEvent(static_cast<HANDLE>(parameter));
  return 7;
}

// The pieces of the instance root, each shown with "ok" or what is missing; the missing ones are
// also reported on standard error. Runs before anything that would make a piece (the registry
// calls make the database). False when a piece is missing.
bool CheckInstance() {
  std::string root = platform::InstanceRoot();
  std::printf("instance\n");
  std::error_code error;
  if (!std::filesystem::is_directory(root, error)) {
    std::printf("  %-44s %s\n", "instance root", "MISSING");
    tools::Failure(kProgram, "check the instance", "there is no instance root to check");
    return false;
  }
  std::vector<std::string> missing;
  auto piece = [&](const std::string& what, const std::string& path, bool directory) {
    bool there = directory ? std::filesystem::is_directory(path, error)
                           : std::filesystem::is_regular_file(path, error);
    std::printf("  %-44s %s\n", what.c_str(), there ? "ok" : "MISSING");
    if (!there) missing.push_back("the " + what + " " + path + " is missing");
  };
  std::printf("  %-44s %s\n", "instance root", "ok");
  piece("registry database", platform::InstancePath("registry.db"), false);
  char system[MAX_PATH];
  UINT length = GetSystemDirectoryA(system, sizeof system);
  if (length && length < sizeof system)
    piece("spool directory", std::string(system) + "/spool", true);
  // The event database comes with the first event: an instance without one is sound.
  bool events = std::filesystem::is_regular_file(platform::InstancePath("eventlog.db"), error);
  std::printf("  %-44s %s\n", "event database",
              events ? "ok" : "none yet (made with the first event)");
  std::string folder = nlsbridge::ResourceFolder();
  for (const char* catalog : kCatalogs) {
    std::string module = std::string(catalog) + ".dll";
    HMODULE loaded = AttachLocaleResDLL("platform_selfcheck.exe", module.c_str(), 3, 0, 0);
    std::string what = std::string("catalog ") + catalog;
    std::printf("  %-44s %s\n", what.c_str(), loaded ? "ok" : "MISSING");
    if (loaded) {
      FreeLibrary(loaded);
    } else {
      missing.push_back("the " + what + " is missing from " + folder + " (" +
                        tools::ErrorText(GetLastError()) + ")");
    }
  }
  for (const std::string& problem : missing)
    tools::Failure(kProgram, "check the instance " + root,
                   problem + "; scripts/new-instance DIR makes a complete instance root");
  return missing.empty();
}

int Selfcheck(tools::Arguments& args) {
  if (!args.empty()) throw tools::UsageProblem("unexpected argument " + tools::Quoted(args.Peek()));
  std::printf("instance root      %s\n", platform::InstanceRoot().c_str());
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  std::printf("computer name      %s\n", GetComputerNameA(name, &size) ? name : "(unavailable)");
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (GetVersionExA(&version))
    std::printf("reported version   %u.%u build %u\n", version.dwMajorVersion,
                version.dwMinorVersion, version.dwBuildNumber);
  char directory[MAX_PATH];
  if (GetSystemDirectoryA(directory, sizeof directory) < sizeof directory)
    std::printf("system directory   %s\n", directory);
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  std::printf("processors         %u (reported type %u)\n", info.dwNumberOfProcessors,
              info.dwProcessorType);
  SYSTEMTIME now;
  GetLocalTime(&now);
  std::printf("local time         %04u-%02u-%02u %02u:%02u:%02u\n", now.wYear, now.wMonth, now.wDay,
              now.wHour, now.wMinute, now.wSecond);
  std::fflush(stdout);
  if (!CheckInstance()) ++g_failures;
  std::fflush(stdout);

  std::printf("checks\n");
  FILETIME ft;
  SYSTEMTIME back;
  GetSystemTimeAsFileTime(&ft);
  Check(FileTimeToSystemTime(&ft, &back) && back.wYear >= 2024, "system time converts");
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, SignalAndReturn, event, 0, nullptr);
  Check(WaitForSingleObject(event, 5000) == WAIT_OBJECT_0, "thread signals an event");
  DWORD code = 0;
  Check(WaitForSingleObject(thread, 5000) == WAIT_OBJECT_0 && GetExitCodeThread(thread, &code) &&
            code == 7,
        "thread handle signalled with its exit code");
  Check(WaitForSingleObject(event, 10) == WAIT_TIMEOUT, "auto-reset event consumed");
  CloseHandle(thread);
  CloseHandle(event);
  Check(WaitForSingleObject(event, 0) == WAIT_FAILED && GetLastError() == ERROR_INVALID_HANDLE,
        "closed handle refused");
  HLOCAL block = LocalAlloc(LPTR, 64);
  Check(block && LocalSize(block) == 64 && LocalFree(block) == nullptr, "local memory");
  std::printf("%s\n", g_failures ? "self-check FAILED" : "self-check passed");
  return g_failures ? tools::kExitFailure : tools::kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) { return tools::RunCommand(kCommand, argc, argv, Selfcheck); }
