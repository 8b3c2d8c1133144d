// The text module, the program name and the fetch of fixed texts.
#include "client_texts.h"

#include <cstdlib>

#include "nlsbridge/nlsbridge.h"
#include "platform/memory.h"
#include "platform/resource.h"

namespace client {

namespace {

// Holds the text module and program name that the other functions read, so AttachTexts has to
// succeed before Text or PrintText can return. CopyMessageText does the fetching; a failed fetch
// in Text leads to ExitForMissingTexts.
HMODULE g_text_module = nullptr;
std::string g_program_name;

}  // namespace

bool AttachTexts(const char* module_user, const char* catalog, const char* program_name) {
  HMODULE module = AttachLocaleResDLL(module_user, catalog, 3, 0, 0);
  if (!module) return false;
  g_text_module = module;
  g_program_name = program_name;
  return true;
}

HMODULE TextModule() { return g_text_module; }
const char* ProgramName() { return g_program_name.c_str(); }

bool CopyMessageText(DWORD flags, LPCVOID source, DWORD id, std::string* text) {
  char* fetched = nullptr;
  DWORD length = FormatMessageA(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER, source, id, 0,
                                reinterpret_cast<LPSTR>(&fetched), 0, nullptr);
  if (!length || !fetched) {
    if (fetched) LocalFree(fetched);
    return false;
  }
  // Copied before LocalFree, as FormatMessageA allocated the buffer and leaves its release to the
  // caller.
  text->assign(fetched, length < kTextLimit ? length : kTextLimit);
  LocalFree(fetched);
  return true;
}

void ExitForMissingTexts() {
  // Flushed first so that lines already printed come out ahead of the error text.
  std::fflush(stdout);
  std::fprintf(stderr, "%s", kTextsMissing);
  std::fflush(stderr);
  std::exit(1);
}

std::string Text(DWORD id) {
  std::string text;
  if (!g_text_module || !CopyMessageText(FORMAT_MESSAGE_FROM_HMODULE, g_text_module, id, &text))
    ExitForMissingTexts();
  return text;
}

void PrintText(DWORD id, std::FILE* stream, const char* format) {
  std::string text = Text(id);
  // The text is an argument, so a percent sign in it is printed as it stands.
  std::fprintf(stream, format, text.c_str());
}

}  // namespace client
