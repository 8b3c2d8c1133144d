// The short-lived cache of Unix account look-ups (account_cache.h): the watched files' stamps,
// the entries and their lifetime.
#include "security/account_cache.h"

#include <sys/stat.h>

#include <utility>

namespace platform {

AccountCache::AccountCache(std::vector<std::string> watched, std::chrono::nanoseconds lifetime,
                           Clock clock)
    : watched_(std::move(watched)), lifetime_(lifetime), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point AccountCache::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::vector<AccountCache::Stamp> AccountCache::Stamps() const {
  std::vector<Stamp> stamps(watched_.size());
  for (size_t i = 0; i < watched_.size(); ++i) {
    struct stat facts {};
    // A file that cannot be examined keeps the default stamp with `present` false, so its
    // disappearing or coming back counts as a change too.
    if (stat(watched_[i].c_str(), &facts) != 0) continue;
    stamps[i] = Stamp{true,
                      static_cast<uint64_t>(facts.st_dev),
                      static_cast<uint64_t>(facts.st_ino),
                      static_cast<uint64_t>(facts.st_size),
                      int64_t{facts.st_mtim.tv_sec} * 1000000000 + facts.st_mtim.tv_nsec,
                      int64_t{facts.st_ctim.tv_sec} * 1000000000 + facts.st_ctim.tv_nsec};
  }
  return stamps;
}

void AccountCache::Revalidate(const std::vector<Stamp>& now) {
  // `stamps_` starts empty, so the first look-up differs from it and takes over the current
  // stamps.
  if (now == stamps_) return;
  entries_.clear();
  stamps_ = now;
}

CachedAccount AccountCache::Lookup(const std::string& key,
                                   const std::function<void(CachedAccount*)>& read) {
  // Taken before the read, so a slow read uses up part of the entry's lifetime instead of
  // extending it.
  const std::chrono::steady_clock::time_point began = Now();
  const std::vector<Stamp> before = Stamps();
  {
    std::lock_guard<std::mutex> guard(lock_);
    Revalidate(before);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      if (began < it->second.expires) return it->second.value;
      entries_.erase(it);
    }
  }
  // The lock is not held during the read, so a slow name service does not block other look-ups.
  // Two threads that miss the same key may both read it; the later one overwrites the entry.
  CachedAccount value;
  read(&value);
  // Kept only when no watched file changed while it was read.
  const std::vector<Stamp> after = Stamps();
  std::lock_guard<std::mutex> guard(lock_);
  Revalidate(after);
  if (after == before) {
    // Emptying everything bounds the memory without tracking which entry is oldest.
    if (entries_.size() >= kMostEntries) entries_.clear();
    entries_[key] = Entry{value, began + lifetime_};
  }
  return value;
}

void AccountCache::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  entries_.clear();
}

AccountCache& SystemAccountCache() {
  // Created once, at first use, and never destroyed, so it stays usable while the process shuts
  // down.
  static AccountCache* cache =
      new AccountCache({"/etc/passwd", "/etc/group"}, kAccountCacheLifetime);
  return *cache;
}

}  // namespace platform
