// The comparison form of names and job ids (see name_key.h).
#include "queue/name_key.h"

#include <cstring>

#include "ucstring/user_text.h"

namespace queue {

std::string NameKey(const char* name) {
  if (!name) return std::string();
  // Plain ASCII upper-cases letter by letter as GUserText does; other text goes through it.
  std::string key;
  for (const char* at = name; *at; ++at) {
    unsigned char c = static_cast<unsigned char>(*at);
    if (c >= 0x80) {
      key.clear();
      break;
    }
    key.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
  }
  if (key.size() == std::strlen(name)) return key;
  GUserText text(name);
  text.ToUpper(-1);
  const char* bytes = text;
  return bytes ? std::string(bytes) : std::string();
}

}  // namespace queue
