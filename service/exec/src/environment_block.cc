// The environment block's ordered insert and look-up.
#include "exec/environment_block.h"

#include <cstring>

namespace exec {
namespace {

// Compares the names of two entries (each ends at '=' or NUL) folding a-z to A-Z.
int CompareNames(const char* a, const char* b) {
  for (;; ++a, ++b) {
    // Reading '=' as 0 lets a bare name match a whole entry, and a shorter name sorts first: "A=1"
    // against "AB" compares 0 with 'B' and gives -1.
    unsigned ca = (*a == '=') ? 0 : static_cast<unsigned char>(*a);
    unsigned cb = (*b == '=') ? 0 : static_cast<unsigned char>(*b);
    if (ca >= 'a' && ca <= 'z') ca -= 'a' - 'A';
    if (cb >= 'a' && cb <= 'z') cb -= 'a' - 'A';
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

}  // namespace

// Walks the NUL-terminated entries in order; without a match it returns the offset where the name
// belongs, which Set uses as its insertion point.
size_t EnvironmentBlock::Find(const char* name, bool* found) const {
  *found = false;
  size_t at = 0;
  while (at < bytes_.size()) {
    int order = CompareNames(bytes_.c_str() + at, name);
    if (order == 0) *found = true;
    // Stopping at the first entry not below the name is right only while the block stays sorted.
    if (order >= 0) return at;
    at += std::strlen(bytes_.c_str() + at) + 1;
  }
  return at;
}

bool EnvironmentBlock::Get(const char* name, std::string* value) const {
  bool found = false;
  size_t at = Find(name, &found);
  if (!found) return false;
  const char* entry = bytes_.c_str() + at;
  const char* equals = std::strchr(entry, '=');
  *value = equals ? equals + 1 : "";
  return true;
}

BOOL EnvironmentBlock::Set(const char* name, const char* value) {
  if (!name || !*name || *name == '=') return FALSE;
  std::string entry = name;
  if (value) {
    entry += '=';
    entry += value;
  }
  bool found = false;
  size_t at = Find(entry.c_str(), &found);
  // Removing the old entry with its NUL leaves `at` on the next entry, so the replacement keeps
  // the order.
  if (found) bytes_.erase(at, std::strlen(bytes_.c_str() + at) + 1);
  entry += '\0';
  bytes_.insert(at, entry);
  return TRUE;
}

}  // namespace exec
