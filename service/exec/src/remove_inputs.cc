// Removing the input files fetched for a job from its owner's home directory.
#include "exec/staging.h"
#include "platform/file.h"

namespace exec {

void RemoveInputFiles(const std::vector<std::string>& entries, const std::string& home_directory,
                      int stop_before) {
  size_t end = entries.size();
  if (stop_before >= 0 && static_cast<size_t>(stop_before) < end)
    end = static_cast<size_t>(stop_before);
  for (size_t i = 0; i < end; ++i) {
    std::string local_name;
    SplitInFileEntry(entries[i], &local_name, nullptr);
    if (local_name.empty()) continue;
    const std::string path = ResolveAgainstDirectory(local_name, home_directory);
    if (DeleteFileA(path.c_str())) continue;
    // A read-only file: clear its attributes and try once more.
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path.c_str());
  }
}

}  // namespace exec
