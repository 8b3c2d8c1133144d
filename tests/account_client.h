// End-to-end test support: the batch pipe's socket, for clients that are processes of another
// local account (testing/client_process.h).
#pragma once

#include <string>

#include "testing/client_process.h"

namespace e2e {

// The socket behind \\.\pipe\BatchPipe in the instance at `root`.
inline std::string BatchPipeSocket(const std::string& root) { return root + "/pipes/BATCHPIPE"; }

using platform_test::AccountClient;
using platform_test::ChildSide;

}  // namespace e2e
