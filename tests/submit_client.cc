// e2e_submit_client: one job submission to the batch service of the instance in force, as a
// client program makes it, with the request's fields given as NAME=VALUE arguments (origin, queue,
// id, owner, script, priority, run, hold, flags, recurrence, start, name, out (the standard
// output), err (the standard error), env, in and outfile (the staging lists' entries; each
// repeated), numbers). numbers=11 leaves the recurrence value out, numbers=13 sends one number
// more. Prints "STATUS ID" (the status in hex) and exits 0 whenever the exchange took place.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/system.h"
#include "qclient/client.h"
#include "qclient/message_body.h"
#include "qclient/protocol.h"
#include "qclient/submit_call.h"

namespace {

DWORD Number(const std::string& text) {
  return static_cast<DWORD>(std::strtoll(text.c_str(), nullptr, 0));
}

std::string OwnName() {
  char computer[256], user[256];
  DWORD computer_size = sizeof computer, user_size = sizeof user;
  if (!GetComputerNameA(computer, &computer_size) || !GetUserNameA(user, &user_size)) return "";
  return std::string(computer) + "\\" + user;
}

}  // namespace

int main(int argc, char** argv) {
  BatchSubmission job;
  job.owner = OwnName();
  int numbers = 12;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    size_t equals = arg.find('=');
    if (equals == std::string::npos) return 2;
    std::string name = arg.substr(0, equals), value = arg.substr(equals + 1);
    if (name == "queue")
      job.queue = value;
    else if (name == "origin")
      job.origin = Number(value);
    else if (name == "id")
      job.jobId = value;
    else if (name == "owner")
      job.owner = value;
    else if (name == "script")
      job.script = value;
    else if (name == "priority")
      job.priority = static_cast<LONG>(Number(value));
    else if (name == "run")
      job.runPriority = Number(value);
    else if (name == "hold")
      job.hold = Number(value);
    else if (name == "flags")
      job.flags = Number(value);
    else if (name == "recurrence")
      job.recurrence = Number(value);
    else if (name == "start")
      job.startTime = std::strtoull(value.c_str(), nullptr, 0);
    else if (name == "name")
      job.jobName = value;
    else if (name == "out")
      job.standardOutput = value;
    else if (name == "err")
      job.standardError = value;
    else if (name == "env")
      job.environment.push_back(value);
    else if (name == "in")
      job.inFiles.push_back(value);
    else if (name == "outfile")
      job.outFiles.push_back(value);
    else if (name == "numbers")
      numbers = static_cast<int>(Number(value));
    else
      return 2;
  }
  job.send_recurrence = numbers >= 12;
  MessageBody request, reply;
  InitBody(&request);
  InitBody(&reply);
  DWORD status = BuildSubmitJobRequest(job, &request);
  if (status == 0 && numbers == 13) AddNumber(0, &request);
  if (status == 0)
    status = qclient::CallBatchServer(nullptr, REQUEST_SUBMIT_JOB, 0, request, &reply);
  const char* id =
      status == 0 && reply.stringCount == 1 && reply.strings[0] ? reply.strings[0] : "-";
  std::printf("%08lX %s\n", static_cast<unsigned long>(status), id);
  FreeBody(&reply);
  FreeBody(&request);
  return 0;
}
