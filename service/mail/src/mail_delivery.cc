// The delivery of one mail entry to each of its recipients, and the notices written to a
// computer's event log.
#include <cstring>
#include <string>
#include <vector>

#include "host/event_report.h"
#include "host/status_text.h"
#include "mail/mail_queue.h"
#include "platform/error.h"
#include "platform/eventlog.h"
#include "ucstring/user_text.h"

namespace mail {
namespace {

// Runs on the mail thread, which passes in one opened entry at a time with the SMTP settings. The
// entry's three values are read first, then its recipients are served in order, each through the
// event log or by SMTP. The outcome decides the entry's fate: on TRUE the thread deletes the key,
// on FALSE the key stays for the next scan, its list cut down to the recipients still waiting.
constexpr WORD kNoticeCategory = 2;

// Reads a string or multi-string value whole; false when it is missing or of another type.
bool ReadText(HKEY key, const char* name, DWORD wanted_type, std::string* text) {
  DWORD type = 0;
  DWORD size = 0;
  // The first call asks only for type and size, so the buffer can be made to fit before the second
  // fetches the data.
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != wanted_type)
    return false;
  std::string bytes(size, '\0');
  if (size > 0 && RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()),
                                   &size) != ERROR_SUCCESS)
    return false;
  // The second call sets the size again, so a value that shrank between the calls leaves no
  // padding.
  bytes.resize(size);
  *text = std::move(bytes);
  return true;
}

// Splits at each NUL and stops at the first empty string: the bytes a, NUL, b, NUL, NUL give "a"
// and "b". A last string without its NUL is still taken.
std::vector<std::string> SplitMultiString(const std::string& bytes) {
  std::vector<std::string> entries;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    if (end == start) break;  // the final NUL
    entries.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

// A recipient that begins with two backslashes (code-page characters) is a computer.
bool IsComputer(const std::string& recipient) {
  GUserText text(recipient.c_str());
  char first[4] = "";
  char second[4] = "";
  if (text.GetCodePageCharAt(0, first, CP_ACP) <= 0) return false;
  if (text.GetCodePageCharAt(1, second, CP_ACP) <= 0) return false;
  return std::string(first) == "\\" && std::string(second) == "\\";
}

}  // namespace

int NotifyEventLog(const char* /*subject*/, const char* message, const char* computer) {
  HANDLE source = RegisterEventSourceA(computer, kEventSourceName);
  if (!source) source = RegisterEventSourceA(nullptr, kEventSourceName);
  // The error judged here is that of the local log, the second attempt.
  if (!source) return GetLastError() == ERROR_ACCESS_DENIED ? kMailFailed : kMailTryLater;
  LPCSTR strings[] = {message};
  int result = kMailDelivered;
  if (!ReportEventA(source, EVENTLOG_INFORMATION_TYPE, kNoticeCategory, kEventNotice, nullptr, 1, 0,
                    strings, nullptr))
    result = GetLastError() == ERROR_ACCESS_DENIED ? kMailFailed : kMailTryLater;
  DeregisterEventSource(source);
  return result;
}

BOOL DeliverMailEntry(HKEY entry, const SmtpSettings& settings) {
  std::string recipients, message, subject;
  if (!ReadText(entry, "Recipient", REG_MULTI_SZ, &recipients) ||
      !ReadText(entry, "Message", REG_SZ, &message) ||
      !ReadText(entry, "Subject", REG_SZ, &subject))
    return FALSE;
  // The stored size counts the closing NUL: "Hi" is read as 3 bytes and cut to 2 here.
  message.resize(strlen(message.c_str()));
  subject.resize(strlen(subject.c_str()));
  std::vector<std::string> keep;
  for (const std::string& recipient : SplitMultiString(recipients)) {
    int result = IsComputer(recipient)
                     ? NotifyEventLog(subject.c_str(), message.c_str(), recipient.c_str())
                     : SendJobMail(settings, subject.c_str(), message.c_str(), recipient.c_str());
    if (result == kMailDelivered) continue;
    if (result == kMailFailed) {
      StatusText status;
      status.SetError(GetLastError());
      status.Report(kDebugFilesAndMail, EVENTLOG_INFORMATION_TYPE, kEventMailFailed, nullptr, 0,
                    {recipient.c_str()});
      continue;
    }
    keep.push_back(recipient);  // kMailTryLater, and any other answer
  }
  // With nobody left to retry the entry is finished, even if some recipients were dropped.
  if (keep.empty()) return TRUE;
  std::string bytes;
  for (const std::string& recipient : keep) {
    bytes += recipient;
    bytes.push_back('\0');
  }
  bytes.push_back('\0');
  // Only the recipients still waiting are stored, so a rescan does not send the notice again to
  // those already served.
  RegSetValueExA(entry, "Recipient", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                 static_cast<DWORD>(bytes.size()));
  return FALSE;
}

}  // namespace mail
