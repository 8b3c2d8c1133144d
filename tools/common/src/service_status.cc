// Status texts: msgcat for the service's own codes, the system for Win32 codes.
#include "tools/service_status.h"

#include <cstdio>

#include "nlsbridge/nlsbridge.h"
#include "platform/memory.h"
#include "platform/resource.h"
#include "tools/failure.h"

namespace tools {

namespace {

// Finds the text for a status and prints the failure line, choosing by the top four bits between
// the message catalog and the system's texts. StatusFailure leaves Win32 codes to the shared
// Failure and adds the hexadecimal code itself for the service's own.
constexpr DWORD kServiceCodeBit = 0x10000000;

std::string Hex(DWORD status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(status));
  return text;
}

// msgcat for the user's locale, loaded once; null when it cannot be loaded.
HMODULE MessageCatalog() {
  // A failed load is remembered too, so it is not tried again in this process.
  static HMODULE module = AttachLocaleResDLL("qarden", "msgcat.dll", 3, 0, 0);
  return module;
}

}  // namespace

// The whole top digit must be 1: 0x10000005 matches, 0xD0000001 does not, although its bit 28 is
// set.
bool IsServiceCode(DWORD status) { return (status & 0xF0000000) == kServiceCodeBit; }

std::string ServiceStatusText(DWORD status) {
  if (!IsServiceCode(status)) return ErrorText(status);
  HMODULE catalog = MessageCatalog();
  char* text = nullptr;
  // No arguments are passed, so inserts such as %1 must be left as they are.
  DWORD length =
      catalog ? FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               catalog, status, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr)
              : 0;
  std::string result = length && text ? std::string(text, length) : "Error " + Hex(status);
  if (text) LocalFree(text);
  while (!result.empty() &&
         (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
    result.pop_back();
  return result;
}

int StatusFailure(const char* program, const std::string& what, DWORD status) {
  if (!IsServiceCode(status)) return Failure(program, what, status);
  return Failure(program, what, ServiceStatusText(status) + " (error " + Hex(status) + ")");
}

}  // namespace tools
