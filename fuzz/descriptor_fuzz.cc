// Fuzz target: arbitrary bytes as the self-relative descriptor a client sends. One that passes the
// checks the server makes before taking it goes through both DACL filters, the ACL helpers, the
// grown copy and the DACL listing, each on its own exact-size copy, so that a read past the
// descriptor's end is caught; what they hand back must be valid.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/instance.h"
#include "platform/memory.h"
#include "platform/security.h"
#include "security/access_control.h"
#include "security/sd_helpers.h"

namespace {

using fuzz::Check;

std::string g_root;

void RemoveRoot() {
  std::error_code ignored;
  std::filesystem::remove_all(g_root, ignored);
}

PACL DaclOf(PSECURITY_DESCRIPTOR sd) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  return GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted) && present ? acl : nullptr;
}

// A filter's result is a new LocalAlloc block, which must be valid, or the input with its DACL
// changed in place, which must leave a valid DACL (the other parts of a client's descriptor may
// share bytes with the DACL, so only the DACL is the filter's to keep).
void CheckFiltered(PSECURITY_DESCRIPTOR result, PSECURITY_DESCRIPTOR input) {
  if (!result) return;
  if (result != input) {
    Check(IsValidSecurityDescriptor(result));
    LocalFree(result);
    return;
  }
  if (PACL acl = DaclOf(result)) Check(IsValidAcl(acl));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The filters and the listing look accounts up: give them an instance of their own.
  char pattern[] = "/tmp/qarden-fuzz-XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  g_root = pattern;
  platform::SetInstanceRoot(g_root);
  std::atexit(RemoveRoot);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  const DWORD length = static_cast<DWORD>(size);
  auto copy = [&] { return std::vector<BYTE>(data, data + size); };
  std::vector<BYTE> sd = copy();
  if (!platform::IsValidRelativeSecurityDescriptor(sd.data(), length) ||
      !IsValidSecurityDescriptor(sd.data()))
    return 0;

  BYTE everyone[] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  if (PACL acl = DaclOf(sd.data())) {
    security::IsSidInAcl(everyone, acl);
    std::vector<BYTE> changed = copy();
    if (PACL changed_acl = DaclOf(changed.data()))
      security::RemoveSidAce(everyone, SidTypeWellKnownGroup, changed_acl, ACCOUNT_KIND_GROUP);
  }

  if (PSECURITY_DESCRIPTOR grown = security::CopySDWithGrownDacl(sd.data())) {
    Check(IsValidSecurityDescriptor(grown));
    LocalFree(grown);
  }

  std::vector<BYTE> listing(security::GetDaclListingSize(sd.data()));
  DWORD listing_size = static_cast<DWORD>(listing.size());
  if (listing_size) security::ListDaclAccounts(nullptr, sd.data(), listing.data(), &listing_size);

  std::vector<BYTE> for_queue = copy();
  CheckFiltered(security::FilterQueueDacl(for_queue.data()), for_queue.data());
  std::vector<BYTE> for_server = copy();
  CheckFiltered(security::FilterServerDacl(for_server.data()), for_server.data());
  return 0;
}
