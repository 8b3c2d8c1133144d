// The instance root: the one directory that holds all state of an installation (registry and
// event databases, pipe sockets, the system directory with the spool, catalogs, settings).
// It is named by the environment variable QARDEN_ROOT (default /var/lib/qarden); a process may
// also set it for itself (tests, tools given a root). The settings file is <root>/platform.conf,
// lines of "name = value", '#' starting a comment.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/types.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

namespace platform {

inline constexpr const char kInstanceRootVariable[] = "QARDEN_ROOT";
inline constexpr const char kDefaultInstanceRoot[] = "/var/lib/qarden";

// The instance root in force: the process override if set, else QARDEN_ROOT, else the default.
// Always absolute: a relative QARDEN_ROOT is resolved against the directory the program started
// in, and written back to the environment that way, when the program starts.
std::string InstanceRoot();

// Replaces the instance root for this process (and the children it starts, through QARDEN_ROOT).
// A relative path is made absolute against the current directory. An empty path removes the
// override. Objects already opened under the old root keep it.
void SetInstanceRoot(const std::string& path);

// InstanceRoot() + "/" + relative.
std::string InstancePath(const std::string& relative);

// A setting from <root>/platform.conf, or `fallback` when the file or the name is absent. The file
// is read again when it changes, so a test can write it and see the new value.
std::string Setting(const std::string& name, const std::string& fallback = "");

// A number that changes whenever this process writes a setting or replaces the instance root.
// Code that caches a setting compares it to know when to read the setting again (changes made by
// other processes are seen through Setting's own check of the file).
uint64_t SettingsGeneration();

// Writes (or replaces) one setting in <root>/platform.conf. A new file is readable by its owner
// only (mode 0600); a rewritten one keeps its mode. Returns false when the file cannot be written;
// the last error is set.
bool WriteSetting(const std::string& name, const std::string& value);

// The named settings with their defaults.
std::string ComputerNameSetting();         // "computername": host name, upper case, <= 15 chars
std::string SystemVersionSetting();        // "version": "3.51"
std::string AdministratorsGroupSetting();  // "admingroup": Unix group whose members administer
std::string PamServiceSetting();           // "pamservice": "qarden"
std::string DriveMapSetting();  // "drives": "C=/;D=/srv/d" style; default every drive is /
DWORD ProcessorTypeSetting();   // "processortype": 586

// Reads the secret file a setting names (`setting`, else `fallback`; a relative name is taken under
// the instance root) into `buffer`, which must be filled exactly: `size` bytes. The file must be a
// regular file that neither its group nor others may read or write, and it is read with the
// process's own file credentials (never a client's the thread impersonates). TRUE when `buffer`
// holds the secret; otherwise FALSE with the last error (the file's own error when it cannot be
// opened or read, ERROR_ACCESS_DENIED for a file others may reach, ERROR_INVALID_DATA for a size
// other than `size`) and `buffer` wiped. The secret is never logged. Any thread.
BOOL ReadSecretSetting(const std::string& setting, const std::string& fallback, BYTE* buffer,
                       size_t size);

// The drive map: upper-case drive letter to the POSIX directory it stands for.
std::map<char, std::string> DriveMap();

}  // namespace platform

#pragma GCC visibility pop
