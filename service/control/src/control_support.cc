// The access tests of the job requests and the job record values.
#include "control_support.h"

#include "host/batch_server.h"
#include "qclient/protocol.h"
#include "security/access_control.h"

namespace control {

namespace {

// Puts access questions about the pipe's client to the security checks, using the running server's
// descriptor, and copies jobs into records. With no server, every access question is answered with
// a refusal. InfoOf applies no access rule of its own, so a caller that sends a full record must
// first pass it through EnvironmentRight::Filter. Filter relies on MaySee, which remembers its
// answers for the one pipe it was built with.
JobText Optional(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

bool IsOperator(HANDLE pipe) {
  BatchServer* server = TheServer();
  return server && security::CheckServerAccess(server->secured, pipe, BATCH_ACCESS_OPERATE);
}

bool JobAccess(const BatchJob& job, HANDLE pipe, const char* requester, DWORD tests) {
  BatchServer* server = TheServer();
  if (!server) return false;
  std::string owner = job.owner();
  return security::CheckJobAccess(owner.c_str(), pipe, requester, tests, server->secured);
}

BatchJobInfo InfoOf(const BatchJob& job, DWORD level) {
  BatchJobInfo info;
  info.priority = job.priority();
  info.size = job.size();
  info.state = job.state();
  info.id = job.id();
  info.owner = Optional(job.owner());
  info.jobName = Optional(job.job_name());
  // Below the full level the remaining fields keep the defaults of BatchJobInfo, so the
  // environment stays empty.
  if (level != kJobLevelFull) return info;
  info.runPriority = job.run_priority();
  info.restartable = job.restartable();
  info.holds = job.holds();
  info.origin = job.origin();
  info.flags = job.flags();
  info.sizeLimit = job.size_limit();
  info.queue = Optional(job.queue());
  info.script = Optional(job.script());
  info.workingDirectory = Optional(job.working_directory());
  info.standardError = Optional(job.standard_error());
  info.standardOut = Optional(job.standard_output());
  info.shell = Optional(job.shell());
  info.logMessage = Optional(job.log_message());
  info.accounting = Optional(job.accounting());
  info.environment = job.environment();
  info.inFiles = job.in_files();
  info.outFiles = job.out_files();
  info.mailNames = job.mail_names();
  info.startTime = job.start_time();
  info.kernelTime = job.kernel_time();
  info.userTime = job.user_time();
  info.recurrence = job.recurrence();
  return info;
}

// The operator question comes first because a yes settles every owner. An unset operator_ means
// not asked yet, while a stored false means asked and refused, so neither answer is asked for
// twice.
bool EnvironmentRight::MaySee(const JobText& owner) {
  if (!operator_) operator_ = IsOperator(pipe_);
  if (*operator_) return true;
  // A record without an owner is visible to operators only.
  if (!owner) return false;
  auto known = owners_.find(*owner);
  if (known != owners_.end()) return known->second;
  BatchServer* server = TheServer();
  // With the owner as the requester, the owner test holds exactly when the owner is the client's
  // own authenticated identity.
  bool own = server && security::CheckJobAccess(owner->c_str(), pipe_, owner->c_str(),
                                                JOB_ACCESS_OWNER_TEST, server->secured);
  // Refusals are remembered as well: a listing of 500 jobs with 3 owners needs at most one
  // operator check and 3 owner checks.
  owners_[*owner] = own;
  return own;
}

void EnvironmentRight::Filter(BatchJobInfo* job) {
  // A job with no environment is passed over before any access check is made.
  if (!job->environment.empty() && !MaySee(job->owner)) job->environment.clear();
}

}  // namespace control
