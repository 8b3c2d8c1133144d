// Request builders and reply decoders of the administration requests.
#include "qclient/admin_wire.h"

#include "platform/error.h"
#include "qclient/protocol.h"

namespace {

// Bytes in a time blob; Cursor::Time refuses any other length.
constexpr DWORD kTimeLength = 8;

// Appends the settings shared by the create and full-level change requests. With two shells and
// the type, that makes 8 numbers, 5 strings and 1 blob. On false the body keeps what was already
// added.
bool AddAll(const BatchQueueSettings& settings, bool with_type, MessageBody* body) {
  if (with_type && !AddNumber(settings.type, body)) return false;
  // This is the wire order. The signed default priority travels as its 32-bit pattern, so -1 goes
  // out as 0xFFFFFFFF and DecodeRecord casts it back. The shell count comes last and tells the
  // reader how many strings follow the default shell.
  const DWORD numbers[] = {settings.priority,
                           static_cast<DWORD>(settings.defaultPriority),
                           settings.runPriorityLimit,
                           settings.runLimit,
                           settings.sizeLimit,
                           settings.affinity,
                           static_cast<DWORD>(settings.shells.size())};
  for (DWORD n : numbers)
    if (!AddNumber(n, body)) return false;
  if (!AddString(settings.name.c_str(), body) || !AddString(settings.description.c_str(), body) ||
      !AddString(settings.defaultShell.c_str(), body))
    return false;
  for (const std::string& shell : settings.shells)
    if (!AddString(shell.c_str(), body)) return false;
  // An empty descriptor still adds an entry: AddBlob accepts length 0 even with a null pointer, so
  // the request has one blob either way.
  return AddBlob(settings.descriptor.data(), static_cast<DWORD>(settings.descriptor.size()), body);
}

// Walks a reply's sections in step; every take checks that the entry is there.
class Cursor {
 public:
  explicit Cursor(const MessageBody& body) : body_(body) {}
  // At the end of the section it returns false and leaves both the position and *value unchanged.
  bool Number(DWORD* value) {
    if (number_ >= body_.numberCount) return false;
    *value = body_.numbers[number_++];
    return true;
  }
  // A null entry reads as an empty string, matching how it is encoded.
  bool String(std::string* value) {
    if (string_ >= body_.stringCount) return false;
    const char* text = body_.strings[string_++];
    *value = text ? text : "";
    return true;
  }
  bool Blob(std::vector<BYTE>* value) {
    if (blob_ >= body_.blobCount) return false;
    const MessageBlob& blob = body_.blobs[blob_++];
    // A length without data would make the copy below read through a null pointer. The position
    // has already moved on, which does no harm because the decoders give up on the first false.
    if (blob.length && !blob.data) return false;
    value->assign(blob.data, blob.data + blob.length);
    return true;
  }
  bool Time(ULONGLONG* value) {
    std::vector<BYTE> bytes;
    if (!Blob(&bytes) || bytes.size() != kTimeLength) return false;
    *value = 0;
    // The bytes are little-endian, so the loop starts with the highest: 01 02 followed by six
    // zeros gives 0x02 at i = 1 and 0x0201 at i = 0.
    for (int i = kTimeLength - 1; i >= 0; --i) *value = (*value << 8) | bytes[i];
    return true;
  }
  // Cannot wrap below zero, since String never moves string_ past stringCount.
  DWORD strings_left() const { return body_.stringCount - string_; }
  // Entries left over mean the reply holds more than its counts announce. Nothing here reads
  // strings2, so that section must be empty.
  bool AtEnd() const {
    return number_ == body_.numberCount && string_ == body_.stringCount &&
           blob_ == body_.blobCount && body_.string2Count == 0;
  }

 private:
  // Held by reference, so the body must outlive the cursor; the values taken are copies.
  const MessageBody& body_;
  // Each section has its own position, so only the order of reads within one section matters, not
  // how numbers, strings and blobs are interleaved.
  DWORD number_ = 0, string_ = 0, blob_ = 0;
};

// Reads one queue record; DecodeRecords has already limited the level to summary or full. On false
// *queue may be partly filled, so the caller drops it.
bool DecodeRecord(Cursor& in, DWORD level, BatchQueueInfo* queue) {
  if (!in.Number(&queue->type) || !in.Number(&queue->state) || !in.Number(&queue->priority) ||
      !in.Number(&queue->jobCount) || !in.String(&queue->name) || !in.String(&queue->description))
    return false;
  // A summary record is complete after four numbers and two strings.
  if (level == kQueueLevelSummary) return true;
  DWORD default_priority = 0;
  DWORD shells = 0;
  if (!in.Number(&default_priority) || !in.Number(&queue->runPriorityLimit) ||
      !in.Number(&queue->runLimit) || !in.Number(&queue->sizeLimit) ||
      !in.Number(&queue->affinity) || !in.String(&queue->defaultShell) || !in.Number(&shells))
    return false;
  queue->defaultPriority = static_cast<LONG>(default_priority);
  // A missing and an empty default shell look the same on the wire, so both count as having none.
  queue->hasDefaultShell = !queue->defaultShell.empty();
  // The figure must be backed by strings that are there before anything is taken by it.
  if (shells > in.strings_left()) return false;
  // String's result can be ignored because the check above proved the entries exist: a figure of 3
  // with 2 strings left has already been refused.
  for (DWORD i = 0; i < shells; ++i) {
    std::string shell;
    in.String(&shell);
    queue->shells.push_back(std::move(shell));
  }
  return in.Blob(&queue->descriptor) && in.Time(&queue->systemTime) && in.Time(&queue->userTime);
}

// Decodes into a local vector and replaces *queues only after every record and the end check have
// passed. *count, however, is written as soon as it is read.
DWORD DecodeRecords(const MessageBody& reply, DWORD level, DWORD* count,
                    std::vector<BatchQueueInfo>* queues) {
  if (level != kQueueLevelSummary && level != kQueueLevelFull) return ERROR_INVALID_LEVEL;
  Cursor in(reply);
  if (!in.Number(count)) return BATCH_ERR_BAD_BODY;
  std::vector<BatchQueueInfo> decoded;
  // The count is never used to reserve memory. If it says 1000 and one record is present, the
  // second pass fails on its first missing number.
  for (DWORD i = 0; i < *count; ++i) {
    BatchQueueInfo queue;
    if (!DecodeRecord(in, level, &queue)) return BATCH_ERR_BAD_BODY;
    decoded.push_back(std::move(queue));
  }
  if (!in.AtEnd()) return BATCH_ERR_BAD_BODY;
  *queues = std::move(decoded);
  return 0;
}

}  // namespace

// Gives a read queue the form a change request takes. State, job count and times are not carried
// over; the type is, though BuildSetQueueRequest does not send it.
BatchQueueSettings SettingsOf(const BatchQueueInfo& queue) {
  BatchQueueSettings settings;
  settings.name = queue.name;
  settings.description = queue.description;
  settings.type = queue.type;
  settings.priority = queue.priority;
  settings.defaultPriority = queue.defaultPriority;
  settings.runPriorityLimit = queue.runPriorityLimit;
  settings.runLimit = queue.runLimit;
  settings.sizeLimit = queue.sizeLimit;
  settings.affinity = queue.affinity;
  settings.defaultShell = queue.hasDefaultShell ? queue.defaultShell : "";
  settings.shells = queue.shells;
  settings.descriptor = queue.descriptor;
  return settings;
}

// The values are matched to members by position, so this list must follow the member order of
// BatchServerSettings.
BatchServerSettings SettingsOf(const BatchServerInfo& server) {
  return BatchServerSettings{server.debug, server.defaultQueue, server.accountFile,
                             server.descriptor};
}

DWORD BuildCreateQueueRequest(const BatchQueueSettings& settings, MessageBody* body) {
  return AddAll(settings, true, body) ? 0 : ERROR_NOT_ENOUGH_MEMORY;
}

// The level is the first number. Any level but the full one is sent as given with the summary
// fields.
DWORD BuildSetQueueRequest(DWORD level, const BatchQueueSettings& settings, MessageBody* body) {
  if (!AddNumber(level, body)) return ERROR_NOT_ENOUGH_MEMORY;
  if (level == kQueueLevelFull) return AddAll(settings, false, body) ? 0 : ERROR_NOT_ENOUGH_MEMORY;
  if (!AddNumber(settings.priority, body) || !AddString(settings.name.c_str(), body) ||
      !AddString(settings.description.c_str(), body))
    return ERROR_NOT_ENOUGH_MEMORY;
  return 0;
}

DWORD BuildSetServerRequest(const BatchServerSettings& settings, MessageBody* body) {
  if (!AddNumber(settings.debug, body) || !AddString(settings.defaultQueue.c_str(), body) ||
      !AddString(settings.accountFile.c_str(), body) ||
      !AddBlob(settings.descriptor.data(), static_cast<DWORD>(settings.descriptor.size()), body))
    return ERROR_NOT_ENOUGH_MEMORY;
  return 0;
}

bool IsReplyTooSmall(const MessageBody& reply, DWORD* needed) {
  // The count is tested first so that both numbers exist before they are read. Requiring the other
  // sections to be empty keeps a reply with records from matching.
  if (reply.numberCount != 2 || reply.numbers[0] != kReplyTooSmall || reply.stringCount ||
      reply.string2Count || reply.blobCount)
    return false;
  *needed = reply.numbers[1];
  return true;
}

DWORD DecodeQueueList(const MessageBody& reply, DWORD level, std::vector<BatchQueueInfo>* queues) {
  DWORD count = 0;
  return DecodeRecords(reply, level, &count, queues);
}

DWORD DecodeQueue(const MessageBody& reply, DWORD level, BatchQueueInfo* queue) {
  // Checked before the count so that an unsupported level gives ERROR_INVALID_LEVEL even when the
  // body is bad too.
  if (level != kQueueLevelSummary && level != kQueueLevelFull) return ERROR_INVALID_LEVEL;
  // Requiring a count of 1 guarantees that front() below has an element once DecodeRecords
  // succeeds.
  if (reply.numberCount == 0 || reply.numbers[0] != 1) return BATCH_ERR_BAD_BODY;
  DWORD count = 0;
  std::vector<BatchQueueInfo> queues;
  if (DWORD error = DecodeRecords(reply, level, &count, &queues)) return error;
  *queue = std::move(queues.front());
  return 0;
}

DWORD DecodeServer(const MessageBody& reply, BatchServerInfo* server) {
  Cursor in(reply);
  DWORD count = 0;
  BatchServerInfo decoded;
  // The || chain reads strictly left to right and stops at the first failure, so its order is the
  // wire order: count, state and debug, then the two strings and the descriptor.
  if (!in.Number(&count) || count != 1 || !in.Number(&decoded.state) ||
      !in.Number(&decoded.debug) || !in.String(&decoded.defaultQueue) ||
      !in.String(&decoded.accountFile) || !in.Blob(&decoded.descriptor) || !in.AtEnd())
    return BATCH_ERR_BAD_BODY;
  *server = std::move(decoded);
  return 0;
}
