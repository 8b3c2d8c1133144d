// The order in which a job's environment block is built, and the variables describing the user,
// the machine and the job.
#include "exec/job_environment.h"

#include <cstring>

#include "job/batch_job.h"
#include "platform/error.h"
#include "platform/nls.h"
#include "platform/profile.h"
#include "platform/system.h"

namespace exec {
namespace {

// Maps the reported processor type to a level, so 586 gives "5". For a type outside the three
// cases it returns before either Set, leaving both variables as the block already has them.
void SetProcessorVariables(EnvironmentBlock* block) {
  SYSTEM_INFO info = {};
  GetSystemInfo(&info);
  const char* level = nullptr;
  switch (info.dwProcessorType) {
    case 386:
      level = "3";
      break;
    case 486:
      level = "4";
      break;
    case 586:
      level = "5";
      break;
    default:
      return;
  }
  block->Set("PROCESSOR_LEVEL", level);
  block->Set("PROCESSOR_ARCHITECTURE", "x86");
}

// Tries a fixed buffer first, then one of the size the failed call reported. The result is empty
// when both calls fail.
std::string ComputerName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  if (GetComputerNameA(name, &size)) return name;
  std::string bigger(size, '\0');
  if (size && GetComputerNameA(bigger.data(), &size)) return bigger.c_str();
  return "";
}

// The domain of USERDOMAIN: `domain`, else the computer name, or the cached primary domain on a
// domain controller (one whose controller name, without its leading backslashes, is this
// computer's).
std::string UserDomain(const char* domain) {
  // A domain that was passed in is returned at once, without asking the network for a controller.
  if (domain && *domain) return domain;
  std::string computer = ComputerName();
  LPBYTE dc = nullptr;
  if (NetGetDCName(nullptr, nullptr, &dc) == 0 && dc) {
    char narrow[80] = {};
    // The controller's name arrives as wide text. Withholding the last byte of the zeroed array
    // keeps the narrow copy terminated even if the name does not fit.
    WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(dc), -1, narrow, sizeof narrow - 1,
                        nullptr, nullptr);
    NetApiBufferFree(dc);
    const char* name = narrow;
    while (*name == '\\') ++name;
    if (computer == name) {
      HKEY key = nullptr;
      char cached[256] = {};
      // One byte is held back here too, so the value read from the registry stays terminated. If
      // the key or value cannot be read, the computer name stands.
      DWORD size = sizeof cached - 1, type = 0;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, WINLOGON_KEY, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        if (RegQueryValueExA(key, "CachePrimaryDomain", nullptr, &type,
                             reinterpret_cast<LPBYTE>(cached), &size) == ERROR_SUCCESS) {
          computer = cached;
        }
        RegCloseKey(key);
      }
    }
  }
  return computer;
}

}  // namespace

JobEnvironmentSource EnvironmentSourceOf(const BatchJob& job) {
  JobEnvironmentSource source;
  source.id = job.id();
  source.job_name = job.job_name();
  source.working_directory = job.working_directory();
  source.environment = job.environment();
  return source;
}

BOOL BuildJobEnvironment(const BatchJob& job, const char* domain, const char* user,
                         const MSV1_0_INTERACTIVE_PROFILE* profile, EnvironmentBlock* block) {
  return BuildJobEnvironment(EnvironmentSourceOf(job), domain, user, profile, block);
}

// Fills the block in a fixed order: the job's own entries, the account's registry environment,
// system and processor values, the user's variables, then those naming the job.
BOOL BuildJobEnvironment(const JobEnvironmentSource& job, const char* domain, const char* user,
                         const MSV1_0_INTERACTIVE_PROFILE* profile, EnvironmentBlock* block) {
  for (const std::string& entry : job.environment) block->Set(entry.c_str(), nullptr);

  // Gives "DOM\ann" with a domain and plain "ann" without one; a null user adds nothing.
  std::string account = domain && *domain ? std::string(domain) + "\\" : std::string();
  account += user ? user : "";
  AddRegistryEnvironment(account.c_str(), block);

  DWORD need = GetEnvironmentVariableA("SystemRoot", nullptr, 0);
  // The size includes the terminator: "C:\WINDOWS" needs 11, and the second call then returns 10.
  // A value that grew in between returns a size not below `need` and is skipped.
  if (need > 0 && need <= kMaxSystemRoot + 1) {
    std::string root(need, '\0');
    if (GetEnvironmentVariableA("SystemRoot", root.data(), need) < need) {
      block->Set("SystemRoot", root.c_str());
    }
  }
  SetProcessorVariables(block);

  if (profile) {
    char home[kHomeDirectorySize] = {};
    std::string drive, path;
    if (GetHomeDirectory(profile, home, sizeof home)) {
      // "C:\home\ann" splits into "C:" and "\home\ann". A path without a drive letter goes whole
      // into HOMEPATH, with HOMEDRIVE empty.
      if (home[0] != '\0' && home[1] == ':') {
        drive.assign(home, 2);
        path = home + 2;
      } else {
        path = home;
      }
    }
    block->Set("HOMEDRIVE", drive.c_str());
    block->Set("HOMEPATH", path.c_str());
    block->Set("USERNAME", user ? user : "");
    block->Set("USERDOMAIN", UserDomain(domain).c_str());
  }

  if (!job.job_name.empty()) block->Set("QSUB_REQNAME", job.job_name.c_str());
  if (!job.id.empty()) {
    block->Set("QSUB_REQID", job.id.c_str());
    // The identifier is seqno.host; the host's own name may hold dots.
    size_t dot = job.id.find('.');
    // For "12.node.lab" the first dot is at 2, giving "node.lab"; an identifier without a dot
    // gives an empty host.
    block->Set("QSUB_HOST", dot == std::string::npos ? "" : job.id.c_str() + dot + 1);
  }
  if (!job.working_directory.empty()) block->Set("QSUB_WORKDIR", job.working_directory.c_str());
  block->Set("ENVIRONMENT=BATCH", nullptr);
  // An entry was set just above, so an empty block means that nothing could be stored.
  if (block->empty()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

}  // namespace exec
