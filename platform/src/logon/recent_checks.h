// Private: the logon's memory of recent successful password checks, one entry per PAM service and
// account, so that logons of one account with one password within a short time cost one password
// check. An entry holds only a keyed digest (HMAC-SHA-256 under a random key made once per
// process) of the service, the user and the password, the time it was made and a keyed digest of
// the account's entries in the local password database then; never the password. It lives in
// this process's memory only.
#pragma once

#include <cstdint>
#include <string>

namespace platform::logon {

// The setting that bounds an entry's life, in seconds (0 turns the memory off), its default and
// its greatest value.
inline constexpr char kLogonCacheSetting[] = "logoncache";
inline constexpr int64_t kDefaultLogonCacheSeconds = 300;
inline constexpr int64_t kMaxLogonCacheSeconds = 3600;

// One logon's view of the memory: the digest of its service, user and password, made when it is
// constructed (none when the memory is off or no key could be made). Calls are thread-safe.
class RecentCheck {
 public:
  RecentCheck(const std::string& service, const char* user, const char* password);
  ~RecentCheck();
  RecentCheck(const RecentCheck&) = delete;
  RecentCheck& operator=(const RecentCheck&) = delete;

  // Whether the account's entry was made by a successful check with this same password, is
  // younger than the setting's time, and the account's entries in the local password database
  // (ids, password hash, shadow dates) are as they were then. An entry too old or made before
  // such a change is dropped.
  bool Known() const;
  // Records a successful check (replacing the account's entry).
  void Remember() const;
  // Drops the account's entry: a check failed, or was made with another password.
  void Forget() const;

 private:
  std::string name_;  // service and user: the entry's key
  bool usable_ = false;
  int64_t lifetime_ = 0;
  uint8_t digest_[32] = {};
  uint8_t account_[32] = {};  // the account's password database entries now
};

// Test-only clock of the entries: seconds added to the monotonic clock.
void AdvanceRecentCheckClock(int64_t seconds);

}  // namespace platform::logon
