// The memory of recent successful password checks: the process's random key, the keyed digests
// (HMAC-SHA-256 over libmd's SHA-256), the entries with their time and the digest of the
// account's password database entries, and the setting that bounds their life.
#include "logon/recent_checks.h"

#include <pwd.h>
#include <sha2.h>
#include <shadow.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/syscall_table.h"
#include "platform/instance.h"

namespace platform::logon {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kDigestSize = SHA256_DIGEST_LENGTH;
// The most accounts remembered at once; a full memory first lets its oldest entry go.
constexpr size_t kMaxEntries = 4096;
std::atomic<int64_t> g_clock_offset{0};

int64_t NowSeconds() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since).count() + g_clock_offset.load();
}

struct Entry {
  uint8_t digest[kDigestSize];
  uint8_t account[kDigestSize];  // the account's entries in the password database then
  int64_t made = 0;
};

struct Memory {
  std::mutex lock;
  bool keyed = false;
  bool key_failed = false;
  uint8_t key[kKeySize] = {};
  std::map<std::string, Entry> entries;
};

Memory& TheMemory() {
  static auto* memory = new Memory;  // never destroyed: logons may run while the process exits
  return *memory;
}

// The process's key, made on first use from the system's random source; false when none can be
// had (the memory then stays off). Called under the memory's lock.
bool EnsureKey(Memory& memory) {
  if (memory.keyed) return true;
  if (memory.key_failed) return false;
  size_t filled = 0;
  while (filled < kKeySize) {
    ssize_t got = sys::Getrandom(memory.key + filled, kKeySize - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      explicit_bzero(memory.key, sizeof memory.key);
      memory.key_failed = true;
      return false;
    }
    filled += static_cast<size_t>(got);
  }
  memory.keyed = true;
  return true;
}

// HMAC-SHA-256 (RFC 2104) under `key` of `parts`, each put in with its length first, so that no two
// lists of parts give one input.
void KeyedDigest(const uint8_t (&key)[kKeySize], std::initializer_list<std::string_view> parts,
                 uint8_t (&out)[kDigestSize]) {
  uint8_t pad[SHA256_BLOCK_LENGTH];
  uint8_t inner[kDigestSize];
  SHA2_CTX context;
  std::memset(pad, 0x36, sizeof pad);
  for (size_t i = 0; i < kKeySize; ++i) pad[i] ^= key[i];
  SHA256Init(&context);
  SHA256Update(&context, pad, sizeof pad);
  for (std::string_view part : parts) {
    size_t length = part.size();
    uint8_t size[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                       static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    SHA256Update(&context, size, sizeof size);
    SHA256Update(&context, reinterpret_cast<const uint8_t*>(part.data()), length);
  }
  SHA256Final(inner, &context);
  std::memset(pad, 0x5C, sizeof pad);
  for (size_t i = 0; i < kKeySize; ++i) pad[i] ^= key[i];
  SHA256Init(&context);
  SHA256Update(&context, pad, sizeof pad);
  SHA256Update(&context, inner, sizeof inner);
  SHA256Final(out, &context);
  explicit_bzero(pad, sizeof pad);
  explicit_bzero(inner, sizeof inner);
  explicit_bzero(&context, sizeof context);
}

// The keyed digest of what the local password database holds of `user`: its user and group ids
// and, where this process may read them, its password hash and the shadow entry's dates. A new
// password (even the same one again: a new salt), a lock, an expiry or a new account of that name
// changes it; a change to other accounts does not. An account the files do not hold (another
// source) gives a digest of its absence, which stays as it is.
void AccountDigest(const uint8_t (&key)[kKeySize], const char* user, uint8_t (&out)[kDigestSize]) {
  std::vector<char> scratch(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (getpwnam_r(user, &entry, scratch.data(), scratch.size(), &found) == ERANGE)
    scratch.resize(scratch.size() * 2);
  std::string ids = found ? std::to_string(entry.pw_uid) + ":" + std::to_string(entry.pw_gid) : "";
  std::string passwd_hash = found && entry.pw_passwd ? entry.pw_passwd : "";
  std::vector<char> shadow_scratch(16384);
  struct spwd shadow {};
  struct spwd* shadow_found = nullptr;
  while (getspnam_r(user, &shadow, shadow_scratch.data(), shadow_scratch.size(), &shadow_found) ==
         ERANGE)
    shadow_scratch.resize(shadow_scratch.size() * 2);
  std::string hash = shadow_found && shadow.sp_pwdp ? shadow.sp_pwdp : "";
  std::string dates =
      shadow_found ? std::to_string(shadow.sp_lstchg) + ":" + std::to_string(shadow.sp_expire) +
                         ":" + std::to_string(shadow.sp_inact) + ":" + std::to_string(shadow.sp_max)
                   : "";
  KeyedDigest(key, {ids, passwd_hash, hash, dates}, out);
  explicit_bzero(hash.data(), hash.size());
  explicit_bzero(passwd_hash.data(), passwd_hash.size());
  explicit_bzero(shadow_scratch.data(), shadow_scratch.size());
  explicit_bzero(scratch.data(), scratch.size());
}

// Compares without stopping at the first difference.
bool SameDigest(const uint8_t* a, const uint8_t* b) {
  uint8_t difference = 0;
  for (size_t i = 0; i < kDigestSize; ++i) difference |= static_cast<uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

int64_t LifetimeSetting() {
  std::string text = Setting(kLogonCacheSetting);
  if (text.empty()) return kDefaultLogonCacheSeconds;
  char* end = nullptr;
  long long seconds = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || seconds < 0) return kDefaultLogonCacheSeconds;
  return seconds > kMaxLogonCacheSeconds ? kMaxLogonCacheSeconds : seconds;
}

}  // namespace

RecentCheck::RecentCheck(const std::string& service, const char* user, const char* password) {
  lifetime_ = LifetimeSetting();
  if (lifetime_ == 0) return;
  name_ = service;
  name_ += '\0';
  name_ += user;
  Memory& memory = TheMemory();
  uint8_t key[kKeySize];
  {
    std::lock_guard<std::mutex> guard(memory.lock);
    if (!EnsureKey(memory)) return;
    std::memcpy(key, memory.key, sizeof key);
  }
  KeyedDigest(key, {service, user, password}, digest_);
  AccountDigest(key, user, account_);
  explicit_bzero(key, sizeof key);
  usable_ = true;
}

RecentCheck::~RecentCheck() {
  explicit_bzero(digest_, sizeof digest_);
  explicit_bzero(account_, sizeof account_);
}

bool RecentCheck::Known() const {
  if (!usable_) return false;
  Memory& memory = TheMemory();
  std::lock_guard<std::mutex> guard(memory.lock);
  auto found = memory.entries.find(name_);
  if (found == memory.entries.end()) return false;
  const Entry& entry = found->second;
  int64_t age = NowSeconds() - entry.made;
  if (age < 0 || age >= lifetime_ || !SameDigest(entry.account, account_)) {
    memory.entries.erase(found);
    return false;
  }
  return SameDigest(entry.digest, digest_);
}

void RecentCheck::Remember() const {
  if (!usable_) return;
  Entry entry;
  std::memcpy(entry.digest, digest_, sizeof digest_);
  std::memcpy(entry.account, account_, sizeof account_);
  entry.made = NowSeconds();
  Memory& memory = TheMemory();
  std::lock_guard<std::mutex> guard(memory.lock);
  if (memory.entries.size() >= kMaxEntries && !memory.entries.count(name_)) {
    auto oldest = memory.entries.begin();
    for (auto it = memory.entries.begin(); it != memory.entries.end(); ++it)
      if (it->second.made < oldest->second.made) oldest = it;
    memory.entries.erase(oldest);
  }
  memory.entries[name_] = entry;
}

void RecentCheck::Forget() const {
  if (name_.empty()) return;
  Memory& memory = TheMemory();
  std::lock_guard<std::mutex> guard(memory.lock);
  memory.entries.erase(name_);
}

void AdvanceRecentCheckClock(int64_t seconds) { g_clock_offset.fetch_add(seconds); }

}  // namespace platform::logon
