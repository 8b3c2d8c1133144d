// String-table resources of catalogs: blocks found by number, their bytes in the Win32 layout,
// and LoadStringA/W on top of them.
#include "platform/resource.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/nls.h"
#include "resource/catalog.h"
#include "resource/module_table.h"

namespace platform {
namespace {

// An integer resource, or "#n"; 0 for names that are neither.
DWORD ResourceNumber(LPCSTR name) {
  // Any value below 0x10000 is the number itself, not an address, and must not be dereferenced.
  if (IS_INTRESOURCE(name)) return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(name));
  if (name[0] != '#') return 0;
  char* end = nullptr;
  unsigned long value = std::strtoul(name + 1, &end, 10);
  // The whole rest must be digits: "#7" gives 7, while "#7x" and "#70000" give 0, as does a bare
  // "#".
  return end && *end == '\0' && value <= 0xFFFF ? static_cast<DWORD>(value) : 0;
}

// The string `id` of a module, or null with the last error set.
const std::u16string* FindString(const std::shared_ptr<Catalog>& catalog, HINSTANCE module,
                                 UINT id) {
  // The catalog look-up has already failed and reported its error, so none is set here.
  if (!catalog) return nullptr;
  auto it = catalog->strings.find(static_cast<WORD>(id));
  // The cast above keeps only 16 bits, so 0x10005 would find string 5; the range check rejects it.
  if (id > 0xFFFF || it == catalog->strings.end()) {
    Fail(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  // Points into the catalog, so the caller must hold its shared_ptr while using the text.
  return &it->second;
}

}  // namespace
}  // namespace platform

using platform::FailWith;

HRSRC FindResourceExA(HMODULE module, LPCSTR type, LPCSTR name, WORD language) {
  if (!type || !name) return FailWith(ERROR_INVALID_PARAMETER, nullptr);
  DWORD error = 0;
  std::shared_ptr<platform::Catalog> catalog = platform::CatalogOf(module, &error);
  if (!catalog) return FailWith(error, nullptr);
  // Type 6 is the only one served, whether given as an integer or as "#6".
  if (platform::ResourceNumber(type) != 6) return FailWith(ERROR_RESOURCE_TYPE_NOT_FOUND, nullptr);
  DWORD number = platform::ResourceNumber(name);
  auto it = catalog->blocks.find(static_cast<WORD>(number));
  // Zero means the name was no number, so it is refused even if a block 0 existed.
  if (number == 0 || it == catalog->blocks.end())
    return FailWith(ERROR_RESOURCE_NAME_NOT_FOUND, nullptr);
  // The handle is the address of the block inside the catalog and owns nothing; it is good only
  // while the catalog is alive.
  return reinterpret_cast<HRSRC>(const_cast<platform::StringBlock*>(&it->second));
}

// The two calls take type and name in opposite order, so they are swapped here.
HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
  return FindResourceExA(module, type, name, 0);
}

DWORD SizeofResource(HMODULE module, HRSRC resource) {
  DWORD error = 0;
  std::shared_ptr<platform::Catalog> catalog = platform::CatalogOf(module, &error);
  if (!catalog) return FailWith(error, 0);
  // The handle is passed to the catalog instead of being cast back, and a null answer becomes
  // ERROR_INVALID_HANDLE.
  const platform::StringBlock* block = catalog->FindBlock(resource);
  if (!block) return FailWith(ERROR_INVALID_HANDLE, 0);
  return static_cast<DWORD>(block->bytes.size());
}

HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
  DWORD error = 0;
  std::shared_ptr<platform::Catalog> catalog = platform::CatalogOf(module, &error);
  if (!catalog) return FailWith(error, nullptr);
  const platform::StringBlock* block = catalog->FindBlock(resource);
  if (!block) return FailWith(ERROR_INVALID_HANDLE, nullptr);
  // No copy is made: the pointer leads into the catalog's own bytes and dies with the catalog, so
  // callers must keep the module loaded and not write through it.
  return const_cast<BYTE*>(block->bytes.data());
}

LPVOID LockResource(HGLOBAL data) { return data; }

// Nothing was allocated by LoadResource, so there is nothing to release; in Win32, FALSE from this
// call means success.
BOOL FreeResource(HGLOBAL data) { return FALSE; }

int LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int size) {
  if (!buffer || size <= 0) return FailWith(ERROR_INVALID_PARAMETER, 0);
  // Set before any look-up, so each later failure leaves an empty string behind.
  buffer[0] = '\0';
  DWORD error = 0;
  std::shared_ptr<platform::Catalog> catalog = platform::CatalogOf(module, &error);
  if (!catalog) return FailWith(error, 0);
  const std::u16string* text = platform::FindString(catalog, module, id);
  if (!text) return 0;
  // The first call only measures; the second fills a string of exactly that size.
  int bytes = WideCharToMultiByte(CP_ACP, 0, text->data(), static_cast<int>(text->size()), nullptr,
                                  0, nullptr, nullptr);
  if (bytes <= 0) return 0;
  std::string narrow(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, text->data(), static_cast<int>(text->size()), narrow.data(), bytes,
                      nullptr, nullptr);
  // Keep the longest prefix of whole characters that fits with the NUL.
  size_t keep = 0;
  WORD page = static_cast<WORD>(GetACP());
  while (keep < narrow.size()) {
    const char* next = CharNextExA(page, narrow.c_str() + keep, 0);
    size_t step =
        next > narrow.c_str() + keep ? static_cast<size_t>(next - (narrow.c_str() + keep)) : 1;
    // With size 4 and characters of 1, 2 and 2 bytes, keep goes 1, 3 and stops, as 5 exceeds 3.
    // Cutting at a plain byte count could split a character.
    if (keep + step > static_cast<size_t>(size) - 1) break;
    keep += step;
  }
  std::memcpy(buffer, narrow.data(), keep);
  buffer[keep] = '\0';
  return static_cast<int>(keep);
}

int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int size) {
  if (!buffer || size < 0) return FailWith(ERROR_INVALID_PARAMETER, 0);
  DWORD error = 0;
  std::shared_ptr<platform::Catalog> catalog = platform::CatalogOf(module, &error);
  if (!catalog) return FailWith(error, 0);
  const std::u16string* text = platform::FindString(catalog, module, id);
  if (!text) return 0;
  // With size 0 the buffer is really a pointer variable: it receives the address of the catalog's
  // own text, valid only while the catalog lives.
  if (size == 0) {
    *reinterpret_cast<LPCWSTR*>(buffer) = text->c_str();
    return static_cast<int>(text->size());
  }
  // A 10-unit text with size 8 is cut to 7 units plus the NUL.
  size_t keep =
      text->size() < static_cast<size_t>(size) ? text->size() : static_cast<size_t>(size) - 1;
  std::memcpy(buffer, text->data(), keep * sizeof(WCHAR));
  buffer[keep] = 0;
  return static_cast<int>(keep);
}
