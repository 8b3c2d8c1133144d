// Fetching one input file of a job: a local source is copied with the caller's identity, a
// source on another host is transferred from it.
#include "exec/staging.h"
#include "platform/error.h"
#include "platform/file.h"
#include "remote_files.h"

namespace exec {

DWORD FetchInputFile(const std::string& source, const std::string& target,
                     const std::string& owner) {
  std::string local_source;
  if (!LocalPathOf(source, &local_source))
    return TransferWithOtherHost(RemoteTransfer::kFetch, source, target, owner);
  if (CopyFileA(local_source.c_str(), target.c_str(), FALSE)) return ERROR_SUCCESS;
  DWORD error = GetLastError();
  return error ? error : ERROR_GEN_FAILURE;
}

}  // namespace exec
