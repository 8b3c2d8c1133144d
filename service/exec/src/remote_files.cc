// Files on other hosts go through the client library: a fetch is PipeRequestFile, a return is
// PipeReturnFile, each made on the caller's thread (which impersonates the job's owner).
#include "remote_files.h"

#include "qclient/batch_calls.h"

namespace exec {

DWORD TransferWithOtherHost(RemoteTransfer direction, const std::string& remote_name,
                            const std::string& local_file, const std::string& owner) {
  if (direction == RemoteTransfer::kFetch)
    return PipeRequestFile(remote_name.c_str(), local_file.c_str(), owner.c_str());
  return PipeReturnFile(remote_name.c_str(), local_file.c_str(), owner.c_str());
}

}  // namespace exec
