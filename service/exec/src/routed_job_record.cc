// The record of a routed job: every field of the job in the record's order, as copies.
#include "routed_job_record.h"

#include <cstring>

namespace exec {
namespace {

// Builds a routed job's record whose text and list pointers refer to memory owned by the
// OwnedRoutedJob, not by the job. Lists pass through KeepList, which stores each entry with Keep,
// so the record's pointers are valid only while that object lives.
FILETIME Split(ULONGLONG value) {
  FILETIME time;
  // For example, 0x0000000100000002 splits into low part 2 and high part 1.
  time.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
  time.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return time;
}

}  // namespace

// The extra byte takes the terminating NUL. The characters sit in their own heap array, so moving
// its owner into strings_ leaves the returned address unchanged.
LPSTR OwnedRoutedJob::Keep(const std::string& text) {
  auto copy = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(copy.get(), text.c_str(), text.size() + 1);
  strings_.push_back(std::move(copy));
  return strings_.back().get();
}

LPSTR* OwnedRoutedJob::KeepList(const std::vector<std::string>& list) {
  auto array = std::make_unique<LPSTR[]>(list.size() + 1);
  for (size_t i = 0; i < list.size(); ++i) array[i] = Keep(list[i]);
  // The null pointer marks the end, so an empty list yields an array holding just that null, not a
  // null array.
  array[list.size()] = nullptr;
  lists_.push_back(std::move(array));
  return lists_.back().get();
}

OwnedRoutedJob::OwnedRoutedJob(const BatchJob& job) {
  RoutedJobRecord& r = record_;
  r.jobId = Keep(job.id());
  r.owner = Keep(job.owner());
  r.jobName = Keep(job.job_name());
  r.priority = job.priority();
  r.runPriority = job.run_priority();
  r.restartable = job.restartable();
  r.startTime = Split(job.start_time());
  r.size = job.size();
  r.state = job.state();
  r.queue = Keep(job.queue());
  r.holds = job.holds();
  r.script = Keep(job.script());
  r.workingDirectory = Keep(job.working_directory());
  r.standardError = Keep(job.standard_error());
  r.standardOut = Keep(job.standard_output());
  r.kernelTime = Split(job.kernel_time());
  r.userTime = Split(job.user_time());
  r.shell = Keep(job.shell());
  r.environment = KeepList(job.environment());
  r.logMessage = Keep(job.log_message());
  r.accounting = Keep(job.accounting());
  r.inFiles = KeepList(job.in_files());
  r.outFiles = KeepList(job.out_files());
  r.origin = job.origin();
  r.mailNames = KeepList(job.mail_names());
  r.flags = job.flags();
  r.sizeLimit = job.size_limit();
  r.recurrence = job.recurrence();
}

}  // namespace exec
