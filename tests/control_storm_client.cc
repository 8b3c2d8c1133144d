// e2e_control_storm: as the calling account, COUNT times: submits the script SCRIPT to QUEUE held
// (restartable, named TAG-N), renames it TAG-N-a with priority N % 20 + 1, moves it to the queue
// SPARE, and then lifts its hold (every EVERY-th job, EVERY default 2) or deletes it. Before each
// request it prints "sent OP ID ARG" (ID "-" for a submission), and after it "ok OP ID ARG" or,
// refused, "status HEX OP ID ARG"; each line is flushed at once, and with a path NOTES also
// appended there. It ends when an exchange with the service fails (the service is gone, also
// after its status: an answer cut short is no refusal): the request last sent may then have been
// carried out or not. OP is submit (ARG the name), alter (ARG the priority), move (ARG the
// queue), delete or release.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qclient/batch_calls.h"
#include "qclient/job_calls.h"
#include "qclient/job_records.h"
#include "qclient/protocol.h"
#include "qclient/submit_call.h"

namespace {

constexpr DWORD kServiceCodeBit = 0x10000000;
FILE* g_notes = nullptr;

void Line(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
  if (g_notes) {
    std::fprintf(g_notes, "%s\n", text.c_str());
    std::fflush(g_notes);
  }
}

// Whether `status` is the client's own code for an answer cut short (the service may have done
// what was asked, and sent status 0, before it went).
bool CutShort(DWORD status) {
  return status == BATCH_ERR_SHORT_HEADER || status == BATCH_ERR_BAD_MAGIC ||
         status == BATCH_ERR_BAD_CODE || status == BATCH_ERR_BAD_BODY;
}

// Prints the request's outcome; false when the service did not answer.
bool Outcome(DWORD status, const char* op, const std::string& id, const std::string& arg) {
  if (CutShort(status)) return false;
  char code[16];
  std::snprintf(code, sizeof code, "%08lX", static_cast<unsigned long>(status));
  if (status == 0)
    Line(std::string("ok ") + op + " " + id + " " + arg);
  else if ((status & 0xF0000000) == kServiceCodeBit)
    Line(std::string("status ") + code + " " + op + " " + id + " " + arg);
  return status == 0 || (status & 0xF0000000) == kServiceCodeBit;
}

void Sent(const char* op, const std::string& id, const std::string& arg) {
  Line(std::string("sent ") + op + " " + id + " " + arg);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::string queue = argv[1], spare = argv[2], script = argv[3], tag = argv[4];
  const long count = std::atol(argv[5]);
  const long every = argc > 6 && std::atol(argv[6]) > 0 ? std::atol(argv[6]) : 2;
  if (argc > 7) g_notes = std::fopen(argv[7], "a");
  for (long n = 1; n <= count; ++n) {
    BatchSubmission job;
    job.queue = queue;
    job.script = script;
    job.jobName = tag + "-" + std::to_string(n);
    job.restartable = 1;
    job.hold = 1;
    std::string id;
    Sent("submit", "-", job.jobName);
    DWORD status = BatchSubmitJob(job, nullptr, &id);
    if (!Outcome(status, "submit", status == 0 ? id : "-", job.jobName)) return 0;
    if (status != 0) continue;

    BatchJobSettings settings;
    settings.jobId = id;
    settings.jobName = job.jobName + "-a";
    settings.priority = static_cast<LONG>(n % 20 + 1);
    const std::string priority = std::to_string(settings.priority);
    Sent("alter", id, priority);
    if (!Outcome(BatchSetJob(1, settings, nullptr), "alter", id, priority)) return 0;

    Sent("move", id, spare);
    if (!Outcome(BatchMoveJob(id.c_str(), spare.c_str(), nullptr), "move", id, spare)) return 0;

    const bool release = n % every == 0;
    const char* last = release ? "release" : "delete";
    Sent(last, id, "-");
    status = release ? BatchReleaseJob(id.c_str(), kJobHoldUser, nullptr)
                     : BatchDeleteJob(id.c_str(), nullptr);
    if (!Outcome(status, last, id, "-")) return 0;
  }
  return 0;
}
