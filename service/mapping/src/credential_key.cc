// Loading the credential key from its file.
#include "mapping/credential_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/error.h"
#include "platform/instance.h"

namespace mapping {
namespace {

inline constexpr const char kKeySetting[] = "credentialkey";
inline constexpr const char kDefaultKeyFile[] = "credential.key";

}  // namespace

std::string CredentialKeyPath() {
  std::string path = platform::Setting(kKeySetting, kDefaultKeyFile);
  if (path.empty()) path = kDefaultKeyFile;
  return path[0] == '/' ? path : platform::InstancePath(path);
}

BOOL LoadCredentialKey(CredentialKey* key) {
  if (!key) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string path = CredentialKeyPath();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return platform::FailWithErrno(errno, platform::ErrnoContext::kPath);
  struct stat st {};
  DWORD error = ERROR_SUCCESS;
  if (::fstat(fd, &st) != 0) {
    error = platform::Win32FromErrno(errno);
  } else if ((st.st_mode & 077) != 0 || !S_ISREG(st.st_mode)) {
    error = ERROR_ACCESS_DENIED;  // a key others may read is no secret
  } else if (st.st_size != static_cast<off_t>(kCredentialKeySize)) {
    error = ERROR_INVALID_DATA;
  } else {
    size_t got = 0;
    while (got < kCredentialKeySize) {
      ssize_t n = ::read(fd, key->data() + got, kCredentialKeySize - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? platform::Win32FromErrno(errno) : ERROR_INVALID_DATA;
        break;
      }
      got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  if (error != ERROR_SUCCESS) {
    ClearSecret(key->data(), key->size());
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

}  // namespace mapping
