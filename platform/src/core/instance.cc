// The instance root and the settings file under it.
#include "platform/instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/syscall_table.h"
#include "platform/error.h"
#include "security/token_internal.h"

namespace platform {
namespace {

struct SettingsCache {
  std::mutex lock;
  std::string override_root;
  bool has_override = false;
  std::string path;  // file the cache was read from
  struct timespec mtime {};
  off_t size = -1;
  std::map<std::string, std::string> values;
};

SettingsCache& Cache() {
  static SettingsCache* cache = new SettingsCache;
  return *cache;
}

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

std::string LowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::map<std::string, std::string> ParseSettings(std::istream& in) {
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    std::string text = Trim(line);
    if (text.empty() || text[0] == '#') continue;
    size_t eq = text.find('=');
    if (eq == std::string::npos) continue;
    values[LowerCase(Trim(text.substr(0, eq)))] = Trim(text.substr(eq + 1));
  }
  return values;
}

// Re-reads the settings file when its identity changed; call with the cache lock held. The
// settings are the instance's, so they are read with the process's file credentials whatever the
// thread impersonates (an account that may not read the root would otherwise empty the cache of
// every thread).
void RefreshLocked(SettingsCache& cache, const std::string& path) {
  ProcessFileCredentials own_files;
  struct stat st {};
  if (sys::Stat(path.c_str(), &st) != 0) {
    cache.path = path;
    cache.size = -1;
    cache.values.clear();
    return;
  }
  if (cache.path == path && cache.size == st.st_size && cache.mtime.tv_sec == st.st_mtim.tv_sec &&
      cache.mtime.tv_nsec == st.st_mtim.tv_nsec)
    return;
  std::ifstream in(path);
  cache.values = ParseSettings(in);
  cache.path = path;
  cache.size = st.st_size;
  cache.mtime = st.st_mtim;
}

std::atomic<uint64_t> settings_generation{0};

// `path` made absolute against the current directory, without "." and ".." parts or a trailing '/'.
std::string AbsoluteRoot(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::error_code error;
  std::string absolute = std::filesystem::absolute(path, error).lexically_normal().string();
  if (error) return path;
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  return absolute;
}

// A relative QARDEN_ROOT names a folder of the directory the program started in. It is made
// absolute once, when the program starts, so that it still names that folder after a change of
// directory (a service runs in its system directory) and the processes this one starts inherit it.
[[maybe_unused]] const bool root_made_absolute = [] {
  const char* env = std::getenv(kInstanceRootVariable);
  if (!env || !*env || env[0] == '/') return false;
  return setenv(kInstanceRootVariable, AbsoluteRoot(env).c_str(), 1) == 0;
}();

}  // namespace

uint64_t SettingsGeneration() { return settings_generation.load(std::memory_order_acquire); }

std::string InstanceRoot() {
  SettingsCache& cache = Cache();
  {
    std::lock_guard<std::mutex> guard(cache.lock);
    if (cache.has_override) return cache.override_root;
  }
  const char* env = std::getenv(kInstanceRootVariable);
  return env && *env ? std::string(env) : std::string(kDefaultInstanceRoot);
}

void SetInstanceRoot(const std::string& given) {
  std::string path = AbsoluteRoot(given);
  SettingsCache& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  cache.has_override = !path.empty();
  cache.override_root = path;
  settings_generation.fetch_add(1, std::memory_order_acq_rel);
  // Children started by this process find the same instance.
  if (!path.empty()) setenv(kInstanceRootVariable, path.c_str(), 1);
}

std::string InstancePath(const std::string& relative) { return InstanceRoot() + "/" + relative; }

std::string Setting(const std::string& name, const std::string& fallback) {
  std::string path = InstancePath("platform.conf");
  SettingsCache& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  RefreshLocked(cache, path);
  auto it = cache.values.find(LowerCase(name));
  return it == cache.values.end() ? fallback : it->second;
}

bool WriteSetting(const std::string& name, const std::string& value) {
  std::string path = InstancePath("platform.conf");
  SettingsCache& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  std::ostringstream out;
  bool replaced = false;
  {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      std::string text = Trim(line);
      size_t eq = text.find('=');
      if (!text.empty() && text[0] != '#' && eq != std::string::npos &&
          LowerCase(Trim(text.substr(0, eq))) == LowerCase(name)) {
        if (!replaced) out << name << " = " << value << "\n";
        replaced = true;
        continue;
      }
      out << line << "\n";
    }
  }
  if (!replaced) out << name << " = " << value << "\n";
  std::string temp = path + ".new";
  {
    std::ofstream file(temp, std::ios::trunc);
    if (!file) {
      FailWithErrno(errno, ErrnoContext::kPath);
      return false;
    }
    file << out.str();
    if (!file.flush()) {
      FailWithErrno(errno);
      return false;
    }
  }
  // The file may hold what only its owner should read: a new one is owner-only, a rewritten one
  // keeps the mode it had.
  struct stat old_file {};
  mode_t mode = stat(path.c_str(), &old_file) == 0 ? (old_file.st_mode & 07777) : 0600;
  if (chmod(temp.c_str(), mode) != 0) {
    FailWithErrno(errno);
    return false;
  }
  if (sys::Rename(temp.c_str(), path.c_str()) != 0) {
    FailWithErrno(errno);
    return false;
  }
  cache.size = -1;  // force a re-read even within one timestamp tick
  settings_generation.fetch_add(1, std::memory_order_acq_rel);
  cache.path.clear();
  return true;
}

std::string ComputerNameSetting() {
  std::string name = Setting("computername");
  if (name.empty()) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || !host[0])
      std::snprintf(host, sizeof host, "LOCALHOST");
    name = host;
    size_t dot = name.find('.');
    if (dot != std::string::npos) name.resize(dot);
  }
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name.size() > 15) name.resize(15);
  return name;
}

std::string SystemVersionSetting() { return Setting("version", "3.51"); }
std::string AdministratorsGroupSetting() { return Setting("admingroup", "qardenadm"); }
std::string PamServiceSetting() { return Setting("pamservice", "qarden"); }
std::string DriveMapSetting() { return Setting("drives", ""); }

DWORD ProcessorTypeSetting() {
  std::string text = Setting("processortype", "586");
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str(), &end, 10);
  return (end && *end == '\0' && value > 0) ? static_cast<DWORD>(value) : 586;
}

std::map<char, std::string> DriveMap() {
  std::map<char, std::string> map;
  std::stringstream entries(DriveMapSetting());
  std::string entry;
  while (std::getline(entries, entry, ';')) {
    entry = Trim(entry);
    if (entry.size() < 3 || entry[1] != '=' || !std::isalpha(static_cast<unsigned char>(entry[0])))
      continue;
    map[static_cast<char>(std::toupper(static_cast<unsigned char>(entry[0])))] =
        Trim(entry.substr(2));
  }
  return map;
}

}  // namespace platform
