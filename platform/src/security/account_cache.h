// Private: a short-lived cache of the Unix account look-ups (users by uid and name, groups by gid
// and name, a user's group list), so that a request that asks the same things many times (a token,
// a mapping, an access check) reads the password and group databases once.
//
// Lifetime: an entry is answered for at most `lifetime` (kAccountCacheLifetime, 2 s) after the
// look-up that made it began, and never once a watched file (/etc/passwd, /etc/group) is seen to
// have changed (its inode, size, modification or change time): every look-up compares the files'
// stamps first and forgets every entry when one differs. An answer read while a file changed is
// not kept (the stamps are compared again before it is stored). Accounts that come from elsewhere
// than the watched files (another name service) are stale for at most the lifetime.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "security/account_internal.h"

namespace platform {

inline constexpr std::chrono::milliseconds kAccountCacheLifetime{2000};

// What one look-up found (or that it found nothing).
struct CachedAccount {
  bool found = false;
  UnixUser user;
  std::string name;
  uint32_t id = 0;
  std::vector<uint32_t> groups;
};

class AccountCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The most entries kept; a full cache is emptied and fills again.
  static constexpr size_t kMostEntries = 4096;

  // `watched`: the files whose change empties the cache; `clock`: the time the lifetime is
  // measured in (the steady clock when empty).
  AccountCache(std::vector<std::string> watched, std::chrono::nanoseconds lifetime,
               Clock clock = {});

  // The entry of `key`, made by `read` (which fills a CachedAccount) when there is none that may
  // still be answered.
  CachedAccount Lookup(const std::string& key, const std::function<void(CachedAccount*)>& read);

  // Forgets every entry.
  void Clear();

 private:
  struct Stamp {
    bool present = false;
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified_ns = 0, changed_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    CachedAccount value;
    std::chrono::steady_clock::time_point expires;
  };

  std::vector<Stamp> Stamps() const;
  std::chrono::steady_clock::time_point Now() const;
  // With lock_ held: empties the cache when the files' stamps are not `now`'s.
  void Revalidate(const std::vector<Stamp>& now);

  const std::vector<std::string> watched_;
  const std::chrono::nanoseconds lifetime_;
  const Clock clock_;
  std::mutex lock_;
  std::vector<Stamp> stamps_;
  std::unordered_map<std::string, Entry> entries_;
};

// The process's cache of the system's account databases.
AccountCache& SystemAccountCache();

}  // namespace platform
