// PLACEHOLDER until the launch lands: no job can start and no owner can log on. Every call fails
// with BATCH_ERR_NOT_SUPPORTED.
#include "exec/job_launch.h"
#include "exec/logon.h"
#include "platform/error.h"
#include "qclient/protocol.h"

namespace exec {

HANDLE StartJob(BatchJob*) {
  SetLastError(BATCH_ERR_NOT_SUPPORTED);
  return nullptr;
}
DWORD RunJob(BatchJob*) { return BATCH_ERR_NOT_SUPPORTED; }
BOOL TerminateJob(BatchJob*, DWORD) {
  SetLastError(BATCH_ERR_NOT_SUPPORTED);
  return FALSE;
}
DWORD LogonJobOwner(const char*, const char*, const char*, DWORD, LogonRecord** record) {
  if (record) *record = nullptr;
  return BATCH_ERR_NOT_SUPPORTED;
}
LONG ImpersonateLogon(LogonRecord*) { return static_cast<LONG>(0xC0000002); }
LONG StopImpersonation() { return 0; }
void FreeLogonRecord(LogonRecord*) {}

}  // namespace exec
