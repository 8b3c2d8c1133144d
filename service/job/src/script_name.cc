// The script's path in the job's spool directory: the client's file name shortened to 8.3.
#include <cstring>

#include "job/batch_job.h"
#include "job_state_step.h"
#include "platform/error.h"
#include "qclient/protocol.h"
#include "queue/registry_values.h"

namespace job {

// The 8.3 form of the file part of `client_name` (after the last \, / or :): up to 8 characters
// before the first dot, then the dot and up to 3 more. Empty when the file part is empty or only
// dots.
std::string ShortScriptName(const char* client_name) {
  const char* file = client_name;
  for (const char* at = client_name; *at; ++at)
    if (*at == '\\' || *at == '/' || *at == ':') file = at + 1;
  if (std::strspn(file, ".") == std::strlen(file)) return std::string();
  std::string name;
  const char* at = file;
  while (*at && *at != '.' && name.size() < 8) name.push_back(*at++);
  if (name.size() == 8)
    while (*at && *at != '.') ++at;
  if (*at == '.') {
    name.push_back(*at++);
    for (int i = 0; i < 3 && *at; ++i) name.push_back(*at++);
  }
  return name;
}

}  // namespace job

BOOL BatchJob::SetScriptName(const char* client_name) {
  if (!client_name || !*client_name) return platform::Fail(BATCH_ERR_BAD_SCRIPT);
  std::string name = job::ShortScriptName(client_name);
  if (name.empty()) return platform::Fail(BATCH_ERR_BAD_SCRIPT);
  JobStateStep step(*this);
  if (job::IsActiveState(state_.load())) return platform::Fail(BATCH_ERR_JOB_ACTIVE);
  std::string path;
  {
    std::lock_guard<std::mutex> guard(field_lock_);
    if (!script_.empty()) return platform::Fail(BATCH_ERR_INVALID_ARGUMENT);
    script_ = spool_directory_ + name;
    path = script_;
  }
  regval::WriteString(key_, "Script", path.c_str());
  return TRUE;
}
