// A catalog: the string table, message table and bitmaps of one resource module, read from the
// system's own text format. Strings are kept in UTF-16 and also as the Win32 string-table blocks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"
#include "resource/pixel_grid.h"

namespace platform {

struct StringBlock {
  WORD number = 0;          // block id / 16 + 1
  std::vector<BYTE> bytes;  // 16 x (WORD length, length UTF-16 units)
};

struct Catalog {
  std::string path;
  LANGID language = 0;  // 0: neutral, matches any language asked for
  std::map<WORD, std::u16string> strings;
  std::map<DWORD, std::u16string> messages;
  std::map<WORD, StringBlock> blocks;
  // Bitmap resources by name: "#ID" for a number, else the name in upper case.
  std::map<std::string, PixelGrid> bitmaps;

  const StringBlock* FindBlock(const void* address) const;
};

// Parses catalog text; null with *problem set when it is malformed.
std::shared_ptr<Catalog> ParseCatalog(const std::string& text, const std::string& path,
                                      std::string* problem);

// The system's message texts for Win32 codes (system_messages.cc); null when a code has none.
const char* SystemMessageText(DWORD code);

}  // namespace platform
