// ReportClientError: the code table, the fallbacks and the stream by program name.
#include "client_error.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client_texts.h"
#include "nlsbridge/nlsbridge.h"
#include "platform/nls.h"

namespace {

// Turns a status code into one printed line. ReportClientError picks the stream, writes the
// program and job prefix, then looks the code up with ClientErrorTextId; a hit is fetched from the
// text module, a miss goes to FallbackText. That asks the system first, then msgcat, then builds a
// numbered line. The msgcat handle and its conversion flag stay cached for later reports.
struct CodeText {
  DWORD code;
  DWORD id;
};

// clang-format off
constexpr CodeText kCodeTexts[] = {
    {0, 0x380},
    {0x10000001, 0x381}, {0x10000002, 0x382}, {0x10000003, 0x382}, {0x10000004, 0x383},
    {0x10000005, 0x384}, {0x10000006, 0x385}, {0x10000007, 0x386}, {0x10000008, 0x387},
    {0x10000009, 0x388}, {0x1000000a, 0x389}, {0x1000000b, 0x390}, {0x1000000c, 0x391},
    {0x1000000d, 0x392}, {0x1000000e, 0x393}, {0x1000000f, 0x394}, {0x10000010, 0x382},
    {0x10000011, 0x395}, {0x10000012, 0x396}, {0x10000013, 0x397}, {0x10000014, 0x398},
    {0x10000015, 0x399}, {0x10000016, 0x400}, {0x10000017, 0x401}, {0x10000018, 0x402},
    {0x10000019, 0x403}, {0x1000001a, 0x404}, {0x1000001b, 0x405}, {0x1000001d, 0x406},
    {0x1000001e, 0x407}, {0x1000001f, 0x408}, {0x10000020, 0x409}, {0x10000021, 0x416},
    {0x10000022, 0x410}, {0x10000023, 0x413}, {0x10000024, 0x414}, {0x10000025, 0x415},
    {0x10000026, 0x411}, {0x10000027, 0x412},
};
// clang-format on

HMODULE g_message_module = nullptr;
bool g_oem_conversion = false;

// msgcat, loaded on first need; a failed load is tried again at the next report.
HMODULE MessageModule() {
  if (!g_message_module) {
    std::string user = std::string(client::ProgramName()) + ".exe";
    g_message_module = AttachLocaleResDLL(user.c_str(), "msgcat.dll", 3, 0, 0);
    // Settled once, when the load succeeds; later calls skip this block and reuse the flag.
    if (g_message_module) g_oem_conversion = GetOEMCP() != GetACP();
  }
  return g_message_module;
}

std::string FallbackText(DWORD code) {
  std::string text;
  if (client::CopyMessageText(kSystemTextFlags, nullptr, code, &text)) return text;
  if (HMODULE module = MessageModule();
      module && client::CopyMessageText(FORMAT_MESSAGE_FROM_HMODULE, module, code, &text)) {
    if (g_oem_conversion) {
      // CharToOemA needs a writable buffer that ends in a NUL, and it may convert in place.
      std::vector<char> converted(text.begin(), text.end());
      converted.push_back('\0');
      CharToOemA(converted.data(), converted.data());
      text = converted.data();
    }
    return text;
  }
  char buffer[64];
  // The cast makes codes with the top bit set negative: 0xC0000001 prints as -1073741823.
  std::snprintf(buffer, sizeof buffer, "Error %d occurred", static_cast<int>(code));
  return buffer;
}

}  // namespace

DWORD ClientErrorTextId(DWORD code) {
  for (const CodeText& entry : kCodeTexts)
    if (entry.code == code) return entry.id;
  // 0 can mean "no entry" because no row of the table uses it as an identifier.
  return 0;
}

void ReportClientError(DWORD code, const char* job_id) {
  const char* program = client::ProgramName();
  std::FILE* stream = std::strcmp(program, "Runctl") == 0 ? stdout : stderr;
  // Written before the text is fetched, so it also precedes the fixed text when that fetch ends
  // the program.
  std::fprintf(stream, "%s[%s]: ", program, job_id ? job_id : "");
  DWORD id = ClientErrorTextId(code);
  std::string text = id ? client::Text(id) : FallbackText(code);
  std::fprintf(stream, "%s\n", text.c_str());
  std::fflush(stream);
}
