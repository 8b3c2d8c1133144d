// e2e_submit_storm: submits the script SCRIPT to QUEUE again and again as the calling account, the
// jobs named TAG-1, TAG-2, ..., and prints "ok ID NAME" for each acknowledged submission and
// "status HEX NAME" for each refusal, until the exchange with the service fails (the service is
// gone) or COUNT submissions were made; RESTARTABLE (default 0) is the jobs' restartable flag.
// Each line is flushed as soon as it is known.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qclient/submit_call.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string queue = argv[1], script = argv[2], tag = argv[3];
  const long count = argc > 4 ? std::atol(argv[4]) : 1000000;
  const DWORD restartable = argc > 5 ? static_cast<DWORD>(std::atol(argv[5])) : 0;
  constexpr DWORD kServiceCodeBit = 0x10000000;
  for (long i = 1; i <= count; ++i) {
    BatchSubmission job;
    job.queue = queue;
    job.script = script;
    job.jobName = tag + "-" + std::to_string(i);
    job.restartable = restartable;
    std::string id;
    DWORD status = BatchSubmitJob(job, nullptr, &id);
    if (status == 0) {
      std::printf("ok %s %s\n", id.c_str(), job.jobName.c_str());
    } else if ((status & 0xF0000000) == kServiceCodeBit) {
      std::printf("status %08lX %s\n", static_cast<unsigned long>(status), job.jobName.c_str());
    } else {
      break;  // no answer: the service has gone
    }
    std::fflush(stdout);
  }
  return 0;
}
