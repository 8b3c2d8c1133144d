// The host table: parsing <root>/hosts, the trust check of its file, and the cache that is read
// again whenever the file changes. Lines are "NAME instance ROOT", "NAME tcp ADDRESS[:PORT]
// [service=UID]" or "option = value"; '#' begins a comment.
#include "file/host_table.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/syscall_table.h"
#include "platform/instance.h"
#include "security/token_internal.h"

namespace sys = platform::sys;

namespace platform {
namespace {

// Holds one table at a time: `path` and the four status fields identify the file contents that
// `entries` and `options` were parsed from. `lock` guards all of it. A `size` of -1 matches no
// real file and so forces a read.
struct HostCache {
  std::mutex lock;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  struct timespec mtime {};
  std::vector<HostEntry> entries;
  std::map<std::string, std::string> options;
};

// Allocated once and never deleted, so it stays usable for code that runs while static objects are
// being destroyed.
HostCache& Cache() {
  static HostCache* cache = new HostCache;
  return *cache;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The dotted IPv4 address of `host` (a dotted address or a name the resolver knows).
bool ResolveIpv4(const std::string& host, std::string* dotted) {
  in_addr literal{};
  // A dotted address is kept as written and needs no resolver.
  if (inet_pton(AF_INET, host.c_str(), &literal) == 1) {
    *dotted = host;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (sys::Getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  char text[INET_ADDRSTRLEN] = {};
  // Only the first address found is used. It is copied out as text before the list is freed.
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  bool ok = inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr;
  freeaddrinfo(found);
  if (ok) *dotted = text;
  return ok;
}

// Without a colon the entry keeps its default port. The name is resolved here, while the table is
// read, so the address stays as it is until the table is read again.
bool ParseTcpAddress(const std::string& text, HostEntry* entry) {
  std::string host = text;
  size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    char* end = nullptr;
    unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
    // "node:" yields port 0 and "node:80x" leaves text behind the number; both are refused, as is
    // 70000.
    if (*end || port == 0 || port > 65535) return false;
    entry->port = static_cast<uint16_t>(port);
  }
  return !host.empty() && ResolveIpv4(host, &entry->address);
}

// A line that does not parse is dropped by itself and the rest still count. Repeated host names
// are all kept, in order, while a repeated option keeps its last value.
void Parse(std::istream& in, std::vector<HostEntry>* entries,
           std::map<std::string, std::string>* options) {
  std::string line;
  while (std::getline(in, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    size_t eq = line.find('=');
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    if (eq != std::string::npos &&
        line.find_first_not_of(" \t", line.find(first) + first.size()) == eq) {
      std::string value = line.substr(eq + 1);
      // The '\r' is trimmed too, so a table with CRLF line ends gives clean values. A blank value
      // is stored as an empty string.
      size_t begin = value.find_first_not_of(" \t\r");
      size_t end = value.find_last_not_of(" \t\r");
      (*options)[Lower(first)] =
          begin == std::string::npos ? "" : value.substr(begin, end - begin + 1);
      continue;
    }
    HostEntry entry;
    entry.name = first;
    std::string kind, where;
    if (!(words >> kind >> where)) continue;
    if (strcasecmp(kind.c_str(), "instance") == 0) {
      entry.kind = HostKind::kInstance;
      entry.root = where;
      if (where.empty() || where[0] != '/') continue;
    } else if (strcasecmp(kind.c_str(), "tcp") == 0) {
      entry.kind = HostKind::kTcp;
      if (!ParseTcpAddress(where, &entry)) continue;
    } else {
      continue;
    }
    std::string option;
    bool valid = true;
    while (words >> option) {
      if (strncasecmp(option.c_str(), "service=", 8) == 0) {
        char* end = nullptr;
        unsigned long uid = std::strtoul(option.c_str() + 8, &end, 10);
        // A bare "service=" would parse as 0, which is root's uid, so the length test refuses it.
        // One bad or unknown option discards the whole entry.
        if (*end || option.size() == 8) valid = false;
        entry.service_uid = static_cast<uint32_t>(uid);
      } else {
        valid = false;
      }
    }
    if (valid) entries->push_back(entry);
  }
}

// Reads the table again when its file changed; call with the cache lock held.
void RefreshLocked(HostCache& cache, const std::string& root) {
  // Declared ahead of the first file access and alive until return, so that both the status check
  // and the read happen within its scope.
  ProcessFileCredentials own_files;
  const std::string path = root + "/" + kHostTableFile;
  struct stat st {};
  bool trusted = sys::Stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                 (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & 022) == 0;
  if (!trusted) {
    cache.path = path;
    // A chmod leaves size and modification time alone. Without this reset, a table that became
    // trusted again would match the old stamp and the emptied cache would be taken as current.
    cache.size = -1;
    cache.entries.clear();
    cache.options.clear();
    return;
  }
  // With a single slot, asking for two roots in turn parses the table each time.
  if (cache.path == path && cache.device == st.st_dev && cache.inode == st.st_ino &&
      cache.size == st.st_size && cache.mtime.tv_sec == st.st_mtim.tv_sec &&
      cache.mtime.tv_nsec == st.st_mtim.tv_nsec)
    return;
  std::ifstream in(path);
  cache.entries.clear();
  cache.options.clear();
  Parse(in, &cache.entries, &cache.options);
  // The stamp comes from the status taken before the read, so a change made after that status
  // shows up as a difference on the next call.
  cache.path = path;
  cache.device = st.st_dev;
  cache.inode = st.st_ino;
  cache.size = st.st_size;
  cache.mtime = st.st_mtim;
}

}  // namespace

// Returns a copy made under the lock, which lets the callers below walk the entries without
// holding it.
std::vector<HostEntry> HostEntries(const std::string& root) {
  HostCache& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  RefreshLocked(cache, root);
  return cache.entries;
}

// The first of several entries with the same name wins. `entry` is left untouched when nothing
// matches.
bool FindHost(const std::string& root, const std::string& name, HostEntry* entry) {
  for (const HostEntry& candidate : HostEntries(root)) {
    if (strcasecmp(candidate.name.c_str(), name.c_str()) == 0) {
      *entry = candidate;
      return true;
    }
  }
  return false;
}

bool FindHostByAddress(const std::string& root, const std::string& ipv4, HostEntry* entry) {
  for (const HostEntry& candidate : HostEntries(root)) {
    if (candidate.kind == HostKind::kTcp && candidate.address == ipv4) {
      *entry = candidate;
      return true;
    }
  }
  return false;
}

std::string MungeSocketPath(const std::string& root) {
  HostCache& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  RefreshLocked(cache, root);
  auto it = cache.options.find("munge-socket");
  // An option given with an empty value counts as not given. Parse lowers option names, so the key
  // looked up has to be in lower case.
  return it == cache.options.end() || it->second.empty() ? kDefaultMungeSocket : it->second;
}

}  // namespace platform
