// Making a test account the local account that jobs run as: every owner of any host mapped to it,
// its password set and kept by the service (which logs the owner on with it), and a home
// directory (jobs start there; the test accounts are made without one).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "mapping/mapping_admin.h"
#include "platform/account.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "service_instance.h"

namespace e2e {

inline constexpr char kAnyOwnerKey[] = "Software\\Corvath\\Batch Service\\Mapping\\From\\*\\*";

// Every owner of any host maps to `account` (the mapping's lowest precedence).
inline void MapEveryOwnerTo(const std::string& account) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  char domain[256];
  DWORD sid_size = sizeof sid, domain_size = sizeof domain;
  SID_NAME_USE use;
  ASSERT_TRUE(
      LookupAccountNameA(nullptr, account.c_str(), sid, &sid_size, domain, &domain_size, &use));
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kAnyOwnerKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(key, "Account", 0, REG_BINARY, sid, GetLengthSid(sid)), ERROR_SUCCESS);
  RegCloseKey(key);
}

// Gives `account` the password `password`, stores it for the service, and makes its home
// directory. Undo the home with RemoveHome.
inline void LetAccountRunJobs(const std::string& account, const std::string& password) {
  ASSERT_EQ(RunCommand("echo '" + account + ":" + password + "' | chpasswd"), 0);
  ASSERT_EQ(RunCommand("install -d -m 0755 -o " + account + " /home/" + account), 0);
  mapping::CredentialBlock block{};
  ASSERT_TRUE(mapping::MakePasswordBlock(password, &block));
  ASSERT_TRUE(mapping::SetAccountPassword(nullptr, "", account.c_str(), block.data()));
}

inline void RemoveHome(const std::string& account) {
  if (!account.empty()) RunCommand("rm -rf /home/" + account);
}

}  // namespace e2e
