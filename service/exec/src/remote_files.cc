// STAND-IN until qclient's PipeRequestFile and PipeReturnFile reach other servers: every file on
// another host fails with ERROR_BAD_NETPATH, as the platform's remote names do today. When they
// land, this body becomes PipeRequestFile(remote, local, owner) for kFetch and
// PipeReturnFile(remote, local, owner) for kReturn, and nothing else changes.
#include "remote_files.h"

#include "platform/error.h"

namespace exec {

DWORD TransferWithOtherHost(RemoteTransfer, const std::string&, const std::string&,
                            const std::string&) {
  return ERROR_BAD_NETPATH;
}

}  // namespace exec
