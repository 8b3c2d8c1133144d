// The sized replies of the information requests (codes 3, 4, 18, 19, 22): the client states how
// many bytes it can receive the information into; the handler appends its records and adds up
// the bytes the client needs for them (the figures of a 32-bit client's records, kept exactly on
// the wire whatever this platform's pointer size); a total above the client's figure turns the
// reply into the two numbers kReplyTooSmall and the total, with status 0.
#pragma once

#include "platform/types.h"
#include "qclient/message_body.h"

// Fills one reply body. Not shared between threads; the reply stays the caller's.
class SizedReply {
 public:
  // `reply` must be empty and outlive this object.
  explicit SizedReply(MessageBody* reply) : reply_(reply) {}
  SizedReply(const SizedReply&) = delete;
  SizedReply& operator=(const SizedReply&) = delete;

  // Append one entry each. A failure to get memory is remembered and reported by Finish.
  void Number(DWORD value);
  void String(const char* text);   // null appends a null entry: an empty string on the wire
  void String2(const char* text);  // the same in the second strings section
  void Blob(const void* data, DWORD length);
  // Replaces number `index` appended before (the place of a count); ignored when out of range.
  void SetNumber(DWORD index, DWORD value);

  // Adds `bytes` to the size the client needs.
  void Need(DWORD bytes) { needed_ += bytes; }
  // The size the client needs so far; 0xFFFFFFFF when it passes what 32 bits hold.
  DWORD needed() const;

  // Ends the reply. When the size needed exceeds `buffer_size`, the reply is emptied and holds
  // exactly the numbers kReplyTooSmall and needed(); otherwise it keeps the records. Returns 0,
  // or ERROR_NOT_ENOUGH_MEMORY when an append failed (the reply is then emptied).
  DWORD Finish(DWORD buffer_size);

  MessageBody* body() { return reply_; }

 private:
  MessageBody* reply_;
  ULONGLONG needed_ = 0;
  bool short_of_memory_ = false;
};
