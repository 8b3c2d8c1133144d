// The cache of hive environment values (see hive_environment_cache.h): one entry per hive file,
// with the look its values were read under, guarded by one lock, least recently used first out.
#include "hive_environment_cache.h"

#include <atomic>
#include <list>
#include <map>
#include <mutex>

#include "exec/job_environment.h"
#include "platform/file.h"
#include "platform/time.h"

namespace exec {
namespace {

constexpr ULONGLONG kTicksPerSecond = 10000000ull;  // FILETIME units

std::atomic<long long> g_clock_offset{0};  // seconds, tests only

ULONGLONG Ticks(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

bool SameTime(const FILETIME& a, const FILETIME& b) { return Ticks(a) == Ticks(b); }

struct Entry {
  HiveLook look;
  bool has_key = false;
  std::vector<platform::StoredRegistryValue> values;
  std::list<std::string>::iterator use;  // its place in the use order
};

struct Cache {
  std::mutex lock;
  std::map<std::string, Entry> entries;
  std::list<std::string> use_order;  // most recently used first
};

Cache& TheCache() {
  static auto* cache = new Cache;  // never destroyed: job threads may build while the process ends
  return *cache;
}

void DropLocked(Cache& cache, std::map<std::string, Entry>::iterator it) {
  cache.use_order.erase(it->second.use);
  cache.entries.erase(it);
}

// Whether every time of the look lies far enough before the look was taken that no later write
// can be given the same time: kSettledMilliseconds when the times show a clock finer than a
// second, else kCoarseSettledSeconds.
bool Settled(const HiveLook& look) {
  ULONGLONG times[] = {Ticks(look.write), Ticks(look.change), 0};
  if (look.log_used) times[2] = Ticks(look.log_write);
  ULONGLONG newest = 0;
  bool whole_seconds = true;
  for (ULONGLONG time : times) {
    if (time > newest) newest = time;
    if (time % kTicksPerSecond != 0) whole_seconds = false;
  }
  const ULONGLONG margin = whole_seconds ? kCoarseSettledSeconds * kTicksPerSecond
                                         : kSettledMilliseconds * (kTicksPerSecond / 1000);
  const ULONGLONG looked = Ticks(look.looked);
  return looked >= margin && newest <= looked - margin;
}

}  // namespace

HiveLook LookAtHive(const std::string& hive_file) {
  HiveLook look;
  GetSystemTimeAsFileTime(&look.looked);
  const long long offset = g_clock_offset.load();
  if (offset != 0) {
    ULONGLONG moved = Ticks(look.looked) + static_cast<ULONGLONG>(offset) * kTicksPerSecond;
    look.looked = FILETIME{static_cast<DWORD>(moved), static_cast<DWORD>(moved >> 32)};
  }
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(hive_file.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return look;
  look.present = true;
  look.write = data.ftLastWriteTime;
  look.change = data.ftCreationTime;
  look.size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  // The database's write-ahead log sits beside it under the same name with "-wal".
  WIN32_FILE_ATTRIBUTE_DATA log{};
  if (GetFileAttributesExA((hive_file + "-wal").c_str(), GetFileExInfoStandard, &log)) {
    const ULONGLONG log_size = (static_cast<ULONGLONG>(log.nFileSizeHigh) << 32) | log.nFileSizeLow;
    if (log_size > 0) {
      look.log_used = true;
      look.log_size = log_size;
      look.log_write = log.ftLastWriteTime;
    }
  }
  return look;
}

bool SameLook(const HiveLook& a, const HiveLook& b) {
  if (a.present != b.present) return false;
  if (!a.present) return true;
  if (!SameTime(a.write, b.write) || !SameTime(a.change, b.change) || a.size != b.size)
    return false;
  if (a.log_used != b.log_used) return false;
  return !a.log_used || (SameTime(a.log_write, b.log_write) && a.log_size == b.log_size);
}

bool CachedHiveEnvironment(const std::string& hive_file, const HiveLook& now, bool* has_key,
                           std::vector<platform::StoredRegistryValue>* values) {
  if (!now.present) return false;
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> guard(cache.lock);
  auto it = cache.entries.find(hive_file);
  if (it == cache.entries.end()) return false;
  if (!SameLook(it->second.look, now)) {
    DropLocked(cache, it);
    return false;
  }
  cache.use_order.splice(cache.use_order.begin(), cache.use_order, it->second.use);
  *has_key = it->second.has_key;
  *values = it->second.values;
  return true;
}

void RememberHiveEnvironment(const std::string& hive_file, const HiveLook& before,
                             const HiveLook& after, bool has_key,
                             const std::vector<platform::StoredRegistryValue>& values) {
  const bool keep = before.present && SameLook(before, after) && Settled(before);
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> guard(cache.lock);
  auto it = cache.entries.find(hive_file);
  if (it != cache.entries.end()) DropLocked(cache, it);
  if (!keep) return;
  if (cache.entries.size() >= kMaxCachedHives) {
    auto oldest = cache.entries.find(cache.use_order.back());
    if (oldest != cache.entries.end()) DropLocked(cache, oldest);
  }
  cache.use_order.push_front(hive_file);
  Entry& entry = cache.entries[hive_file];
  entry.look = before;
  entry.has_key = has_key;
  entry.values = values;
  entry.use = cache.use_order.begin();
}

namespace test_only {

void AdvanceHiveCacheClock(int seconds) { g_clock_offset.fetch_add(seconds); }

}  // namespace test_only

}  // namespace exec
