// The module table: catalogs and shared objects opened by LoadLibraryA, reference counted per
// file, and the look-ups every resource call starts with. A catalog's handle is the address of
// its Catalog object; a shared object's handle is its dlopen handle; the executable is the handle
// of dlopen(null).
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/error.h"
#include "platform/instance.h"
#include "platform/resource.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "resource/catalog.h"
#include "resource/module_table.h"

namespace platform {
namespace {

// Turns Win32 library names into loaded modules and answers queries about their handles. A load
// maps the name to POSIX form, tries candidate files in order and hands the first existing one to
// OpenFile, which either adds a reference to a known entry or opens the file and enters it in both
// maps. An entry holds one dlopen reference however many loads it counts, and the last FreeLibrary
// gives it back. Neither dlopen nor dlclose runs under the table's mutex, because constructors and
// destructors may call back in here.
struct Module {
  std::string path;  // canonical
  int references = 0;
  std::shared_ptr<Catalog> catalog;
  void* shared_object = nullptr;
};

// Both maps change together under the lock: by_path holds exactly the canonical paths of the
// by_handle entries, so a path found there can be looked up by its handle without a further check.
struct ModuleTable {
  std::mutex lock;
  std::map<HMODULE, Module> by_handle;
  std::map<std::string, HMODULE> by_path;
};

// Allocated once and never destroyed, so code that runs during process exit can still use the
// table.
ModuleTable& Table() {
  static ModuleTable* table = new ModuleTable;
  return *table;
}

// Never entered in the table, so callers compare against this handle before they search, and
// FreeLibrary rejects it as unknown.
HMODULE MainModule() {
  static void* main = dlopen(nullptr, RTLD_NOW);
  return static_cast<HMODULE>(main);
}

std::string LowerCase(std::string text) {
  // std::tolower is undefined for negative values, which a plain char above 0x7F can have; hence
  // the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The system module "kernel32": the platform's own calls that programs look up by name. It is
// always loaded; its handle is the address of its table, and loading or freeing it counts nothing.
struct SystemExport {
  const char* name;
  FARPROC function;
};
const SystemExport kKernel32Exports[] = {
    {"GetProcessAffinityMask",
     reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&::GetProcessAffinityMask))},
    {"SetThreadAffinityMask",
     reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&::SetThreadAffinityMask))},
};

HMODULE Kernel32() {
  return reinterpret_cast<HMODULE>(const_cast<SystemExport*>(kKernel32Exports));
}

// Whether `name` ("kernel32", "KERNEL32.DLL", any case, no folder) names the system module.
bool IsKernel32Name(const std::string& name) {
  std::string lower = LowerCase(name);
  // "KERNEL32.DLL" has 12 characters and shrinks to the 8 of "kernel32"; a bare ".dll" is left
  // alone.
  if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".dll") == 0)
    lower.resize(lower.size() - 4);
  return lower == "kernel32";
}

// Only the text is folded to lower case, so `tail` must be passed in lower case.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && LowerCase(text.substr(text.size() - tail.size())) == tail;
}

// stat follows symbolic links, so a link to a regular file passes while a directory does not.
bool IsFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ExecutablePath() {
  char path[PATH_MAX + 1];
  // readlink adds no NUL, so the string is built from the returned length.
  ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
  if (length <= 0) return "";
  return std::string(path, static_cast<size_t>(length));
}

// "/opt/app/run" gives "/opt/app", "/run" gives "/", and a name without a slash, or an empty one,
// gives ".".
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// A Win32 path as a POSIX path: backslashes become slashes, "X:" maps through the drive map.
std::string PosixPath(const std::string& name) {
  std::string path = name;
  for (char& c : path)
    if (c == '\\') c = '/';
  // With X mapped to "/srv/x", "x:\data\a.dll" becomes "/srv/x/data/a.dll"; an unmapped drive
  // falls back to "/", giving "/data/a.dll". Leading slashes of the rest are dropped so that the
  // join has just one.
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    std::map<char, std::string> drives = DriveMap();
    auto it = drives.find(static_cast<char>(std::toupper(static_cast<unsigned char>(path[0]))));
    std::string root = it == drives.end() ? "/" : it->second;
    std::string rest = path.substr(2);
    while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    path = root + (root.empty() || root.back() == '/' ? "" : "/") + rest;
  }
  return path;
}

// One spelling per file keeps a file reached through links or ".." from getting two table entries.
// When realpath fails, the path is used as given.
std::string Canonical(const std::string& path) {
  char resolved[PATH_MAX + 1];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// The files a name may stand for in one directory, in the order they are tried.
std::vector<std::string> Candidates(const std::string& directory, const std::string& name) {
  std::string prefix = directory.empty() ? "" : directory + "/";
  std::string base = name;
  size_t slash = base.rfind('/');
  std::string folder = slash == std::string::npos ? "" : base.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? base : base.substr(slash + 1);
  // A name that already says which kind of file it is stands only for itself, versioned objects
  // such as "libx.so.2" included.
  if (EndsWith(file, ".cat") || EndsWith(file, ".so") || file.find(".so.") != std::string::npos)
    return {prefix + folder + file};
  std::string stem = EndsWith(file, ".dll") ? file.substr(0, file.size() - 4) : file;
  if (file.find('.') != std::string::npos && !EndsWith(file, ".dll"))
    return {prefix + folder + file};
  // "Tools.dll" and "Tools" both give "Tools.cat", "libTools.so", "Tools.so", so a catalog wins
  // over a shared object in the same directory.
  return {prefix + folder + stem + ".cat", prefix + folder + "lib" + stem + ".so",
          prefix + folder + stem + ".so"};
}

std::string ReadFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  *ok = static_cast<bool>(in) || in.eof();
  return text.str();
}

// Opens one existing file as a module; null with the last error set.
HMODULE OpenFile(const std::string& file) {
  std::string path = Canonical(file);
  ModuleTable& table = Table();
  {
    std::lock_guard<std::mutex> guard(table.lock);
    auto known = table.by_path.find(path);
    if (known != table.by_path.end()) {
      // A known file is not opened again: only the count rises, and the entry keeps its single
      // dlopen reference.
      ++table.by_handle[known->second].references;
      return known->second;
    }
  }
  // Loading runs without the table's lock: a shared object's constructors may load modules too.
  Module module;
  module.path = path;
  module.references = 1;
  HMODULE handle = nullptr;
  if (EndsWith(path, ".cat")) {
    bool ok = false;
    std::string text = ReadFile(path, &ok);
    if (!ok) return FailWith(ERROR_ACCESS_DENIED, nullptr);
    std::string problem;
    module.catalog = ParseCatalog(text, path, &problem);
    if (!module.catalog) return FailWith(ERROR_BAD_EXE_FORMAT, nullptr);
    // The address stays valid when the Module is moved into the table, since moving a shared_ptr
    // does not move the object it points to.
    handle = reinterpret_cast<HMODULE>(module.catalog.get());
  } else {
    module.shared_object = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module.shared_object) return FailWith(ERROR_BAD_EXE_FORMAT, nullptr);
    handle = static_cast<HMODULE>(module.shared_object);
  }
  void* duplicate = nullptr;
  HMODULE result = handle;
  {
    std::lock_guard<std::mutex> guard(table.lock);
    // Another thread may have loaded the same file meanwhile, or (dlopen counting its own
    // references) the same object under another path: then that entry gains the reference.
    auto known = table.by_path.find(path);
    // The path is tried first. The handle catches a shared object already listed under another
    // path, because dlopen returns the same handle for an object that is already loaded.
    auto same = known != table.by_path.end() ? table.by_handle.find(known->second)
                                             : table.by_handle.find(handle);
    if (same != table.by_handle.end()) {
      // The entry has its own dlopen reference, so the one just taken is surplus. For a catalog
      // this is null, and the second copy goes away with `module`.
      duplicate = module.shared_object;
      ++same->second.references;
      result = same->first;
    } else {
      table.by_path[path] = handle;
      table.by_handle[handle] = std::move(module);
    }
  }
  // Closed only after the guard is gone, since dlclose may run destructors that need the table.
  if (duplicate) dlclose(duplicate);
  return result;
}

}  // namespace

// Returns a shared reference, so the catalog outlives a concurrent FreeLibrary for as long as the
// caller keeps it. The reason for a null goes to *error, not to the last error; callers pass it
// on.
std::shared_ptr<Catalog> CatalogOf(HMODULE module, DWORD* error) {
  if (!module || module == MainModule()) {
    *error = ERROR_RESOURCE_DATA_NOT_FOUND;
    return nullptr;
  }
  ModuleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.by_handle.find(module);
  if (it == table.by_handle.end()) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (!it->second.catalog) {
    *error = ERROR_RESOURCE_DATA_NOT_FOUND;
    return nullptr;
  }
  *error = 0;
  return it->second.catalog;
}

// Parses without touching the table: the catalog is dropped at once and no handle results. IsFile
// also turns away a path that is not a regular file.
bool CheckCatalogFile(const std::string& path, std::string* problem) {
  bool ok = false;
  std::string text = ReadFile(path, &ok);
  if (!ok || !IsFile(path)) {
    *problem = "cannot read " + path;
    return false;
  }
  return ParseCatalog(text, path, problem) != nullptr;
}

}  // namespace platform

using platform::Fail;
using platform::FailWith;

HMODULE LoadLibraryExA(LPCSTR name, HANDLE reserved, DWORD flags) {
  if (!name || !*name) return FailWith(ERROR_INVALID_PARAMETER, nullptr);
  if (platform::IsKernel32Name(name)) return platform::Kernel32();
  std::string path = platform::PosixPath(name);
  std::vector<std::string> directories;
  if (path.find('/') != std::string::npos) {
    // A name with a folder is tried only where it points; the empty directory adds no prefix, so a
    // relative path starts at the current directory.
    directories.push_back("");
  } else {
    directories.push_back(platform::DirectoryOf(platform::ExecutablePath()));
    directories.push_back(platform::InstancePath("windows/system32"));
  }
  for (const std::string& directory : directories) {
    for (const std::string& candidate : platform::Candidates(directory, path)) {
      // The first existing candidate decides: if it fails to open, its error is returned and later
      // candidates are not tried.
      if (platform::IsFile(candidate)) return platform::OpenFile(candidate);
    }
  }
  // A bare shared-object name may still be found by dlopen's own search (LD_LIBRARY_PATH, ...).
  if (path.find('/') == std::string::npos) {
    for (const std::string& candidate : platform::Candidates("", path)) {
      if (platform::EndsWith(candidate, ".cat")) continue;
      // The probe only finds out where the object lies. The table needs a real path, so the link
      // map's name is read and OpenFile opens that file itself.
      void* probe = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!probe) continue;
      struct link_map* map = nullptr;
      std::string found =
          dlinfo(probe, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name ? map->l_name : "";
      HMODULE handle = found.find('/') != std::string::npos ? platform::OpenFile(found) : nullptr;
      // Closing comes after OpenFile, so the object stays loaded throughout instead of being
      // unloaded and initialised again.
      dlclose(probe);  // OpenFile holds its own reference
      if (handle) return handle;
    }
  }
  return FailWith(ERROR_MOD_NOT_FOUND, nullptr);
}

HMODULE LoadLibraryA(LPCSTR name) { return LoadLibraryExA(name, nullptr, 0); }

BOOL FreeLibrary(HMODULE module) {
  if (module && module == platform::Kernel32()) return TRUE;
  platform::ModuleTable& table = platform::Table();
  void* to_close = nullptr;
  {
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.by_handle.find(module);
    if (it == table.by_handle.end()) return Fail(ERROR_INVALID_HANDLE);
    if (--it->second.references > 0) return TRUE;
    // Copied out before the erase destroys the entry. The path must likewise leave by_path first,
    // as it is read through the same iterator.
    to_close = it->second.shared_object;
    table.by_path.erase(it->second.path);
    table.by_handle.erase(it);
  }
  // If another thread reloads the object between the erase and this call, its dlopen reference
  // keeps the object alive.
  if (to_close) dlclose(to_close);
  return TRUE;
}

// Adds no reference, so the handle lasts only as long as someone else's load. Folders are ignored
// on both sides: "C:\bin\Tools.dll" is reduced to "tools" and matches a loaded "libtools.so" or
// "tools.cat".
HMODULE GetModuleHandleA(LPCSTR name) {
  if (!name) return platform::MainModule();
  if (platform::IsKernel32Name(name)) return platform::Kernel32();
  std::string wanted = platform::LowerCase(platform::PosixPath(name));
  size_t slash = wanted.rfind('/');
  if (slash != std::string::npos) wanted = wanted.substr(slash + 1);
  if (platform::EndsWith(wanted, ".dll")) wanted.resize(wanted.size() - 4);
  platform::ModuleTable& table = platform::Table();
  std::lock_guard<std::mutex> guard(table.lock);
  for (const auto& [handle, module] : table.by_handle) {
    std::string file = platform::LowerCase(module.path.substr(module.path.rfind('/') + 1));
    for (const char* suffix : {".cat", ".so"}) {
      if (platform::EndsWith(file, suffix)) file.resize(file.size() - std::strlen(suffix));
    }
    // The "lib" prefix is optional in the match, mirroring the names Candidates builds.
    if (file.rfind("lib", 0) == 0 && file.substr(3) == wanted) return handle;
    if (file == wanted) return handle;
  }
  return FailWith(ERROR_MOD_NOT_FOUND, nullptr);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  std::string path;
  if (!module || module == platform::MainModule()) {
    path = platform::ExecutablePath();
  } else {
    platform::ModuleTable& table = platform::Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.by_handle.find(module);
    if (it == table.by_handle.end()) return FailWith(ERROR_MOD_NOT_FOUND, 0);
    path = it->second.path;
  }
  if (!buffer || size == 0) return FailWith(ERROR_INSUFFICIENT_BUFFER, 0);
  // One byte is kept for the NUL: a 6-character path with size 6 copies 5, with size 7 all 6.
  DWORD copied =
      static_cast<DWORD>(path.size()) < size ? static_cast<DWORD>(path.size()) : size - 1;
  std::memcpy(buffer, path.data(), copied);
  buffer[copied] = '\0';
  if (copied < path.size()) SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return copied;
}

// Names only: ordinals are refused. Null stands for the executable, and a catalog, having no
// shared object, ends in ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  if (!name || IS_INTRESOURCE(name)) return FailWith(ERROR_PROC_NOT_FOUND, nullptr);
  if (module && module == platform::Kernel32()) {
    for (const platform::SystemExport& entry : platform::kKernel32Exports)
      if (std::strcmp(entry.name, name) == 0) return entry.function;
    return FailWith(ERROR_PROC_NOT_FOUND, nullptr);
  }
  void* object = nullptr;
  if (!module || module == platform::MainModule()) {
    object = platform::MainModule();
  } else {
    platform::ModuleTable& table = platform::Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.by_handle.find(module);
    if (it == table.by_handle.end()) return FailWith(ERROR_INVALID_HANDLE, nullptr);
    object = it->second.shared_object;
  }
  if (!object) return FailWith(ERROR_PROC_NOT_FOUND, nullptr);
  void* symbol = dlsym(object, name);
  if (!symbol) return FailWith(ERROR_PROC_NOT_FOUND, nullptr);
  return reinterpret_cast<FARPROC>(symbol);
}
