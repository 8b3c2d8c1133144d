// The comparison form of names and job ids (see name_key.h).
#include "queue/name_key.h"

#include "ucstring/user_text.h"

namespace queue {

std::string NameKey(const char* name) {
  GUserText text(name ? name : "");
  text.ToUpper(-1);
  const char* bytes = text;
  return bytes ? std::string(bytes) : std::string();
}

}  // namespace queue
