// The settings an occurrence takes over from its recurring job.
#include <string>
#include <vector>

#include "job/batch_job.h"
#include "occurrence_steps.h"

namespace exec {

namespace {

// Copies a recurring job's settings into an occurrence through one chain of setters joined by &&,
// so the first refusal ends the copy and returns false, with the settings already made left in
// place. The flag mask clears bits 16 to 22 and keeps the others: 0x00810003 becomes 0x00800003.
constexpr DWORD kWithoutRecurrence = 0xFF80FFFFu;

// A list as a multi-string: each entry with its NUL, then one more NUL.
std::string MultiOf(const std::vector<std::string>& entries) {
  std::string bytes;
  for (const std::string& entry : entries) {
    bytes += entry;
    bytes.push_back('\0');
  }
  // This NUL ends the list: "a" and "bc" give the six bytes a, NUL, b, c, NUL, NUL. An empty entry
  // would look like the end to a reader that stops at the first empty string.
  bytes.push_back('\0');
  return bytes;
}

}  // namespace

bool CopyIntoOccurrence(const BatchJob& recurring, BatchJob& occurrence) {
  // Held in a local because the pointers gathered below point into its strings, which must stay
  // unchanged until SetEnvironment returns.
  const std::vector<std::string> environment = recurring.environment();
  std::vector<const char*> strings;
  for (const std::string& entry : environment) strings.push_back(entry.c_str());
  // The script's name only: its path lies in the occurrence's own spool directory.
  const std::string script = recurring.script();
  // Temporary strings made here live until the whole return expression ends, so their c_str()
  // pointers outlast the setter calls.
  return occurrence.SetOwner(recurring.owner().c_str()) &&
         occurrence.SetJobName(recurring.job_name().c_str()) &&
         occurrence.SetPriority(recurring.priority()) &&
         occurrence.SetRunPriority(recurring.run_priority()) &&
         occurrence.SetRestartable(recurring.restartable()) &&
         occurrence.SetStartTime(recurring.start_time()) &&
         (recurring.holds() == 0 || occurrence.HoldJob(recurring.holds())) &&
         occurrence.SetScriptName(script.c_str()) &&
         occurrence.SetWorkingDirectory(recurring.working_directory().c_str()) &&
         occurrence.SetStandardError(recurring.standard_error().c_str()) &&
         occurrence.SetStandardOutput(recurring.standard_output().c_str()) &&
         occurrence.SetShell(recurring.shell().c_str()) &&
         occurrence.SetEnvironment(static_cast<DWORD>(strings.size()), strings.data()) &&
         occurrence.SetLogMessage(recurring.log_message().c_str()) &&
         occurrence.SetAccounting(recurring.accounting().c_str()) &&
         occurrence.SetInFiles(MultiOf(recurring.in_files()).c_str()) &&
         occurrence.SetOutFiles(MultiOf(recurring.out_files()).c_str()) &&
         occurrence.SetMailNames(MultiOf(recurring.mail_names()).c_str()) &&
         occurrence.SetFlags(recurring.flags() & kWithoutRecurrence) &&
         occurrence.SetSizeLimit(recurring.size_limit()) && occurrence.SetRecurrence(0);
}

}  // namespace exec
