// The name under which an output file that could not be delivered is kept in the owner's home
// directory: an 8.3 name made of the job id and the file's index.
#include <cstdio>

#include "exec/staging.h"
#include "multibyte_text.h"

namespace exec {

namespace {

constexpr size_t kStemBytes = 8;
constexpr int kStandardOutputIndex = -1;
constexpr int kStandardErrorIndex = -2;
constexpr int kLastOutputFile = 99;

}  // namespace

std::string SaveCopyName(const std::string& job_id, int index) {
  char extension[8];
  if (index == kStandardOutputIndex) {
    std::snprintf(extension, sizeof extension, "o");
  } else if (index == kStandardErrorIndex) {
    std::snprintf(extension, sizeof extension, "e");
  } else if (index >= 1 && index <= kLastOutputFile) {
    std::snprintf(extension, sizeof extension, "s%2d", index);
  } else {
    return {};
  }
  std::string stem;
  for (size_t at = 0; at < job_id.size();) {
    size_t next = text::NextCharacter(job_id, at);
    if (next == at + 1 && job_id[at] == '.') {
      at = next;
      continue;
    }
    if (stem.size() + (next - at) > kStemBytes) break;  // a double-byte character is not split
    char c = job_id[at];
    if (next == at + 1 && (c == '/' || c == '\\' || c == ':'))
      stem.push_back('_');
    else
      stem.append(job_id, at, next - at);
    at = next;
  }
  return stem + "." + extension;
}

}  // namespace exec
