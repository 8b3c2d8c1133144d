// User profiles and the environment keys: where the registry keeps the machine's environment, the
// default user's environment and the list of profiles (one entry per account that has logged on,
// naming the hive of that account's own settings), the drive form of POSIX paths that profiles
// use, and the domain-controller query, which on this platform always answers that there is none.
#pragma once

#include <string>

#include "platform/registry.h"
#include "platform/security.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

// Keys, under HKEY_LOCAL_MACHINE unless said otherwise.
#define SYSTEM_ENVIRONMENT_KEY "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment"
#define PROFILE_LIST_KEY "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList"
#define WINLOGON_KEY "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon"
// Under HKEY_USERS: the environment of a user without a profile hive of its own.
#define DEFAULT_USER_ENVIRONMENT_KEY ".DEFAULT\\Environment"
// Under HKEY_USERS\<profile subkey name> once the hive is loaded: the user's own environment.
#define USER_ENVIRONMENT_KEY "Environment"
// Values of a profile-list entry.
#define PROFILE_SID_VALUE "Sid"                      // REG_BINARY, the account's SID
#define PROFILE_IMAGE_PATH_VALUE "ProfileImagePath"  // REG_SZ, the hive file (drive form)

typedef DWORD NET_API_STATUS;

// The name of the primary domain controller of `domain` as seen by computer `server` (null or
// this computer). This computer belongs to no domain, so the answer is always NERR_DCNotFound and
// *buffer is set to null; another computer gives ERROR_BAD_NETPATH, a null `buffer`
// ERROR_INVALID_PARAMETER.
NET_API_STATUS NetGetDCName(LPCWSTR server, LPCWSTR domain, LPBYTE* buffer);

// Frees a buffer that a Net call returned (none does yet); null is accepted.
NET_API_STATUS NetApiBufferFree(LPVOID buffer);

namespace platform {

// The drive form of an absolute POSIX path: the drive letter whose root in the drive map
// (setting "drives") is the longest that holds the path (among equals C first, then D to Z, A
// and B), a colon and the
// rest with backslashes: /home/ann is C:\home\ann when every drive is /, D:\x when D=/srv/d and
// the path is /srv/d/x. A path that no drive holds stays as it is.
std::string DrivePathFromPosix(const std::string& posix);

// Makes (or keeps, when it exists) the profile-list entry of the account with SID `sid`: the
// subkey of PROFILE_LIST_KEY named by the SID's text (S-1-22-1-1001) with the values Sid and
// ProfileImagePath, the hive file <root>/profiles/<SID text>.hive in drive form. The folder
// <root>/profiles is made owner-only; the hive itself belongs to the service (RegLoadKeyA makes
// it empty on first load), never to the account. *subkey (when not null) receives the subkey
// name. Returns a Win32 code.
LONG EnsureUserProfile(PSID sid, std::string* subkey);

// The text form of a SID: S-1-<authority>-<sub-authority>... Empty for a SID that is not valid.
std::string SidText(PSID sid);

}  // namespace platform

#pragma GCC visibility pop
