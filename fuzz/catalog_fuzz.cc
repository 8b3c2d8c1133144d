// Fuzz target: arbitrary bytes as a catalog file (the text form of a resource module: strings,
// messages, bitmaps). The bytes are written to a file and loaded as a module; the catalog check
// must agree with the load. From a loaded catalog every identifier the input names is read back
// through the calls the service and its tools use: LoadStringA into buffers of several sizes,
// LoadStringW's read-only form, GUserText's LoadStringResource, the string-table blocks, and
// FormatMessageA with every insert given a string that reads as either kind of string (so whatever
// printf form an insert asks for, the argument it reads is valid).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/error.h"
#include "platform/instance.h"
#include "platform/memory.h"
#include "platform/resource.h"
#include "ucstring/user_text.h"

namespace {

using fuzz::Check;

std::string g_root;
std::string g_path;

void RemoveRoot() {
  std::error_code ignored;
  std::filesystem::remove_all(g_root, ignored);
}

// The numbers that begin the input's lines (entry identifiers, in decimal or 0x hexadecimal).
std::set<DWORD> NamedIds(const uint8_t* data, size_t size) {
  std::set<DWORD> ids;
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at < text.size() && ids.size() < 64) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    size_t begin = line.find_first_not_of(" \t");
    if (begin != std::string::npos && std::isdigit(static_cast<unsigned char>(line[begin])))
      ids.insert(static_cast<DWORD>(std::strtoul(line.c_str() + begin, nullptr, 0)));
    at = end + 1;
  }
  return ids;
}

void ReadStrings(HMODULE module, DWORD id) {
  for (int size : {1, 2, 7, 64, 4096}) {
    std::vector<char> buffer(size + 1, 'X');
    int n = LoadStringA(module, id, buffer.data(), size);
    Check(n >= 0 && n < size + (size == 0));
    Check(buffer[n] == '\0' && buffer[size] == 'X');
    Check(std::strlen(buffer.data()) == static_cast<size_t>(n));
  }
  LPWSTR units = nullptr;
  int length = LoadStringW(module, id, reinterpret_cast<LPWSTR>(&units), 0);
  if (length > 0) {
    Check(units != nullptr);
    volatile WCHAR last = units[length - 1];  // the whole string is readable
    (void)last;
  }
  GUserText text;
  text.LoadStringResource(module, id);
  (void)static_cast<const char*>(text);
  if (HRSRC block = FindResourceA(module, MAKEINTRESOURCEA(id / 16 + 1), RT_STRING)) {
    DWORD block_size = SizeofResource(module, block);
    const BYTE* bytes = static_cast<const BYTE*>(LockResource(LoadResource(module, block)));
    Check(bytes != nullptr || block_size == 0);
    // Sixteen counted strings, exactly filling the block.
    DWORD at = 0;
    for (int i = 0; i < 16; ++i) {
      Check(at + 2 <= block_size);
      DWORD count = bytes[at] | (bytes[at + 1] << 8);
      at += 2 + 2 * count;
    }
    Check(at == block_size);
  }
}

void FormatMessages(HMODULE module, DWORD id) {
  // Valid read as either kind of string: "insert" in 8-bit text, and three UTF-16 units then a
  // NUL unit.
  alignas(8) static const char kInsert[] = {'i', 'n', 's', 'e', 'r', 't', 0, 0, 0, 0};
  DWORD_PTR arguments[100];
  for (DWORD_PTR& argument : arguments) argument = reinterpret_cast<DWORD_PTR>(kInsert);
  for (DWORD width : {0u, 0xFFu, 12u}) {
    char* text = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                 FORMAT_MESSAGE_ARGUMENT_ARRAY | width,
                             module, id, 0, reinterpret_cast<LPSTR>(&text), 0,
                             reinterpret_cast<va_list*>(arguments));
    if (n && (!text || std::strlen(text) != n)) {
      std::fprintf(stderr, "message 0x%X (width %u): length %u, but %zu bytes before the NUL\n",
                   static_cast<unsigned>(id), static_cast<unsigned>(width),
                   static_cast<unsigned>(n), text ? std::strlen(text) : 0);
      std::abort();
    }
    if (text) LocalFree(text);
  }
  char fixed[32];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, module, id,
                           0, fixed, sizeof fixed, nullptr);
  if (n) Check(n < sizeof fixed && std::strlen(fixed) == n);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/qarden-fuzz-XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  g_root = pattern;
  g_path = g_root + "/fuzz.cat";
  platform::SetInstanceRoot(g_root);
  std::atexit(RemoveRoot);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  {
    std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::string problem;
  bool valid = platform::CheckCatalogFile(g_path, &problem);
  HMODULE module = LoadLibraryA(g_path.c_str());
  Check(valid == (module != nullptr));
  if (!valid) {
    Check(!problem.empty());
    return 0;
  }
  for (DWORD id : NamedIds(data, size)) {
    ReadStrings(module, id);
    FormatMessages(module, id);
  }
  Check(FreeLibrary(module));
  return 0;
}
