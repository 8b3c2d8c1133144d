// Loading the credential key from its file.
#include "mapping/credential_key.h"

#include <string>

#include "platform/error.h"
#include "platform/instance.h"

namespace mapping {
namespace {

// Locates and reads the credential key; both functions use the same setting and default file name,
// so these two constants must serve both.
inline constexpr const char kKeySetting[] = "credentialkey";
inline constexpr const char kDefaultKeyFile[] = "credential.key";

}  // namespace

std::string CredentialKeyPath() {
  std::string path = platform::Setting(kKeySetting, kDefaultKeyFile);
  // An empty setting falls back to the default, which also makes path[0] below a real character.
  if (path.empty()) path = kDefaultKeyFile;
  return path[0] == '/' ? path : platform::InstancePath(path);
}

BOOL LoadCredentialKey(CredentialKey* key) {
  if (!key) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return platform::ReadSecretSetting(kKeySetting, kDefaultKeyFile, key->data(), key->size());
}

}  // namespace mapping
