// Which routing destinations are queues of this server: a plain queue name, \\<this
// computer>\queue and queue@<this computer>; every other form names a queue of another server.
#include "exec/routing.h"
#include "multibyte_text.h"

namespace exec {

bool LocalQueueOf(const std::string& destination, std::string* queue) {
  if (destination.size() >= 2 && destination[0] == '\\' && destination[1] == '\\') {
    size_t host_end = text::FindCharacter(destination, '\\', 2);
    std::string host =
        destination.substr(2, host_end == std::string::npos ? std::string::npos : host_end - 2);
    if (!text::IsThisComputer(host)) return false;
    if (queue)
      *queue = host_end == std::string::npos ? std::string() : destination.substr(host_end + 1);
    return true;
  }
  size_t at = text::FindLastCharacterOf(destination, "@");
  if (at != std::string::npos) {
    if (!text::IsThisComputer(destination.substr(at + 1))) return false;
    if (queue) *queue = destination.substr(0, at);
    return true;
  }
  if (queue) *queue = destination;
  return true;
}

}  // namespace exec
