// The client of the job road benchmark: one process that submits COUNT jobs of SCRIPT into QUEUE
// in a loop, owned by the account it runs as, and prints for each "ID NANOSECONDS" (the real-time
// clock when the service had acknowledged it: from then on the job is queued). Usage:
// jobs_road_client QUEUE SCRIPT COUNT [MAILNAME] (with a mail name, every job mails it at its end).
// Exit status 1 when a submission is refused.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/account.h"
#include "platform/system.h"
#include "qclient/submit_call.h"

namespace {
constexpr DWORD kMailAtEnd = 0x20;  // the job's flag: mail when it has ended
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  char computer[256], user[256];
  DWORD computer_size = sizeof computer, user_size = sizeof user;
  if (!GetComputerNameA(computer, &computer_size) || !GetUserNameA(user, &user_size)) return 1;
  BatchSubmission job;
  job.queue = argv[1];
  job.script = argv[2];
  job.owner = std::string(computer) + "\\" + user;
  job.priority = 10;
  if (argc == 5) {
    job.mailNames = {argv[4]};
    job.flags |= kMailAtEnd;
  }
  long count = std::strtol(argv[3], nullptr, 10);
  for (long i = 0; i < count; ++i) {
    std::string id;
    DWORD status = BatchSubmitJob(job, nullptr, &id);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (status != 0) {
      std::fprintf(stderr, "jobs_road_client: submission %ld refused (%08lX)\n", i,
                   static_cast<unsigned long>(status));
      return 1;
    }
    std::printf("%s %lld\n", id.c_str(),
                static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  }
  return 0;
}
