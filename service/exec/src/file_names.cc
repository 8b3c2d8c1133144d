// The forms of file names: local or on another host (LocalPathOf), a local name resolved against
// a directory, the base name, and the two sides of a staging list entry.
#include "exec/staging.h"
#include "multibyte_text.h"

namespace exec {

namespace {

constexpr char kBackslash = '\\';

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The offset just past the first `count` characters of `text` (its size when shorter).
size_t PastCharacters(const std::string& text, size_t count) {
  size_t at = 0;
  for (size_t i = 0; i < count && at < text.size(); ++i) at = text::NextCharacter(text, at);
  return at;
}

// Whether the last character of `text` is a single-byte separator.
bool EndsWithSeparator(const std::string& text) {
  size_t last = std::string::npos;
  for (size_t at = 0; at < text.size(); at = text::NextCharacter(text, at)) last = at;
  return last != std::string::npos && text::NextCharacter(text, last) == last + 1 &&
         IsSeparator(text[last]);
}

}  // namespace

bool LocalPathOf(const std::string& name, std::string* local_path) {
  if (name.size() >= 2 && name[0] == kBackslash && name[1] == kBackslash) {
    size_t host_end = text::FindCharacter(name, kBackslash, 2);
    if (host_end == std::string::npos) {
      if (local_path) *local_path = name;
      return true;
    }
    if (!text::IsThisComputer(name.substr(2, host_end - 2))) return false;
    if (local_path) *local_path = name.substr(host_end + 1);
    return true;
  }
  // host:path: a ':' at the third character or later (a drive letter's is the second).
  size_t colon = text::FindCharacter(name, ':', PastCharacters(name, 2));
  if (colon != std::string::npos) return false;
  if (local_path) *local_path = name;
  return true;
}

std::string ResolveAgainstDirectory(const std::string& name, const std::string& directory) {
  size_t second = PastCharacters(name, 1);
  if (second < name.size() && name[second] == ':' &&
      text::NextCharacter(name, second) == second + 1)
    return name;
  if (directory.empty()) return name;
  if (!name.empty() && IsSeparator(name[0]))
    return directory.substr(0, PastCharacters(directory, 2)) + name;
  if (EndsWithSeparator(directory)) return directory + name;
  return directory + kBackslash + name;
}

std::string BaseNameOf(const std::string& name) {
  size_t last = text::FindLastCharacterOf(name, "/\\:");
  return last == std::string::npos ? name : name.substr(last + 1);
}

void SplitInFileEntry(const std::string& entry, std::string* local_name, std::string* source) {
  size_t equals = text::FindCharacter(entry, '=');
  if (equals == std::string::npos) {
    if (local_name) *local_name = BaseNameOf(entry);
    if (source) *source = entry;
    return;
  }
  if (local_name) *local_name = entry.substr(0, equals);
  if (source) *source = entry.substr(equals + 1);
}

void SplitOutFileEntry(const std::string& entry, std::string* destination,
                       std::string* local_name) {
  size_t equals = text::FindCharacter(entry, '=');
  if (equals == std::string::npos) {
    if (destination) *destination = entry;
    if (local_name) *local_name = BaseNameOf(entry);
    return;
  }
  if (destination) *destination = entry.substr(0, equals);
  if (local_name) *local_name = entry.substr(equals + 1);
}

}  // namespace exec
