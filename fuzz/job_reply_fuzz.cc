// Fuzz target: arbitrary bytes as the reply of a job list or of one job, at level 1 or 2 (by the
// first byte). The client's decoders must take only what the sections hold; a reply they accept
// must be what the service's record encoders make of the decoded records, byte for byte, so that
// client and service agree on every job record they both accept.
#include <cstdint>
#include <vector>

#include "encoded_body.h"
#include "qclient/job_wire.h"
#include "request/job_records.h"

using fuzz::Check;
using fuzz::Encoded;
using Body = ScopedBody;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0xFFFF) return 0;
  const DWORD level = 1 + (data[0] & 1);  // bit 0: the level, bit 1: one job or a list
  const bool one = data[0] & 2;
  Body reply;
  if (!DecodeBody(data + 1, static_cast<DWORD>(size - 1), &reply)) return 0;
  Body rebuilt;
  if (one) {
    BatchJobInfo job;
    if (DecodeJob(reply, level, &job) != 0) return 0;
    Check(BuildJobReply(job, level, 0xFFFFFFFF, &rebuilt) == 0);
  } else {
    std::vector<BatchJobInfo> jobs;
    if (DecodeJobList(reply, level, &jobs) != 0) return 0;
    Check(jobs.size() == reply.numbers[0]);
    Check(BuildJobListReply(jobs, level, 0xFFFFFFFF, &rebuilt) == 0);
  }
  Check(Encoded(rebuilt) == Encoded(reply));
  return 0;
}
