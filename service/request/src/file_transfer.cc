// The registration of the file transfer's first phase.
#include "request/file_transfer.h"

#include <atomic>

#include "qclient/protocol.h"

namespace {
std::atomic<FileTransferOpener> g_opener{nullptr};
}  // namespace

void SetFileTransferOpener(FileTransferOpener opener) { g_opener.store(opener); }

DWORD OpenFileTransfer(const MessageBody& request, HANDLE pipe,
                       std::unique_ptr<FileTransfer>* transfer) {
  // One load serves both the test and the call, so a change of opener in between cannot lead to a
  // null call. Without an opener, `transfer` stays untouched.
  FileTransferOpener opener = g_opener.load();
  if (!opener) return BATCH_ERR_NOT_SUPPORTED;
  return opener(request, pipe, transfer);
}
