// The values of profile hives' environment keys as last read, by hive file, kept only while the
// hive's files are as they were when they were read: a job of an owner whose hive has not changed
// takes the values from here instead of loading the hive again. A commit to a hive always moves
// the write time of its file or of its write-ahead log (or gives the log its first frames), so a
// look at both files tells whether the values still hold. A read is kept only when the files had
// been still for a while before it, so that no later write can fall in the same tick of the file
// system's clock and leave the files looking the same: kSettledMilliseconds (many ticks of the
// kernel's clock) where the file times show a clock finer than a second, kCoarseSettledSeconds on
// a file system that keeps whole seconds. (A file server whose clock is behind this computer's by
// more than that is not provided for.)
#pragma once

#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/types.h"

namespace exec {

// How long a hive's files must have been unchanged before a read of it is kept.
inline constexpr int kSettledMilliseconds = 50;
inline constexpr int kCoarseSettledSeconds = 2;
// The most hives remembered at once; a full cache lets its least recently used entry go.
inline constexpr size_t kMaxCachedHives = 256;

// How a hive's files looked at one moment.
struct HiveLook {
  bool present = false;  // the hive file exists
  FILETIME looked{};     // when the look was taken (the system time just before it)
  FILETIME write{}, change{};
  ULONGLONG size = 0;
  // The write-ahead log holds frames: its write time and size count (not its status time, which
  // every opening of the hive moves). A missing or empty log adds nothing to the hive file.
  bool log_used = false;
  FILETIME log_write{};
  ULONGLONG log_size = 0;
};

// Looks at the hive file `hive_file` (drive form, as a profile names it) and its log.
HiveLook LookAtHive(const std::string& hive_file);

// Whether both looks saw the same files.
bool SameLook(const HiveLook& a, const HiveLook& b);

// What was last read from the hive `hive_file` (whether it has an environment key, and that key's
// values), when its files look now as they did then (`now`, a LookAtHive of it). False when
// nothing is kept for it or its files changed (the entry is dropped then). Any thread.
bool CachedHiveEnvironment(const std::string& hive_file, const HiveLook& now, bool* has_key,
                           std::vector<platform::StoredRegistryValue>* values);

// Keeps what was read from `hive_file` between the looks `before` and `after` (`has_key`: it has
// an environment key, whose values are `values`), when both saw the same files, the file was there
// and had been still long enough before `before` was taken; otherwise drops what was kept for it.
// Any thread.
void RememberHiveEnvironment(const std::string& hive_file, const HiveLook& before,
                             const HiveLook& after, bool has_key,
                             const std::vector<platform::StoredRegistryValue>& values);

}  // namespace exec
