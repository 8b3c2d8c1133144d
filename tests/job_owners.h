// Making a test account the local account that jobs run as (job_owner_setup.h), asserted: every
// owner of any host mapped to it, its password set and kept by the service, and a home directory.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "job_owner_setup.h"
#include "service_instance.h"

namespace e2e {

inline constexpr const char* kAnyOwnerKey = job_owner::kAnyOwnerKey;

// Every owner of any host maps to `account` (the mapping's lowest precedence).
inline void MapEveryOwnerTo(const std::string& account) {
  std::string why;
  ASSERT_TRUE(job_owner::MapEveryOwnerTo(account, &why)) << why;
}

// Gives `account` the password `password`, stores it for the service, and makes its home
// directory. Undo the home with RemoveHome.
inline void LetAccountRunJobs(const std::string& account, const std::string& password) {
  std::string why;
  ASSERT_TRUE(job_owner::LetAccountRunJobs(account, password, &why)) << why;
}

inline void RemoveHome(const std::string& account) { job_owner::RemoveHome(account); }

}  // namespace e2e
