// Test helper: a temporary instance with a credential key, the mapping keys, and helpers to write
// mappings and read the stored values directly.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mapping/credential_list.h"
#include "mapping/user_mapping.h"
#include "platform/account.h"
#include "platform/registry.h"
#include "testing/test_instance.h"

namespace mapping_test {

// Gives the mapping tests a temporary instance with a credential key file and open To and From
// registry keys. SetUp writes the key file and creates both keys; tests then plant From entries
// with WriteMapping and read or replace To values with Value and SetValue, bypassing the mapping
// code they check. WriteKeyFile fills the key from a seed, so the same seed gives the same key.
inline void WriteKeyFile(const std::string& path, uint8_t seed, mode_t mode = 0600) {
  // The umask can narrow this mode, and open ignores it for a file that exists, so fchmod sets it
  // again once the bytes are written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0);
  uint8_t key[mapping::kCredentialKeySize];
  for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(seed + i * 7);
  ASSERT_EQ(::write(fd, key, sizeof key), static_cast<ssize_t>(sizeof key));
  ::fchmod(fd, mode);
  ::close(fd);
}

class MappingInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteKeyFile(instance_.root() + "/credential.key", 11);
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, mapping::kToKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &to_, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, mapping::kFromKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &from_, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // TearDown also runs when a derived SetUp skips the test before the keys are made; the handles
    // are then still null.
    if (to_) RegCloseKey(to_);
    if (from_) RegCloseKey(from_);
  }

  // Writes the Account value of (host, user) directly.
  void WriteMapping(const std::string& host, const std::string& user, PSID sid) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(from_, (host + "\\" + user).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, mapping::kAccountValue, 0, REG_BINARY,
                             static_cast<const BYTE*>(sid), GetLengthSid(sid)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  std::vector<uint8_t> Value(const char* name) {
    DWORD size = 0, type = 0;
    // The first query asks only for the size and the second fetches the bytes. A missing value
    // comes back as an empty vector.
    if (RegQueryValueExA(to_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
    std::vector<uint8_t> data(size);
    RegQueryValueExA(to_, name, nullptr, &type, data.data(), &size);
    return data;
  }
  void SetValue(const char* name, const std::vector<uint8_t>& data) {
    ASSERT_EQ(
        RegSetValueExA(to_, name, 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size())),
        ERROR_SUCCESS);
  }

  platform_test::TemporaryInstance instance_;
  HKEY to_ = nullptr;
  HKEY from_ = nullptr;
};

// The SID S-1-22-1-<uid> of a local user that need not exist (the list operations never look it
// up).
inline std::vector<uint8_t> UnixUserSid(uint32_t uid) {
  // Two subauthorities make a SID of 8 + 2 * 4 = 16 bytes. InitializeSid leaves them unset, so
  // both are filled in afterwards.
  std::vector<uint8_t> sid(GetSidLengthRequired(2));
  SID_IDENTIFIER_AUTHORITY unix_authority = {{0, 0, 0, 0, 0, 22}};
  InitializeSid(sid.data(), &unix_authority, 2);
  *GetSidSubAuthority(sid.data(), 0) = 1;
  *GetSidSubAuthority(sid.data(), 1) = uid;
  return sid;
}

}  // namespace mapping_test
