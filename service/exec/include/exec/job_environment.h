// The environment a job runs with, built the way an interactive logon would build it, and the home
// directory of its owner. Registry sources: the machine environment (SYSTEM_ENVIRONMENT_KEY), the
// owner's environment from the profile hive that the profile list names (or the default user's),
// read only; hives the build loads are unloaded before it returns. What a hive's environment key
// held is remembered while the hive's files stay unchanged, so that the next build of the same
// owner need not load it again; any change to the hive is seen by the next build.
#pragma once
#include <string>
#include <vector>

#include "exec/environment_block.h"
#include "platform/lsa.h"
#include "platform/registry.h"

class BatchJob;

namespace exec {

// What the build takes from a job (BatchJob's fields of the same names; empty when unset).
struct JobEnvironmentSource {
  std::string id, job_name, working_directory;
  std::vector<std::string> environment;  // whole entries, name=value
};
JobEnvironmentSource EnvironmentSourceOf(const BatchJob& job);

// Largest SystemRoot value taken from the service's environment; a longer one is left out.
inline constexpr size_t kMaxSystemRoot = 260;
// Profile-list subkey names of this many bytes or more are skipped.
inline constexpr size_t kMaxProfileSubkey = 240;
// Largest expanded hive file name.
inline constexpr size_t kMaxHivePath = 512;
// The buffer callers give GetHomeDirectory.
inline constexpr size_t kHomeDirectorySize = 259;

// Builds the block, later steps replacing entries of earlier ones: the job's own entries, the
// registry environment of domain\user, SystemRoot, PROCESSOR_LEVEL and PROCESSOR_ARCHITECTURE
// (processor types 386, 486, 586 only), with a logon record HOMEDRIVE, HOMEPATH, USERNAME and
// USERDOMAIN, then QSUB_REQNAME, QSUB_REQID, QSUB_HOST (the identifier after its first '.'),
// QSUB_WORKDIR and ENVIRONMENT=BATCH. `profile` is null for a job run as SYSTEM. No failed source
// stops the build; FALSE with ERROR_NOT_ENOUGH_MEMORY only when the block ends up empty.
BOOL BuildJobEnvironment(const JobEnvironmentSource& job, const char* domain, const char* user,
                         const MSV1_0_INTERACTIVE_PROFILE* profile, EnvironmentBlock* block);
BOOL BuildJobEnvironment(const BatchJob& job, const char* domain, const char* user,
                         const MSV1_0_INTERACTIVE_PROFILE* profile, EnvironmentBlock* block);

// Adds the machine environment merged with the account's (a name in both is the machine value, a
// semicolon and the account's). REG_EXPAND_SZ values are expanded against `block` itself, never
// the service's environment. Other value types are taken as their bytes up to the first NUL.
BOOL AddRegistryEnvironment(const char* account, EnvironmentBlock* block);

// The account's environment key, read-only: HKU\<profile subkey>\Environment (loading the hive
// when needed; *hive_loaded tells the caller to UnloadUserHive(*subkey)), else
// HKU\.DEFAULT\Environment with *subkey empty. Null when the account cannot be looked up or no
// key can be opened.
HKEY OpenUserEnvironmentKey(const char* account, std::string* subkey, bool* hive_loaded);
// The hive file ProfileImagePath of profile-list entry `profile_key` names, expanded when it is
// REG_EXPAND_SZ. A Win32 code: ERROR_FILE_NOT_FOUND without the value, ERROR_FILENAME_EXCED_RANGE
// for a path over kMaxHivePath once expanded.
LONG HiveFileOf(HKEY profile_key, std::string* hive_file);
// Loads the hive named by ProfileImagePath of profile-list entry `profile_key` under HKU\`subkey`.
// A Win32 code; ERROR_FILENAME_EXCED_RANGE for a path over kMaxHivePath once expanded.
LONG LoadUserHive(HKEY profile_key, const std::string& subkey);
void UnloadUserHive(const std::string& subkey);

// %NAME% references replaced by the values `block` holds (unknown names stay as written).
std::string ExpandAgainstBlock(const std::string& text, const EnvironmentBlock& block);

// The owner's home directory in drive form: the record's, else <drive>\users\default,
// <drive>\users or <drive>\ of the Windows directory's drive, the first that is a directory.
// TRUE with the buffer filled; FALSE with the last error: ERROR_INSUFFICIENT_BUFFER when the name
// and its NUL do not fit `size`, ERROR_PATH_NOT_FOUND when no directory is found.
BOOL GetHomeDirectory(const MSV1_0_INTERACTIVE_PROFILE* profile, char* buffer, size_t size);

namespace test_only {

// How many times a build looked into a profile hive rather than taking what the cache kept.
unsigned HiveEnvironmentReads();
// Moves the clock by which the cache judges a hive's files still `seconds` ahead, so that files
// written a moment ago count as long unchanged.
void AdvanceHiveCacheClock(int seconds);

}  // namespace test_only

}  // namespace exec
