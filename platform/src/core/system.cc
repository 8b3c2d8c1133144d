// Computer name, version, directories, processor information and process identity.
#include "platform/system.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/instance.h"
#include "security/token_internal.h"

namespace {

// Answers Win32 queries about the machine and the calling process from platform settings, instance
// paths and POSIX calls. Both version calls go through one parsed record, so they agree on numbers
// and platform, and both directory calls share one copy helper. The calls that fill a caller's
// buffer first compare its size with the text plus its NUL, and report the size needed instead of
// truncating.
struct Version {
  DWORD major = 3, minor = 51, build = 1057;
  bool win32s = false;  // the setting "platformid" = "win32s": bit 31 of GetVersion set
};

Version ReportedVersion() {
  Version version;
  version.win32s = platform::Setting("platformid") == "win32s";
  std::string text = platform::SystemVersionSetting();
  unsigned major = 0, minor = 0, build = 0;
  // The count of parsed fields decides what is used: text without at least major and minor leaves
  // the 3.51.1057 defaults in place.
  int fields = std::sscanf(text.c_str(), "%u.%u.%u", &major, &minor, &build);
  // GetVersion packs major and minor into one byte each, so larger values are refused together and
  // the defaults stay.
  if (fields >= 2 && major < 256 && minor < 256) {
    version.major = major;
    version.minor = minor;
    // A build below 0x8000 leaves bit 31 of GetVersion free for the win32s flag. Without a usable
    // build, "3.51" keeps 1057, while "4.0" gets 0 rather than a build belonging to another
    // version.
    if (fields == 3 && build < 0x8000)
      version.build = build;
    else if (!(major == 3 && minor == 51))
      version.build = 0;
  }
  return version;
}

// The Win32 directory-call protocol: the length without the NUL when `text` fits, else the size
// needed with the NUL.
UINT CopyDirectory(const std::string& text, LPSTR buffer, UINT size) {
  // A 10-character path needs a size of 11: with 11 the call returns 10, with 10 it returns 11 and
  // writes nothing. A result below the given size therefore means success.
  if (!buffer || size < text.size() + 1) return static_cast<UINT>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<UINT>(text.size());
}

}  // namespace

BOOL GetComputerNameA(LPSTR buffer, LPDWORD size) {
  if (!size) return platform::Fail(ERROR_INVALID_PARAMETER);
  std::string name = platform::ComputerNameSetting();
  // On this path the size comes back with the NUL counted; after a successful copy it excludes the
  // NUL.
  if (!buffer || *size < name.size() + 1) {
    *size = static_cast<DWORD>(name.size() + 1);
    return platform::Fail(ERROR_BUFFER_OVERFLOW);
  }
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

DWORD GetVersion() {
  Version version = ReportedVersion();
  // Major sits in the low byte, minor in the next and build from bit 16: 3.51.1057 gives
  // 0x04213303, and win32s additionally sets the top bit.
  return version.major | (version.minor << 8) | (version.build << 16) |
         (version.win32s ? 0x80000000u : 0u);
}

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
  if (!info) return platform::Fail(ERROR_INVALID_PARAMETER);
  // The caller must set the size field beforehand; anything but the exact ANSI structure size
  // fails before any field is written.
  if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA))
    return platform::Fail(ERROR_INSUFFICIENT_BUFFER);
  Version version = ReportedVersion();
  info->dwMajorVersion = version.major;
  info->dwMinorVersion = version.minor;
  info->dwBuildNumber = version.build;
  info->dwPlatformId = version.win32s ? VER_PLATFORM_WIN32s : VER_PLATFORM_WIN32_NT;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  return TRUE;
}

UINT GetSystemDirectoryA(LPSTR buffer, UINT size) {
  return CopyDirectory(platform::InstancePath("windows/system32"), buffer, size);
}

UINT GetWindowsDirectoryA(LPSTR buffer, UINT size) {
  return CopyDirectory(platform::InstancePath("windows"), buffer, size);
}

void GetSystemInfo(LPSYSTEM_INFO info) {
  if (!info) return;
  std::memset(info, 0, sizeof *info);
  DWORD type = platform::ProcessorTypeSetting();
  info->dwProcessorType = type;
  info->wProcessorArchitecture =
      type == PROCESSOR_AMD_X8664 ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL;
  // The hundreds digit is the level for 386 to 686, so 586 gives 5; other types, such as the x64
  // one, report 0.
  info->wProcessorLevel = (type >= 386 && type <= 686) ? static_cast<WORD>(type / 100) : 0;
  info->dwPageSize = static_cast<DWORD>(sysconf(_SC_PAGESIZE));
  info->dwAllocationGranularity = 65536;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(0x10000));
  info->lpMaximumApplicationAddress =
      reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(0x7FFFFFFEFFFF));
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, so at least one processor is always reported.
  info->dwNumberOfProcessors = processors > 0 ? static_cast<DWORD>(processors) : 1;
  // One low bit per processor, so 4 give 0xF. From 64 up the mask is written out directly, because
  // shifting a 64-bit value by its full width is undefined.
  info->dwActiveProcessorMask =
      info->dwNumberOfProcessors >= 64
          ? ~static_cast<DWORD_PTR>(0)
          : ((static_cast<DWORD_PTR>(1) << info->dwNumberOfProcessors) - 1);
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

BOOL GetUserNameA(LPSTR buffer, LPDWORD size) {
  if (!size) return platform::Fail(ERROR_INVALID_PARAMETER);
  // The thread's user: the impersonated account while the thread impersonates, else the process's.
  uid_t uid = geteuid();
  if (auto token = platform::ThreadImpersonationToken()) uid = token->Snapshot().uid;
  struct passwd entry {};
  struct passwd* found = nullptr;
  char scratch[4096];
  std::string name;
  // The entry's strings live in the scratch buffer, so the name is copied into a string. A failed
  // lookup or an account without an entry yields the decimal uid instead of an error.
  if (getpwuid_r(uid, &entry, scratch, sizeof scratch, &found) == 0 && found)
    name = found->pw_name;
  else
    name = std::to_string(uid);
  if (!buffer || *size < name.size() + 1) {
    *size = static_cast<DWORD>(name.size() + 1);
    return platform::Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  // Unlike GetComputerNameA, the size returned on success counts the NUL.
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  *size = static_cast<DWORD>(name.size() + 1);
  return TRUE;
}
