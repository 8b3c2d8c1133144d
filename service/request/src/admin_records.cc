// The queue and server records of the information replies and their size figures.
#include "request/admin_records.h"

#include "platform/error.h"
#include "request/sections.h"

namespace {

// Fixed parts of the records a 32-bit client lays out.
constexpr ULONGLONG kQueueSummaryFixed = 28;
constexpr ULONGLONG kQueueFullFixed = 76;
constexpr ULONGLONG kShellListFixed = 7;
constexpr ULONGLONG kShellEntryPointer = 4;
constexpr ULONGLONG kQueueTimes = 16;
constexpr ULONGLONG kServerFixed = 24;

// Counts the terminating zero too, so "night" takes 6 bytes and an empty string still takes 1.
ULONGLONG Text(const std::string& text) { return text.size() + 1; }

// The sums run in 64 bits and are cut only here. A figure too large for a DWORD becomes
// 0xFFFFFFFF; a plain cast would turn 0x100000000 into 0 and make a huge record look free.
DWORD Clamp(ULONGLONG size) {
  return size >= 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<DWORD>(size);
}

// The 8 bytes of a time, little-endian.
void AppendTime(ULONGLONG time, SizedReply& reply) {
  BYTE bytes[8];
  // Shifting takes the low byte first whatever the host's byte order: 0x0102 gives 02 01 and then
  // six zeros.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<BYTE>(time >> (8 * i));
  reply.Blob(bytes, sizeof bytes);
}

}  // namespace

// The figure is for the record as the client lays it out, not for the bytes of the message body. A
// summary with name "a" and an empty description gives 28 + 2 + 1 = 31. An unknown level gives 0.
DWORD QueueRecordSize(const BatchQueueInfo& queue, DWORD level) {
  if (level == kQueueLevelSummary)
    return Clamp(kQueueSummaryFixed + Text(queue.name) + Text(queue.description));
  if (level != kQueueLevelFull) return 0;
  ULONGLONG size = kQueueFullFixed + Text(queue.name) + Text(queue.description);
  // A default shell that is set but empty adds 1 byte, while one that is not set adds nothing.
  if (queue.hasDefaultShell) size += Text(queue.defaultShell);
  for (const std::string& shell : queue.shells) size += Text(shell);
  // Two shells add 4 * 2 + 7 = 15 bytes on top of their texts; a queue without shells still adds
  // the 7.
  size += kShellEntryPointer * queue.shells.size() + kShellListFixed;
  size += queue.descriptor.size() + kQueueTimes;
  return Clamp(size);
}

DWORD ServerRecordSize(const BatchServerInfo& server) {
  return Clamp(kServerFixed + Text(server.defaultQueue) + Text(server.accountFile) +
               server.descriptor.size());
}

DWORD AppendQueueInfo(const BatchQueueInfo& queue, DWORD level, SizedReply& reply) {
  // Tested before the first field goes in, so an unknown level appends nothing and needs no size.
  if (level != kQueueLevelSummary && level != kQueueLevelFull) return 0;
  reply.Number(queue.type);
  reply.Number(queue.state);
  reply.Number(queue.priority);
  reply.Number(queue.jobCount);
  reply.String(queue.name.c_str());
  reply.String(queue.description.c_str());
  if (level == kQueueLevelFull) {
    reply.Number(static_cast<DWORD>(queue.defaultPriority));
    reply.Number(queue.runPriorityLimit);
    reply.Number(queue.runLimit);
    reply.Number(queue.sizeLimit);
    reply.Number(queue.affinity);
    // Null tells a queue without a default shell from one whose default shell is empty. The call
    // is made in both cases, ahead of the shells.
    reply.String(queue.hasDefaultShell ? queue.defaultShell.c_str() : nullptr);
    for (const std::string& shell : queue.shells) reply.String(shell.c_str());
    // The count goes in after the shells themselves, as a number following the affinity.
    reply.Number(static_cast<DWORD>(queue.shells.size()));
    reply.Blob(queue.descriptor.data(), static_cast<DWORD>(queue.descriptor.size()));
    AppendTime(queue.systemTime, reply);
    AppendTime(queue.userTime, reply);
  }
  DWORD size = QueueRecordSize(queue, level);
  reply.Need(size);
  return size;
}

DWORD AppendServerInfo(const BatchServerInfo& server, SizedReply& reply) {
  reply.Number(1);
  reply.Number(server.state);
  reply.Number(server.debug);
  reply.String(server.defaultQueue.c_str());
  reply.String(server.accountFile.c_str());
  reply.Blob(server.descriptor.data(), static_cast<DWORD>(server.descriptor.size()));
  DWORD size = ServerRecordSize(server);
  reply.Need(size);
  return size;
}

DWORD BuildQueueListReply(const std::vector<BatchQueueInfo>& queues, DWORD level, DWORD buffer_size,
                          MessageBody* reply) {
  if (DWORD refused = CheckLevel(level)) return refused;
  SizedReply sized(reply);
  // Holds the place of the count at index 0; SetNumber fills it in once the records are appended.
  sized.Number(0);
  for (const BatchQueueInfo& queue : queues) AppendQueueInfo(queue, level, sized);
  sized.SetNumber(0, static_cast<DWORD>(queues.size()));
  return sized.Finish(buffer_size);
}

DWORD BuildQueueReply(const BatchQueueInfo& queue, DWORD level, DWORD buffer_size,
                      MessageBody* reply) {
  if (DWORD refused = CheckLevel(level)) return refused;
  SizedReply sized(reply);
  // One queue is answered in the form of a list of one: the count, then the record.
  sized.Number(1);
  AppendQueueInfo(queue, level, sized);
  return sized.Finish(buffer_size);
}

DWORD BuildServerReply(const BatchServerInfo& server, DWORD buffer_size, MessageBody* reply) {
  SizedReply sized(reply);
  AppendServerInfo(server, sized);
  return sized.Finish(buffer_size);
}
