// The forms in which the service names a queue or a file of another server: "\\HOST\QUEUE" or
// "QUEUE@HOST" for a queue, "\\HOST\PATH" or "HOST:PATH" (a ':' at the third character or later)
// for a file. The split is plain text work; which host is this computer is the caller's question.
#pragma once

#include <string>

namespace qclient {

// The host and the queue of a destination. False (outputs untouched) for a destination that names
// no host, or an empty host or queue.
bool SplitQueueDestination(const std::string& destination, std::string* host, std::string* queue);

// The host and the path on that host of a file name of another host. False for a name of neither
// form, or with an empty host or path.
bool SplitRemoteFileName(const std::string& name, std::string* host, std::string* path);

}  // namespace qclient
