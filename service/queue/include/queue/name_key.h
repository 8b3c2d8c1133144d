// The form names and job ids are compared by: the text upper-cased the way GUserText does it, so
// that two names equal by GUserText equality after ToUpper have the same key.
#pragma once

#include <string>

namespace queue {

// The upper-cased bytes of `name` (a null name counts as the empty text).
std::string NameKey(const char* name);

}  // namespace queue
