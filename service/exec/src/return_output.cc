// Returning one output file of a job to its destination; when that fails, the failure is reported
// and a copy is kept in the owner's home directory under its saved-copy name, never over a file
// that is there already.
#include "exec/staging.h"
#include "host/event_report.h"
#include "host/status_text.h"
#include "platform/error.h"
#include "platform/file.h"
#include "remote_files.h"

namespace exec {

namespace {

DWORD CopyOrError(const std::string& from, const std::string& to, BOOL fail_if_exists) {
  if (CopyFileA(from.c_str(), to.c_str(), fail_if_exists)) return ERROR_SUCCESS;
  DWORD error = GetLastError();
  return error ? error : ERROR_GEN_FAILURE;
}

}  // namespace

DWORD ReturnOutputFile(const std::string& destination, const std::string& local_file,
                       const std::string& home_directory, const std::string& owner,
                       const std::string& job_id, int index, DWORD* saved_result) {
  if (saved_result) *saved_result = ERROR_SUCCESS;
  std::string local_destination;
  DWORD result =
      LocalPathOf(destination, &local_destination)
          ? CopyOrError(local_file, local_destination, FALSE)
          : TransferWithOtherHost(RemoteTransfer::kReturn, destination, local_file, owner);
  if (result == ERROR_SUCCESS) return ERROR_SUCCESS;

  StatusText status;
  status.SetError(result);
  status.Report(kDebugJobSteps, EVENTLOG_ERROR_TYPE, kEventOutputFileNotReturned, nullptr, 0,
                {local_file.c_str(), destination.c_str()});

  const std::string copy_name = SaveCopyName(job_id, index);
  DWORD saved = ERROR_CANNOT_MAKE;
  if (!copy_name.empty())
    saved = CopyOrError(local_file, ResolveAgainstDirectory(copy_name, home_directory), TRUE);
  if (saved_result) *saved_result = saved;
  return result;
}

}  // namespace exec
