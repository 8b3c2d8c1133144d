// platform_selfcheck: shows what the platform layer reports for the instance in force and checks
// that its core services (time, threads, events, waits, memory) work on this machine.
// Exit status 0 when every check passes, 1 otherwise.
#include <cstdio>
#include <cstring>

#include "platform/win32.h"

namespace {

int g_failures = 0;

void Check(bool ok, const char* what) {
  std::printf("  %-44s %s\n", what, ok ? "ok" : "FAILED");
  if (!ok) ++g_failures;
}

DWORD WINAPI SignalAndReturn(LPVOID parameter) {
  SetEvent(static_cast<HANDLE>(parameter));
  return 7;
}

}  // namespace

int main() {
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
  return g_failures ? 1 : 0;
}
