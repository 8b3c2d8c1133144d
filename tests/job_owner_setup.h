// Making a local account the account that jobs run as, without the test framework (the road tests
// assert on it through job_owners.h; the job road benchmark calls it as it is): every owner of any
// host mapped to the account, its password set and kept by the service (which logs the owner on
// with it), and a home directory (jobs start there; the test accounts are made without one).
// Needs the superuser and an instance root in force.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "mapping/mapping_admin.h"
#include "platform/account.h"
#include "platform/registry.h"
#include "platform/security.h"

namespace job_owner {

inline constexpr char kAnyOwnerKey[] = "Software\\Corvath\\Batch Service\\Mapping\\From\\*\\*";

// Runs `command` through the shell; true when it exits with 0.
inline bool Succeeds(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Every owner of any host maps to `account` (the mapping's lowest precedence). False with *why
// set when the account is unknown or the mapping cannot be written.
inline bool MapEveryOwnerTo(const std::string& account, std::string* why) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  char domain[256];
  DWORD sid_size = sizeof sid, domain_size = sizeof domain;
  SID_NAME_USE use;
  if (!LookupAccountNameA(nullptr, account.c_str(), sid, &sid_size, domain, &domain_size, &use)) {
    *why = "no account " + account;
    return false;
  }
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kAnyOwnerKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    *why = "the mapping key cannot be made";
    return false;
  }
  bool written =
      RegSetValueExA(key, "Account", 0, REG_BINARY, sid, GetLengthSid(sid)) == ERROR_SUCCESS;
  RegCloseKey(key);
  if (!written) *why = "the mapping cannot be written";
  return written;
}

// Gives `account` the password `password`, stores it for the service, and makes its home
// directory (undone by RemoveHome). False with *why set at the first step that fails.
inline bool LetAccountRunJobs(const std::string& account, const std::string& password,
                              std::string* why) {
  if (!Succeeds("echo '" + account + ":" + password + "' | chpasswd")) {
    *why = "chpasswd failed";
    return false;
  }
  if (!Succeeds("install -d -m 0755 -o " + account + " /home/" + account)) {
    *why = "the home directory cannot be made";
    return false;
  }
  mapping::CredentialBlock block{};
  if (!mapping::MakePasswordBlock(password, &block) ||
      !mapping::SetAccountPassword(nullptr, "", account.c_str(), block.data())) {
    *why = "the password cannot be stored";
    return false;
  }
  return true;
}

inline void RemoveHome(const std::string& account) {
  if (!account.empty()) Succeeds("rm -rf /home/" + account);
}

}  // namespace job_owner
