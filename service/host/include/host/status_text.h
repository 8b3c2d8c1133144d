// StatusText: what one operation collects about its failure (one of the service's own error codes
// and one Win32 code), turned into the text that events and mail carry. A plain value owned by the
// operation, never shared between threads.
#pragma once

#include <initializer_list>

#include "platform/types.h"
#include "ucstring/user_text.h"

class BatchJob;

// The mail queue's QueueJobMail (job, notification kind, extra text or null), registered by the
// mail queue when it starts (the host lies below it). Null: mail texts fail with
// ERROR_SERVICE_NOT_ACTIVE.
using QueueMailRoutine = BOOL (*)(const BatchJob& job, int kind, const char* extra);
void SetQueueMailRoutine(QueueMailRoutine routine);

class StatusText {
 public:
  StatusText() = default;

  // Clears both codes and the text.
  void Reset();

  // Records `code`: with bit 28 set it is one of the service's own (kept without the bit, unless
  // that leaves 0), otherwise a non-zero Win32 code. 0 changes nothing. One of each kind is kept.
  void SetError(DWORD code);

  bool has_own_code() const { return has_own_code_; }
  DWORD own_code() const { return own_code_; }
  bool has_system_code() const { return has_system_code_; }
  DWORD system_code() const { return system_code_; }

  // Builds the text when the codes changed since it was last built: the heading, then a line for
  // the own code and a line for the Win32 code, as recorded.
  void BuildText();

  // Reports the event with the built text as its last insertion string ("" when no code is set).
  BOOL Report(DWORD mask, WORD type, DWORD event_id, const void* raw_data, DWORD raw_data_size,
              std::initializer_list<const char*> strings);

  // The text (built first when a code is set).
  GUserText& GetText();

  // Queues a notice of `kind` about `job` with `body` (may be null), followed by the built text
  // when a code is set: the mail queue's answer.
  BOOL MailText(const BatchJob& job, int kind, const char* body);
  // MailText with string `string_id` of the resource module as the body.
  BOOL MailString(const BatchJob& job, int kind, UINT string_id);

 private:
  DWORD own_code_ = 0;
  bool has_own_code_ = false;
  DWORD system_code_ = 0;
  bool has_system_code_ = false;
  GUserText text_;
  bool text_stale_ = true;
};
