// StatusText: error codes of one operation and the text built from them with the service's
// resource module (heading and line formats) and msgcat (texts of the service's own codes).
#include "host/status_text.h"

#include <atomic>
#include <string>

#include "host/event_report.h"
#include "platform/error.h"
#include "platform/memory.h"
#include "platform/resource.h"

namespace {

// Collects the error codes of an operation, at most one of the service's own and one of the
// system's, and turns them into text for events and mail. SetError sorts a code by its marker bit
// and marks the text stale. BuildText does the formatting when a report, a mail or GetText needs
// it, and the result is reused until a code is set or the object is reset. Report passes the text
// on as the last insert, and MailText appends it to the body.
constexpr DWORD kOwnCodeBit = 0x10000000;
constexpr UINT kHeadingString = 74;
constexpr UINT kOwnCodeLine = 45;
constexpr UINT kSystemCodeLine = 46;
constexpr UINT kUnknownCodeText = 47;  // in msgcat

// A message text of `code` from `source` (FROM_SYSTEM when null), without a final line break.
bool FormatCodeText(HMODULE source, DWORD code, GUserText* text) {
  char* buffer = nullptr;
  // Inserts stay as written because no arguments are supplied. The system allocates the buffer,
  // which is released with LocalFree below.
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                (source ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  DWORD length =
      FormatMessageA(flags, source, code, 0, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
  if (length == 0 || !buffer) return false;
  // A text ending in "\r\n" loses both characters; one made up of line breaks alone becomes empty
  // and still counts as found.
  while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r'))
    buffer[--length] = 0;
  *text = buffer;
  LocalFree(buffer);
  return true;
}

}  // namespace

void StatusText::Reset() {
  own_code_ = system_code_ = 0;
  has_own_code_ = has_system_code_ = false;
  text_ = "";
  text_stale_ = true;
}

// A later code replaces an earlier one of the same kind, while the two kinds are kept side by
// side. Code 0 leaves an earlier error in place.
void StatusText::SetError(DWORD code) {
  if (code & kOwnCodeBit) {
    // 0x10000005 is stored as 5; the bare bit 0x10000000 holds no code and is ignored.
    DWORD own = code & ~kOwnCodeBit;
    if (own == 0) return;
    own_code_ = own;
    has_own_code_ = true;
    text_stale_ = true;
  } else if (code != 0) {
    system_code_ = code;
    has_system_code_ = true;
    text_stale_ = true;
  }
}

void StatusText::BuildText() {
  if (!text_stale_) return;
  HMODULE resources = ResourceModule();
  text_ = "";
  text_.LoadStringResource(resources, kHeadingString);
  HMODULE messages = MessageModule();
  if (has_own_code_) {
    GUserText detail;
    // The string is looked up by the code without its bit, while the line below shows the code
    // with the bit put back.
    if (messages) detail.LoadStringResource(messages, own_code_);
    GUserText line;
    if (line.FormatString(resources, kOwnCodeLine, own_code_ | kOwnCodeBit, detail)) text_ += line;
  }
  if (has_system_code_) {
    GUserText detail;
    // The system's text is tried first, then msgcat's message for the same code, then its fixed
    // string for unknown codes. Without msgcat the detail stays empty, but the line is still given
    // the number.
    if (!FormatCodeText(nullptr, system_code_, &detail) &&
        !(messages && FormatCodeText(messages, system_code_, &detail)) && messages)
      detail.LoadStringResource(messages, kUnknownCodeText);
    GUserText line;
    if (line.FormatString(resources, kSystemCodeLine, system_code_, detail)) text_ += line;
  }
  text_stale_ = false;
}

BOOL StatusText::Report(DWORD mask, WORD type, DWORD event_id, const void* raw_data,
                        DWORD raw_data_size, std::initializer_list<const char*> strings) {
  if (!has_own_code_ && !has_system_code_)
    return ReportEventText(mask, type, event_id, raw_data, raw_data_size, strings, "");
  BuildText();
  return ReportEventText(mask, type, event_id, raw_data, raw_data_size, strings,
                         static_cast<const char*>(text_));
}

// The reference is to the object's own text, which Reset or a later rebuild changes.
GUserText& StatusText::GetText() {
  if (has_own_code_ || has_system_code_) BuildText();
  return text_;
}

namespace {
std::atomic<QueueMailRoutine> g_queue_mail{nullptr};
}  // namespace

void SetQueueMailRoutine(QueueMailRoutine routine) { g_queue_mail.store(routine); }

// Without a registered mail routine this fails with ERROR_SERVICE_NOT_ACTIVE. With no code set,
// the body is passed on unchanged, even when null; otherwise a null body counts as empty and the
// status text follows it.
BOOL StatusText::MailText(const BatchJob& job, int kind, const char* body) {
  QueueMailRoutine queue_mail = g_queue_mail.load();
  if (!queue_mail) {
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return FALSE;
  }
  if (!has_own_code_ && !has_system_code_) return queue_mail(job, kind, body);
  GUserText text(body ? body : "");
  text += GetText();
  const std::string extra = static_cast<const char*>(text);
  return queue_mail(job, kind, extra.c_str());
}

BOOL StatusText::MailString(const BatchJob& job, int kind, UINT string_id) {
  GUserText body;
  body.LoadStringResource(ResourceModule(), string_id);
  const std::string text = static_cast<const char*>(body);
  return MailText(job, kind, text.c_str());
}
