// Files on other hosts: fetching one into a local file and delivering a local file to one, as the
// job's owner, through the client library's transfers.
#pragma once

#include <string>

#include "platform/types.h"

namespace exec {

enum class RemoteTransfer { kFetch, kReturn };

// kFetch: the file `remote_name` of another host into the local file `local_file`; kReturn: the
// local file to `remote_name`. Runs on a thread that impersonates `owner`. 0 or a Win32 code.
DWORD TransferWithOtherHost(RemoteTransfer direction, const std::string& remote_name,
                            const std::string& local_file, const std::string& owner);

}  // namespace exec
