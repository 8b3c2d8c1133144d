// Whole-character stepping through ANSI text, and the comparison of a host name with this
// computer's.
#include "multibyte_text.h"

#include <cstring>

#include "platform/nls.h"
#include "platform/system.h"
#include "queue/name_key.h"

namespace exec::text {

namespace {

// The longest computer name the system gives (GetComputerNameA).
constexpr size_t kComputerNameChars = 15;

}  // namespace

size_t NextCharacter(const std::string& text, size_t at) {
  if (at >= text.size()) return text.size();
  const char* here = text.c_str() + at;
  size_t next = static_cast<size_t>(CharNextA(here) - text.c_str());
  // A NUL inside the string stops CharNextA; step over it as one byte.
  if (next <= at) next = at + 1;
  return next < text.size() ? next : text.size();
}

size_t CharacterCount(const std::string& text) {
  size_t count = 0;
  for (size_t at = 0; at < text.size(); at = NextCharacter(text, at)) ++count;
  return count;
}

size_t FindCharacter(const std::string& text, char c, size_t from) {
  size_t at = 0;
  while (at < from && at < text.size()) at = NextCharacter(text, at);
  for (; at < text.size(); at = NextCharacter(text, at)) {
    if (text[at] == c && NextCharacter(text, at) == at + 1) return at;
  }
  return std::string::npos;
}

size_t FindLastCharacterOf(const std::string& text, const char* set) {
  size_t found = std::string::npos;
  for (size_t at = 0; at < text.size(); at = NextCharacter(text, at)) {
    if (NextCharacter(text, at) == at + 1 && text[at] != '\0' && std::strchr(set, text[at]))
      found = at;
  }
  return found;
}

bool IsThisComputer(const std::string& host) {
  // A longer name is never this computer's, whatever its first 15 characters are.
  if (host.empty() || CharacterCount(host) > kComputerNameChars) return false;
  char computer[kComputerNameChars + 1] = {};
  DWORD size = sizeof computer;
  if (!GetComputerNameA(computer, &size)) return false;
  return queue::NameKey(host.c_str()) == queue::NameKey(computer);
}

}  // namespace exec::text
