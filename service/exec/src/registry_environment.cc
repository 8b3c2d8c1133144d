// The registry part of a job's environment: the machine environment merged with the owner's, the
// owner's profile hive found through the profile list, loaded and unloaded, or its values taken
// from the hive cache while its files are unchanged.
#include <strings.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "exec/job_environment.h"
#include "hive_environment_cache.h"
#include "platform/account.h"
#include "platform/error.h"
#include "platform/profile.h"
#include "platform/system.h"

namespace exec {
namespace {

struct CaselessLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};
using ValueMap = std::map<std::string, platform::StoredRegistryValue, CaselessLess>;

// Reads every value of `key` (none for a null key or a failed read), keeping enumeration order.
std::vector<platform::StoredRegistryValue> ReadValues(HKEY key) {
  std::vector<platform::StoredRegistryValue> values;
  if (key && platform::ReadAllRegistryValues(key, &values) != ERROR_SUCCESS) values.clear();
  return values;
}

// A value's text: its bytes up to the first NUL (an empty value, even one of no bytes, is "").
std::string TextOf(const platform::StoredRegistryValue& value) {
  return std::string(value.data.c_str(), strnlen(value.data.data(), value.data.size()));
}

// The hives this process loaded, by subkey name, with how many environment builds hold each: a
// hive is unloaded only when the last build that holds it lets it go, never under another job
// that still reads it.
std::mutex& HiveLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::map<std::string, int, CaselessLess>& HiveHolders() {
  static auto* holders = new std::map<std::string, int, CaselessLess>;
  return *holders;
}

std::atomic<unsigned> g_hive_reads{0};

// The SID of `account` in binary form; empty when it cannot be looked up.
std::string AccountSid(const char* account) {
  DWORD sid_size = 0, domain_size = 0;
  SID_NAME_USE use;
  LookupAccountNameA(nullptr, account, nullptr, &sid_size, nullptr, &domain_size, &use);
  if (sid_size == 0) return {};
  std::string sid(sid_size, '\0'), domain(domain_size + 1, '\0');
  if (!LookupAccountNameA(nullptr, account, sid.data(), &sid_size, domain.data(), &domain_size,
                          &use))
    return {};
  sid.resize(sid_size);
  return sid;
}

// The profile-list entry of `sid`: the first subkey whose Sid value is it, opened for reading
// (closed by the caller), with its name. Null when there is none.
HKEY FindProfileEntry(const std::string& sid, std::string* name_out) {
  HKEY list = nullptr, found = nullptr;
  std::vector<std::string> names;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, PROFILE_LIST_KEY, 0, KEY_READ, &list) == ERROR_SUCCESS &&
      platform::ReadRegistrySubkeyNames(list, &names) == ERROR_SUCCESS) {
    for (const std::string& name : names) {
      if (name.size() >= kMaxProfileSubkey) continue;
      HKEY entry = nullptr;
      if (RegOpenKeyExA(list, name.c_str(), 0, KEY_READ, &entry) != ERROR_SUCCESS) continue;
      std::string entry_sid;
      for (const auto& value : ReadValues(entry)) {
        if (strcasecmp(value.name.c_str(), PROFILE_SID_VALUE) == 0) entry_sid = value.data;
      }
      if (!entry_sid.empty() && entry_sid.size() >= 8 && IsValidSid(entry_sid.data()) &&
          EqualSid(entry_sid.data(), const_cast<char*>(sid.data()))) {
        found = entry;
        *name_out = name;
        break;
      }
      RegCloseKey(entry);
    }
  }
  if (list) RegCloseKey(list);
  return found;
}

// Opens the environment key of the hive of profile entry `entry` named `name`, loading the hive
// unless another build holds it; *loaded when this build holds it (and must UnloadUserHive), and
// *absent when the hive was there to look in and has no environment key.
HKEY OpenHiveEnvironmentKey(HKEY entry, const std::string& name, bool* loaded, bool* absent) {
  *loaded = false;
  *absent = false;
  HKEY key = nullptr;
  std::string path = name + "\\" USER_ENVIRONMENT_KEY;
  auto open = [&] {
    LONG error = RegOpenKeyExA(HKEY_USERS, path.c_str(), 0, KEY_READ, &key);
    if (error != ERROR_SUCCESS) key = nullptr;
    return error;
  };
  std::lock_guard<std::mutex> guard(HiveLock());
  auto held = HiveHolders().find(name);
  if (held != HiveHolders().end()) {
    // Loaded by another build that still reads it: this build holds it too.
    ++held->second;
    *loaded = true;
    *absent = open() == ERROR_FILE_NOT_FOUND;
  } else if (open() != ERROR_SUCCESS) {
    if (LoadUserHive(entry, name) == ERROR_SUCCESS) {
      HiveHolders()[name] = 1;
      *loaded = true;
      *absent = open() == ERROR_FILE_NOT_FOUND;
    }
  }
  return key;
}

// The environment values of `account`: its hive's (from the cache while the hive's files are
// unchanged, else read from the hive and kept when they may be), or the default user's when its
// hive cannot be had or has no environment key.
std::vector<platform::StoredRegistryValue> UserEnvironmentValues(const char* account) {
  std::vector<platform::StoredRegistryValue> values;
  std::string sid = AccountSid(account), name;
  if (sid.empty()) return values;  // no account: no user environment at all
  if (HKEY entry = FindProfileEntry(sid, &name)) {
    std::string hive_file;
    const bool named = HiveFileOf(entry, &hive_file) == ERROR_SUCCESS;
    HiveLook before;
    bool cached = false, has_key = false;
    if (named) {
      before = LookAtHive(hive_file);
      cached = CachedHiveEnvironment(hive_file, before, &has_key, &values);
    }
    if (!cached) {
      g_hive_reads.fetch_add(1);
      bool loaded = false, absent = false;
      HKEY key = OpenHiveEnvironmentKey(entry, name, &loaded, &absent);
      has_key = key != nullptr;
      if (key) {
        values = ReadValues(key);
        RegCloseKey(key);
      }
      if (loaded) UnloadUserHive(name);
      if (named && (has_key || absent))
        RememberHiveEnvironment(hive_file, before, LookAtHive(hive_file), has_key, values);
    }
    RegCloseKey(entry);
    if (has_key) return values;
  }
  values.clear();
  HKEY fallback = nullptr;
  if (RegOpenKeyExA(HKEY_USERS, DEFAULT_USER_ENVIRONMENT_KEY, 0, KEY_READ, &fallback) ==
      ERROR_SUCCESS) {
    values = ReadValues(fallback);
    RegCloseKey(fallback);
  }
  return values;
}

}  // namespace

std::string ExpandAgainstBlock(const std::string& text, const EnvironmentBlock& block) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find('%', at);
    size_t close = open == std::string::npos ? open : text.find('%', open + 1);
    if (close == std::string::npos) break;
    out.append(text, at, open - at);
    std::string name = text.substr(open + 1, close - open - 1), value;
    if (!name.empty() && block.Get(name.c_str(), &value)) {
      out += value;
      at = close + 1;
    } else {
      out.append(text, open, close - open);  // left as written; the closing '%' may open the next
      at = close;
    }
  }
  out.append(text, at, std::string::npos);
  return out;
}

LONG HiveFileOf(HKEY profile_key, std::string* hive_file) {
  std::vector<platform::StoredRegistryValue> values = ReadValues(profile_key);
  for (const auto& value : values) {
    if (strcasecmp(value.name.c_str(), PROFILE_IMAGE_PATH_VALUE) != 0) continue;
    std::string path = TextOf(value);
    if (value.type == REG_EXPAND_SZ) {
      DWORD need = ExpandEnvironmentStringsA(path.c_str(), nullptr, 0);
      std::string expanded(need, '\0');
      if (need == 0 || ExpandEnvironmentStringsA(path.c_str(), expanded.data(), need) > need) {
        return ERROR_FILENAME_EXCED_RANGE;
      }
      path.assign(expanded.c_str());
    }
    if (path.size() >= kMaxHivePath) return ERROR_FILENAME_EXCED_RANGE;
    *hive_file = path;
    return ERROR_SUCCESS;
  }
  return ERROR_FILE_NOT_FOUND;
}

LONG LoadUserHive(HKEY profile_key, const std::string& subkey) {
  std::string hive_file;
  LONG error = HiveFileOf(profile_key, &hive_file);
  if (error != ERROR_SUCCESS) return error;
  return RegLoadKeyA(HKEY_USERS, subkey.c_str(), hive_file.c_str());
}

void UnloadUserHive(const std::string& subkey) {
  if (subkey.empty()) return;
  std::lock_guard<std::mutex> guard(HiveLock());
  auto held = HiveHolders().find(subkey);
  if (held != HiveHolders().end()) {
    if (--held->second > 0) return;
    HiveHolders().erase(held);
  }
  RegUnLoadKeyA(HKEY_USERS, subkey.c_str());
}

HKEY OpenUserEnvironmentKey(const char* account, std::string* subkey, bool* hive_loaded) {
  subkey->clear();
  *hive_loaded = false;
  std::string sid = AccountSid(account), name;
  if (sid.empty()) return nullptr;
  if (HKEY entry = FindProfileEntry(sid, &name)) {
    bool loaded = false, absent = false;
    HKEY key = OpenHiveEnvironmentKey(entry, name, &loaded, &absent);
    RegCloseKey(entry);
    if (key) {
      *subkey = name;
      *hive_loaded = loaded;
      return key;
    }
    if (loaded) UnloadUserHive(name);
  }
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_USERS, DEFAULT_USER_ENVIRONMENT_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return nullptr;
  }
  return key;
}

BOOL AddRegistryEnvironment(const char* account, EnvironmentBlock* block) {
  HKEY system = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SYSTEM_ENVIRONMENT_KEY, 0, KEY_READ, &system) !=
      ERROR_SUCCESS) {
    system = nullptr;
  }
  std::vector<platform::StoredRegistryValue> system_values = ReadValues(system);
  if (system) RegCloseKey(system);
  std::vector<platform::StoredRegistryValue> user_values = UserEnvironmentValues(account);

  ValueMap user_by_name;
  for (const auto& value : user_values) user_by_name.emplace(value.name, value);
  ValueMap system_names;
  BOOL ok = TRUE;
  for (const auto& value : system_values) {
    system_names.emplace(value.name, value);
    std::string text = TextOf(value);
    bool expand = value.type == REG_EXPAND_SZ;
    auto in_user = user_by_name.find(value.name);
    if (in_user != user_by_name.end()) {
      text += ';';
      text += TextOf(in_user->second);
      expand = expand || in_user->second.type == REG_EXPAND_SZ;
    }
    if (expand) text = ExpandAgainstBlock(text, *block);
    ok = block->Set(value.name.c_str(), text.c_str()) && ok;
  }
  for (const auto& value : user_values) {
    if (system_names.count(value.name)) continue;
    std::string text = TextOf(value);
    if (value.type == REG_EXPAND_SZ) text = ExpandAgainstBlock(text, *block);
    ok = block->Set(value.name.c_str(), text.c_str()) && ok;
  }
  return ok;
}

namespace test_only {

unsigned HiveEnvironmentReads() { return g_hive_reads.load(); }

}  // namespace test_only

}  // namespace exec
