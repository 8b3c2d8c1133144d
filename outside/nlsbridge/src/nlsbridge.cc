// AttachLocaleResDLL: the user's locale, its fallbacks and the resource folder, on top of the
// platform's LoadLibraryA.
#include "nlsbridge/nlsbridge.h"

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/instance.h"
#include "platform/nls.h"
#include "platform/resource.h"

namespace nlsbridge {
namespace {

// The length returned counts the closing null, so the loop stops one short: "de-DE" gives 6 and
// five characters are copied. A failure returns 0 and leads to "en".
std::string UserLocaleName() {
  WCHAR name[LOCALE_NAME_MAX_LENGTH] = {};
  int length = GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH);
  std::string out;
  for (int i = 0; i + 1 < length; ++i) out.push_back(static_cast<char>(name[i] & 0x7F));
  return out.empty() ? "en" : out;
}

// Keeps the order of preference and drops repeats, so no catalog is tried twice. With both flags
// "de-DE" gives de-DE, de, en, while "en-US" gives en-US, en.
std::vector<std::string> Chain(int flags) {
  std::vector<std::string> chain;
  auto add = [&](const std::string& name) {
    for (const std::string& known : chain)
      if (known == name) return;
    chain.push_back(name);
  };
  std::string full = UserLocaleName();
  add(full);
  // A name without a hyphen makes find return npos; substr then yields the whole name, which add
  // drops.
  if (flags & NLSBRIDGE_TRY_LANGUAGE) add(full.substr(0, full.find('-')));
  if (flags & NLSBRIDGE_TRY_DEFAULT) add("en");
  return chain;
}

}  // namespace

std::string ResourceFolder() {
  std::string configured = platform::Setting("resources");
  if (!configured.empty()) return configured;
  std::string in_instance = platform::InstancePath("resources");
  // With an error_code, is_directory reports a failure as false instead of throwing.
  std::error_code ignored;
  if (std::filesystem::is_directory(in_instance, ignored)) return in_instance;
  char executable[4096] = {};
  DWORD length = GetModuleFileNameA(nullptr, executable, sizeof executable);
  std::string path(executable, length);
  // A path without a slash makes rfind return npos, and npos + 1 is 0, which leaves the relative
  // "resources".
  std::string beside = path.substr(0, path.rfind('/') + 1) + "resources";
  // An installed program (PREFIX/bin) finds the installed catalogs in PREFIX/share/qarden.
  std::string installed = path.substr(0, path.rfind('/') + 1) + "../share/qarden/resources";
  if (!std::filesystem::is_directory(beside, ignored) &&
      std::filesystem::is_directory(installed, ignored))
    return std::filesystem::path(installed).lexically_normal().string();
  // Also the answer when neither folder exists.
  return beside;
}

std::string LocaleChain(int flags) {
  std::string text;
  for (const std::string& name : Chain(flags)) text += (text.empty() ? "" : " ") + name;
  return text;
}

}  // namespace nlsbridge

HMODULE AttachLocaleResDLL(const char* program, const char* module, int flags, int language,
                           int reserved) {
  if (!module || !*module || language != 0 || reserved != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string folder = nlsbridge::ResourceFolder();
  // Changes until a load fails with some other error, which is then kept.
  DWORD error = ERROR_MOD_NOT_FOUND;
  for (const std::string& locale : nlsbridge::Chain(flags)) {
    std::string path = folder + "/" + locale + "/" + module;
    if (HMODULE handle = LoadLibraryA(path.c_str())) return handle;
    // A catalog that exists and does not load says more than the ones that are absent.
    if (error == ERROR_MOD_NOT_FOUND) error = GetLastError();
  }
  // Set last, because later load attempts overwrite the thread's error.
  SetLastError(error);
  return nullptr;
}
