// The environment block of a job: "NAME=value" entries, each ended by a NUL, kept sorted by name
// (bytes compared unsigned after folding a-z to A-Z, the name ending at its first '='), and one
// more NUL after the last entry. A later entry of a name replaces the earlier one.
#pragma once
#include <string>

#include "platform/types.h"

namespace exec {

class EnvironmentBlock {
 public:
  // The entries with their NULs, without the final NUL (0 for an empty block).
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // The block as process creation takes it (the final NUL included).
  const char* data() const { return bytes_.c_str(); }
  // The value of `name` (compared ignoring letter case); false when the block has none.
  bool Get(const char* name, std::string* value) const;
  // Offset of the entry named `name` (*found true), or of the entry before which it belongs, or
  // size() (*found false).
  size_t Find(const char* name, bool* found) const;
  // Inserts or replaces one entry: name=value, or, with a null value, `name` is a whole entry
  // (name=value) stored unchanged. FALSE for a null or empty name, or an entry without a name;
  // the block is then unchanged.
  BOOL Set(const char* name, const char* value);

 private:
  std::string bytes_;
};

}  // namespace exec
