// PLACEHOLDER until staging and occurrences land: names are all local, nothing is fetched or
// returned, and no occurrence starts (BATCH_ERR_NOT_SUPPORTED).
#include "exec/occurrence.h"
#include "exec/staging.h"
#include "platform/error.h"
#include "qclient/protocol.h"

namespace exec {

bool LocalPathOf(const std::string& name, std::string* local_path) {
  if (local_path) *local_path = name;
  return true;
}
std::string ResolveAgainstDirectory(const std::string& name, const std::string& directory) {
  return directory + "\\" + name;
}
std::string SaveCopyName(const std::string&, int) { return {}; }
DWORD FetchInputFile(const std::string&, const std::string&, const std::string&) {
  return BATCH_ERR_NOT_SUPPORTED;
}
DWORD ReturnOutputFile(const std::string&, const std::string&, const std::string&,
                       const std::string&, const std::string&, int, DWORD* saved_result) {
  if (saved_result) *saved_result = BATCH_ERR_NOT_SUPPORTED;
  return BATCH_ERR_NOT_SUPPORTED;
}
void RemoveInputFiles(const std::vector<std::string>&, const std::string&, int) {}
BOOL StartOccurrence(BatchJob*) {
  SetLastError(BATCH_ERR_NOT_SUPPORTED);
  return FALSE;
}

}  // namespace exec
