// Splitting the names of queues and files of other servers.
#include "qclient/remote_names.h"

namespace qclient {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// "\\HOST\REST": true with both parts non-empty.
bool SplitUnc(const std::string& name, std::string* host, std::string* rest) {
  if (name.size() < 2 || !IsSeparator(name[0]) || !IsSeparator(name[1])) return false;
  size_t end = 2;
  while (end < name.size() && !IsSeparator(name[end])) ++end;
  if (end == 2 || end + 1 >= name.size()) return false;
  *host = name.substr(2, end - 2);
  *rest = name.substr(end + 1);
  return true;
}

}  // namespace

bool SplitQueueDestination(const std::string& destination, std::string* host, std::string* queue) {
  if (SplitUnc(destination, host, queue)) return true;
  size_t at = destination.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= destination.size()) return false;
  *queue = destination.substr(0, at);
  *host = destination.substr(at + 1);
  return true;
}

bool SplitRemoteFileName(const std::string& name, std::string* host, std::string* path) {
  if (SplitUnc(name, host, path)) return true;
  if (name.size() >= 2 && IsSeparator(name[0]) && IsSeparator(name[1])) return false;
  // host:path, the colon at the third character or later (a drive letter is a local path).
  size_t colon = name.find(':', 2);
  if (colon == std::string::npos || colon + 1 >= name.size()) return false;
  if (name.find(':') < 2) return false;
  *host = name.substr(0, colon);
  *path = name.substr(colon + 1);
  return true;
}

}  // namespace qclient
