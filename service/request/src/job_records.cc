// The job records of the information replies and their size figures.
#include "request/job_records.h"

#include "platform/error.h"
#include "request/sections.h"

namespace {

// Fixed parts of the records a 32-bit client lays out.
constexpr ULONGLONG kJobSummaryFixed = 28;
constexpr ULONGLONG kJobFullFixed = 124;
constexpr ULONGLONG kListFixed = 7;
constexpr ULONGLONG kListEntryPointer = 4;

// An absent text takes no bytes, whereas one that is present but empty takes 1 for its terminating
// zero.
ULONGLONG Text(const JobText& text) { return text ? text->size() + 1 : 0; }

// The entries "ab" and "c" give 7 + 4 * 2 + 3 + 2 = 20; an empty list still counts 7.
ULONGLONG List(const std::vector<std::string>& list) {
  ULONGLONG size = kListFixed + kListEntryPointer * list.size();
  for (const std::string& entry : list) size += entry.size() + 1;
  return size;
}

// Keeps a sum beyond 32 bits at the largest DWORD instead of letting it wrap to a small figure.
DWORD Clamp(ULONGLONG size) {
  return size >= 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<DWORD>(size);
}

// The pointer is into the job's own string, so it holds only while the job lives unchanged.
const char* Chars(const JobText& text) { return text ? text->c_str() : nullptr; }

// The 8 bytes of a FILETIME, little-endian.
void AppendTime(ULONGLONG time, SizedReply& reply) {
  BYTE bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<BYTE>(time >> (8 * i));
  reply.Blob(bytes, sizeof bytes);
}

// `second` picks which of the body's two string arrays takes the entries. The count goes to the
// numbers in either case, even for an empty list.
void AppendList(const std::vector<std::string>& list, bool second, SizedReply& reply) {
  for (const std::string& entry : list) {
    if (second)
      reply.String2(entry.c_str());
    else
      reply.String(entry.c_str());
  }
  reply.Number(static_cast<DWORD>(list.size()));
}

}  // namespace

// Leaves out the recurrence, which the reply builders add as kJobRecurrenceSize at the full level.
// A summary whose only text is the id "7" gives 28 + 2 = 30.
DWORD JobRecordSize(const BatchJobInfo& job, DWORD level) {
  if (level == kJobLevelSummary)
    return Clamp(kJobSummaryFixed + Text(job.id) + Text(job.owner) + Text(job.jobName));
  if (level != kJobLevelFull) return 0;
  ULONGLONG size = kJobFullFixed;
  for (const JobText* text :
       {&job.id, &job.owner, &job.jobName, &job.queue, &job.script, &job.workingDirectory,
        &job.standardError, &job.standardOut, &job.shell, &job.logMessage, &job.accounting})
    size += Text(*text);
  size += List(job.environment) + List(job.inFiles) + List(job.outFiles) + List(job.mailNames);
  return Clamp(size);
}

DWORD AppendJobInfo(const BatchJobInfo& job, DWORD level, SizedReply& reply) {
  // Returning before the first append keeps a record of unknown level from leaving stray fields in
  // the reply.
  if (level != kJobLevelSummary && level != kJobLevelFull) return 0;
  reply.Number(static_cast<DWORD>(job.priority));
  reply.Number(job.size);
  reply.Number(job.state);
  reply.String(Chars(job.id));
  reply.String(Chars(job.owner));
  reply.String(Chars(job.jobName));
  if (level == kJobLevelFull) {
    for (DWORD n :
         {job.runPriority, job.restartable, job.holds, job.origin, job.flags, job.sizeLimit})
      reply.Number(n);
    for (const JobText* text : {&job.queue, &job.script, &job.workingDirectory, &job.standardError,
                                &job.standardOut, &job.shell, &job.logMessage, &job.accounting})
      reply.String(Chars(*text));
    // Each list's length follows its entries, in the order environment, in files, out files,
    // mail names.
    AppendList(job.environment, true, reply);
    // These three lists follow the job's texts in the same string array with nothing between them,
    // so only their counts and this order tell where one ends. The environment stays apart in the
    // second array.
    AppendList(job.inFiles, false, reply);
    AppendList(job.outFiles, false, reply);
    AppendList(job.mailNames, false, reply);
    AppendTime(job.startTime, reply);
    AppendTime(job.kernelTime, reply);
    AppendTime(job.userTime, reply);
  }
  DWORD size = JobRecordSize(job, level);
  reply.Need(size);
  return size;
}

DWORD BuildJobListReply(const std::vector<BatchJobInfo>& jobs, DWORD level, DWORD buffer_size,
                        MessageBody* reply) {
  if (DWORD refused = CheckLevel(level)) return refused;
  SizedReply sized(reply);
  // A reply that will not fit is answered with its figure alone, without laying the records out
  // first (a long list is asked for twice: its first answer costs no more than the sums).
  ULONGLONG total = 0;
  // Must add up the same figures that the record loop below passes to Need; a part added to one
  // belongs in the other as well.
  for (const BatchJobInfo& job : jobs)
    total += JobRecordSize(job, level) + (level == kJobLevelFull ? kJobRecurrenceSize : 0);
  // A total equal to the buffer size still fits and goes on to the records.
  if (total > buffer_size) {
    sized.Need(total >= 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<DWORD>(total));
    return sized.Finish(buffer_size);
  }
  // Reserves index 0 for the number of jobs, set after the loop.
  sized.Number(0);
  for (const BatchJobInfo& job : jobs) {
    AppendJobInfo(job, level, sized);
    if (level == kJobLevelFull) sized.Need(kJobRecurrenceSize);
  }
  sized.SetNumber(0, static_cast<DWORD>(jobs.size()));
  // The recurrences come after all the records, one per job in the same order, so the numbers of
  // each record stay together. For two full records the numbers end with the first job's
  // recurrence and then the second's. Their size was already counted in the loop above.
  if (level == kJobLevelFull)
    for (const BatchJobInfo& job : jobs) sized.Number(job.recurrence);
  return sized.Finish(buffer_size);
}

DWORD BuildJobReply(const BatchJobInfo& job, DWORD level, DWORD buffer_size, MessageBody* reply) {
  if (DWORD refused = CheckLevel(level)) return refused;
  SizedReply sized(reply);
  sized.Number(1);
  AppendJobInfo(job, level, sized);
  if (level == kJobLevelFull) {
    // With a single job the recurrence directly follows the record, which is the same order a full
    // list of one produces.
    sized.Number(job.recurrence);
    sized.Need(kJobRecurrenceSize);
  }
  return sized.Finish(buffer_size);
}
