// Reading the settings of the queue and server change requests.
#include "request/admin_requests.h"

namespace {

// A missing string and a null one both read as empty, so callers cannot tell them from a string
// sent empty. The result is a copy and does not depend on the body's lifetime.
std::string StringAt(const MessageBody& body, DWORD index) {
  if (index >= body.stringCount || !body.strings[index]) return "";
  return body.strings[index];
}

std::vector<BYTE> BlobAt(const MessageBody& body, DWORD index) {
  if (index >= body.blobCount || !body.blobs[index].data) return {};
  const MessageBlob& blob = body.blobs[index];
  return std::vector<BYTE>(blob.data, blob.data + blob.length);
}

// The attributes from `first` on: priority, default priority, run priority limit, run limit,
// size limit, affinity, shell count; the strings and the blob of a create.
void ReadFullSettings(const MessageBody& request, DWORD first, BatchQueueSettings* settings) {
  // Seven numbers are read from here without a check, so the caller must have made sure of at
  // least first + 7. Both callers pass 1 after testing for 8.
  const DWORD* n = request.numbers + first;
  settings->priority = n[0];
  settings->defaultPriority = static_cast<LONG>(n[1]);
  settings->runPriorityLimit = n[2];
  settings->runLimit = n[3];
  settings->sizeLimit = n[4];
  settings->affinity = n[5];
  DWORD shells = n[6];
  settings->name = StringAt(request, 0);
  settings->description = StringAt(request, 1);
  settings->defaultShell = StringAt(request, 2);
  // Bounded by the announced count and by the strings present: with a count of 5 but only 5
  // strings in all, just strings 3 and 4 are taken. Starting at 3 keeps i - 3 from wrapping.
  for (DWORD i = 3; i < request.stringCount && i - 3 < shells; ++i)
    settings->shells.push_back(StringAt(request, i));
  settings->descriptor = BlobAt(request, 0);
}

}  // namespace

BatchQueueSettings ReadCreateQueue(const MessageBody& request) {
  BatchQueueSettings settings;
  // Eight numbers are the type and the seven attributes. A shorter request yields the settings as
  // they were constructed, with no error from here.
  if (request.numberCount < 8 || request.stringCount < 3) return settings;
  settings.type = request.numbers[0];
  ReadFullSettings(request, 1, &settings);
  return settings;
}

BatchQueueSettings ReadSetQueue(const MessageBody& request) {
  BatchQueueSettings settings;
  if (request.numberCount < 2 || request.stringCount < 2) return settings;
  // The full form is read only when the level asks for it and enough numbers and strings came.
  // Otherwise just the priority, name and description are taken.
  if (request.numbers[0] == kQueueLevelFull && request.numberCount >= 8 &&
      request.stringCount >= 3) {
    ReadFullSettings(request, 1, &settings);
    return settings;
  }
  settings.priority = request.numbers[1];
  settings.name = StringAt(request, 0);
  settings.description = StringAt(request, 1);
  return settings;
}

BatchServerSettings ReadSetServer(const MessageBody& request) {
  BatchServerSettings settings;
  // Without any number, debug keeps the value it was constructed with.
  if (request.numberCount >= 1) settings.debug = request.numbers[0];
  settings.defaultQueue = StringAt(request, 0);
  settings.accountFile = StringAt(request, 1);
  settings.descriptor = BlobAt(request, 0);
  return settings;
}
