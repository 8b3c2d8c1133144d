// Request builders and reply decoders of the job requests.
#include "qclient/job_wire.h"

#include "platform/error.h"
#include "qclient/protocol.h"

namespace {

// Translates between job structures and the untyped sections of a MessageBody. The builders append
// numbers and strings in a fixed order, and the decoders take them back through a Cursor that
// keeps one position for each section. Nothing in a body names its fields, so the order of the
// calls is the format, and moving one shifts every later field of that section. The decoders work
// on local objects and assign the caller's result only once the whole reply has been accepted.
constexpr DWORD kTimeLength = 8;

bool AddNumbers(std::initializer_list<DWORD> numbers, MessageBody* body) {
  // A failure leaves the earlier entries in the body, so the caller must still free it.
  for (DWORD n : numbers)
    if (!AddNumber(n, body)) return false;
  return true;
}

bool AddStrings(std::initializer_list<const char*> strings, MessageBody* body) {
  // A null still takes up an entry, as an empty string, so that the strings after it keep their
  // positions.
  for (const char* s : strings)
    if (!AddString(s ? s : "", body)) return false;
  return true;
}

// Fits builders whose adds can fail only for lack of memory.
DWORD Built(bool ok) { return ok ? 0 : ERROR_NOT_ENOUGH_MEMORY; }

// Walks a reply's sections in step; every take checks that the entry is there.
class Cursor {
 public:
  // Keeps a reference, so the body must outlive the cursor.
  explicit Cursor(const MessageBody& body) : body_(body) {}
  bool Number(DWORD* value) {
    if (number_ >= body_.numberCount) return false;
    *value = body_.numbers[number_++];
    return true;
  }
  bool Text(JobText* value) {
    std::string text;
    if (!Take(body_.strings, body_.stringCount, &string_, &text)) return false;
    *value = std::move(text);
    return true;
  }
  // `count` entries of the strings (or second strings) section; the figure must be backed by
  // entries that are there before anything is taken by it.
  bool List(DWORD count, bool second, std::vector<std::string>* list) {
    char** entries = second ? body_.strings2 : body_.strings;
    DWORD total = second ? body_.string2Count : body_.stringCount;
    // A reference, so that Take moves the member position itself. With `second` false it is the
    // position Text uses, so lists and single strings follow one another in one section.
    DWORD& next = second ? string2_ : string_;
    // The position never passes the total, so the subtraction cannot wrap. With 5 strings and 3
    // taken, a count of 3 is more than the 2 left and is refused with nothing taken.
    if (count > total - next) return false;
    list->clear();
    for (DWORD i = 0; i < count; ++i) {
      std::string entry;
      Take(entries, total, &next, &entry);
      list->push_back(std::move(entry));
    }
    return true;
  }
  bool Time(ULONGLONG* value) {
    if (blob_ >= body_.blobCount) return false;
    const MessageBlob& blob = body_.blobs[blob_++];
    if (blob.length != kTimeLength || !blob.data) return false;
    *value = 0;
    // The lowest byte comes first, so the loop starts from the last one. Bytes 01 02 followed by
    // six zeros give 2 after index 1, then 2 * 256 + 1 = 513.
    for (int i = kTimeLength - 1; i >= 0; --i) *value = (*value << 8) | blob.data[i];
    return true;
  }
  DWORD numbers_left() const { return body_.numberCount - number_; }
  // Checks all four sections, so a reply with entries left over in one of them can be refused.
  bool AtEnd() const {
    return number_ == body_.numberCount && string_ == body_.stringCount &&
           string2_ == body_.string2Count && blob_ == body_.blobCount;
  }

 private:
  static bool Take(char** entries, DWORD total, DWORD* next, std::string* value) {
    if (*next >= total) return false;
    const char* text = entries[(*next)++];
    *value = text ? text : "";
    return true;
  }
  const MessageBody& body_;
  DWORD number_ = 0, string_ = 0, string2_ = 0, blob_ = 0;
};

// Takes one record from the cursor. A full record uses 13 numbers: 3 of the summary, 6 more fields
// and 4 list counts. The recurrence is not among them, because DecodeRecords reads it after the
// last record.
bool DecodeRecord(Cursor& in, DWORD level, BatchJobInfo* job) {
  DWORD priority = 0;
  if (!in.Number(&priority) || !in.Number(&job->size) || !in.Number(&job->state) ||
      !in.Text(&job->id) || !in.Text(&job->owner) || !in.Text(&job->jobName))
    return false;
  // Brings back the sign that travelled as a DWORD: 0xFFFFFFFF becomes -1.
  job->priority = static_cast<LONG>(priority);
  if (level == kJobLevelSummary) return true;
  if (!in.Number(&job->runPriority) || !in.Number(&job->restartable) || !in.Number(&job->holds) ||
      !in.Number(&job->origin) || !in.Number(&job->flags) || !in.Number(&job->sizeLimit))
    return false;
  for (JobText* text : {&job->queue, &job->script, &job->workingDirectory, &job->standardError,
                        &job->standardOut, &job->shell, &job->logMessage, &job->accounting})
    if (!in.Text(text)) return false;
  DWORD environment = 0, in_files = 0, out_files = 0, mail_names = 0;
  // The && chain fixes the order: each count is read just before the list it measures. The
  // environment comes from the second strings section, the other lists from the first.
  return in.Number(&environment) && in.List(environment, true, &job->environment) &&
         in.Number(&in_files) && in.List(in_files, false, &job->inFiles) && in.Number(&out_files) &&
         in.List(out_files, false, &job->outFiles) && in.Number(&mail_names) &&
         in.List(mail_names, false, &job->mailNames) && in.Time(&job->startTime) &&
         in.Time(&job->kernelTime) && in.Time(&job->userTime);
}

DWORD DecodeRecords(const MessageBody& reply, DWORD level, std::vector<BatchJobInfo>* jobs) {
  if (level != kJobLevelSummary && level != kJobLevelFull) return ERROR_INVALID_LEVEL;
  Cursor in(reply);
  DWORD count = 0;
  if (!in.Number(&count)) return BATCH_ERR_BAD_BODY;
  std::vector<BatchJobInfo> decoded;
  // Each record takes at least three numbers: a count the numbers cannot back is refused before
  // anything is taken by it.
  if (count > in.numbers_left() / 3) return BATCH_ERR_BAD_BODY;
  for (DWORD i = 0; i < count; ++i) {
    BatchJobInfo job;
    if (!DecodeRecord(in, level, &job)) return BATCH_ERR_BAD_BODY;
    decoded.push_back(std::move(job));
  }
  if (level == kJobLevelFull) {
    // The recurrences stand together at the end, one for each job in record order. Two full jobs
    // make 1 + 2 * 13 + 2 = 29 numbers. The exact match also means that the reads below cannot run
    // out.
    if (in.numbers_left() != count) return BATCH_ERR_BAD_BODY;
    for (BatchJobInfo& job : decoded) in.Number(&job.recurrence);
  }
  if (!in.AtEnd()) return BATCH_ERR_BAD_BODY;
  *jobs = std::move(decoded);
  return 0;
}

}  // namespace

DWORD BuildEnumJobsRequest(DWORD level, DWORD buffer_size, const char* queue, MessageBody* body) {
  return Built(AddNumbers({level, buffer_size}, body) && AddStrings({queue}, body));
}

DWORD BuildGetJobRequest(DWORD level, DWORD buffer_size, const char* job_id, MessageBody* body) {
  return Built(AddNumbers({level, buffer_size}, body) && AddStrings({job_id}, body));
}

DWORD BuildSetJobRequest(DWORD level, const BatchJobSettings& settings, const char* requester,
                         MessageBody* body) {
  if (!AddNumbers({level, static_cast<DWORD>(settings.priority)}, body))
    return ERROR_NOT_ENOUGH_MEMORY;
  // The two extra numbers go in only at the full level and must follow the priority, ahead of the
  // strings call that ends the request.
  if (level == kJobLevelFull && !AddNumbers({settings.runPriority, settings.restartable}, body))
    return ERROR_NOT_ENOUGH_MEMORY;
  return Built(AddStrings({settings.jobId.c_str(), settings.jobName.c_str(), requester}, body));
}

DWORD BuildHoldRequest(DWORD holds, const char* job_id, const char* requester, MessageBody* body) {
  return Built(AddNumbers({holds}, body) && AddStrings({job_id, requester}, body));
}

DWORD BuildMoveJobRequest(const char* job_id, const char* queue, const char* requester,
                          MessageBody* body) {
  return Built(AddStrings({job_id, queue, requester}, body));
}

DWORD DecodeJobList(const MessageBody& reply, DWORD level, std::vector<BatchJobInfo>* jobs) {
  return DecodeRecords(reply, level, jobs);
}

DWORD DecodeJob(const MessageBody& reply, DWORD level, BatchJobInfo* job) {
  if (level != kJobLevelSummary && level != kJobLevelFull) return ERROR_INVALID_LEVEL;
  // A single job comes as a list of one. Checking the count here ensures that front() below has an
  // element once DecodeRecords succeeds.
  if (reply.numberCount == 0 || reply.numbers[0] != 1) return BATCH_ERR_BAD_BODY;
  std::vector<BatchJobInfo> jobs;
  if (DWORD error = DecodeRecords(reply, level, &jobs)) return error;
  *job = std::move(jobs.front());
  return 0;
}

DWORD BuildJobReasonRequest(const char* job_id, MessageBody* body) {
  return Built(AddStrings({job_id}, body));
}

DWORD DecodeJobReason(const MessageBody& reply, BatchJobReason* reason) {
  Cursor in(reply);
  BatchJobReason decoded;
  JobText text;
  // AtEnd comes last, after the three numbers, one string and one time have been taken, so a
  // longer reply is refused as well.
  if (!in.Number(&decoded.code) || !in.Number(&decoded.first) || !in.Number(&decoded.second) ||
      !in.Text(&text) || !in.Time(&decoded.time) || !in.AtEnd())
    return BATCH_ERR_BAD_BODY;
  decoded.text = *text;
  *reason = std::move(decoded);
  return 0;
}
