// The installation's credential key: 96 random bytes in a file that only its owner may read,
// named by the platform setting "credentialkey" (default <root>/credential.key; a relative name is
// taken under the instance root). scripts/new-instance makes it. The key is never shown or logged.
#pragma once

#include <string>

#include "mapping/credential_cipher.h"
#include "platform/types.h"

namespace mapping {

// The key file's path as the settings name it.
std::string CredentialKeyPath();

// Reads the key into *key. FALSE with the last error: the file's own error when it cannot be
// opened or read, ERROR_ACCESS_DENIED when its mode lets its group or others read or write it,
// ERROR_INVALID_DATA when it does not hold exactly 96 bytes.
BOOL LoadCredentialKey(CredentialKey* key);

}  // namespace mapping
