// The process environment as Win32 sees it: a table of its own, read once from the C library's
// environment, with names matched without regard to case. Keeping it apart from environ means
// SetEnvironmentVariableA is safe while other threads read variables.
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/error.h"
#include "platform/memory.h"
#include "platform/system.h"

// Serves reads, changes, expansion and block copies of variables from one lazily filled map. The
// first call to reach Env() copies environ; later changes go to the map alone and never back to
// environ. Each function holds the table's mutex while it touches the map, and hands results out
// as copies, so no caller keeps a pointer into it.
extern char** environ;

namespace {

struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

struct Environment {
  std::mutex lock;
  std::map<std::string, std::string, NoCase> values;
};

// The static initializer runs once even if threads race to it, and the table is never deleted, so
// it outlives static destructors. Entries without '=' or starting with it are skipped. When names
// differ only in case, emplace keeps the first.
Environment& Env() {
  static Environment* env = [] {
    auto* made = new Environment;
    for (char** entry = environ; entry && *entry; ++entry) {
      const char* eq = std::strchr(*entry, '=');
      if (!eq || eq == *entry) continue;
      made->values.emplace(std::string(const_cast<const char*>(*entry), eq), std::string(eq + 1));
    }
    return made;
  }();
  return *env;
}

}  // namespace

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Environment& env = Env();
  std::lock_guard<std::mutex> guard(env.lock);
  auto it = env.values.find(name);
  if (it == env.values.end()) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const std::string& value = it->second;
  // The two results differ by the NUL: for "abc", a size of 3 returns 4 and writes nothing, while
  // a size of 4 returns 3.
  if (!buffer || size < value.size() + 1) return static_cast<DWORD>(value.size() + 1);
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  return static_cast<DWORD>(value.size());
}

BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
  if (!name || !*name || std::strchr(name, '=')) return platform::Fail(ERROR_INVALID_PARAMETER);
  Environment& env = Env();
  std::lock_guard<std::mutex> guard(env.lock);
  if (!value) {
    env.values.erase(name);
    return TRUE;
  }
  // Assigning through the iterator keeps the name's first spelling: setting "path" when "Path"
  // exists changes only the value.
  auto it = env.values.find(name);
  if (it != env.values.end())
    it->second = value;
  else
    env.values.emplace(name, value);
  return TRUE;
}

DWORD ExpandEnvironmentStringsA(LPCSTR source, LPSTR destination, DWORD size) {
  if (!source) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string result;
  {
    Environment& env = Env();
    std::lock_guard<std::mutex> guard(env.lock);
    const char* p = source;
    while (*p) {
      const char* close = *p == '%' ? std::strchr(p + 1, '%') : nullptr;
      // An empty pair "%%" names nothing, so its first '%' is copied literally and the second is
      // tried as an opener.
      if (close && close > p + 1) {
        auto it = env.values.find(std::string(p + 1, close));
        if (it != env.values.end()) {
          result += it->second;
          p = close + 1;
          continue;
        }
        // An unknown name stays as written; its closing '%' may open the next name.
        result.append(p, close);
        // With only B set, "%A%B%" yields "%A" and then B's value.
        p = close;
        continue;
      }
      result += *p++;
    }
  }
  DWORD needed = static_cast<DWORD>(result.size() + 1);
  if (destination && size >= needed) std::memcpy(destination, result.c_str(), needed);
  return needed;
}

LPSTR GetEnvironmentStringsA() {
  Environment& env = Env();
  std::lock_guard<std::mutex> guard(env.lock);
  // One byte for the final NUL, plus '=' and a NUL per entry: A=1 and BC=23 need 1 + 4 + 6 = 11.
  size_t total = 1;
  for (const auto& [name, value] : env.values) total += name.size() + value.size() + 2;
  char* block = static_cast<char*>(LocalAlloc(LMEM_FIXED, total));
  if (!block) return nullptr;
  char* out = block;
  for (const auto& [name, value] : env.values) {
    std::memcpy(out, name.data(), name.size());
    out += name.size();
    *out++ = '=';
    std::memcpy(out, value.data(), value.size());
    out += value.size();
    *out++ = '\0';
  }
  *out = '\0';
  return block;
}

BOOL FreeEnvironmentStringsA(LPSTR block) { return LocalFree(block) == nullptr; }
