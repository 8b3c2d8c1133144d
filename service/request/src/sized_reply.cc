// SizedReply: the records, the running size figure and the too-small answer.
#include "request/sized_reply.h"

#include "platform/error.h"
#include "qclient/admin_records.h"

// A failed append is only remembered, so an encoder can go on without checking each call; Finish
// reports it.
void SizedReply::Number(DWORD value) {
  if (!AddNumber(value, reply_)) short_of_memory_ = true;
}

void SizedReply::String(const char* text) {
  if (!AddString(text, reply_)) short_of_memory_ = true;
}

void SizedReply::String2(const char* text) {
  if (!AddString2(text, reply_)) short_of_memory_ = true;
}

void SizedReply::Blob(const void* data, DWORD length) {
  if (!AddBlob(data, length, reply_)) short_of_memory_ = true;
}

// Overwrites a number already appended; an index past the end is ignored.
void SizedReply::SetNumber(DWORD index, DWORD value) {
  if (index < reply_->numberCount) reply_->numbers[index] = value;
}

DWORD SizedReply::needed() const {
  return needed_ >= 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<DWORD>(needed_);
}

DWORD SizedReply::Finish(DWORD buffer_size) {
  if (short_of_memory_) {
    FreeBody(reply_);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // The unclamped figure is compared, so a total beyond 32 bits never fits. Too small still
  // returns 0: the two numbers tell the client.
  if (needed_ <= buffer_size) return 0;
  DWORD figure = needed();
  FreeBody(reply_);
  if (!AddNumber(kReplyTooSmall, reply_) || !AddNumber(figure, reply_)) {
    FreeBody(reply_);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return 0;
}
