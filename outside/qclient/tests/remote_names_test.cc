// The names of queues and files of other servers, split into host and queue or path.
#include "qclient/remote_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Table tests for two functions that split a remote name into a host and the rest. Each row is
// traced by its input and runs one split. The returned bool is compared first, and the outputs
// only for rows expected to be remote. An empty host or queue makes the name local, as "@hostB"
// and "Work@" show.
TEST(RemoteNames, QueueDestinationsOfBothForms) {
  struct Case {
    const char* destination;
    bool remote;
    const char* host;
    const char* queue;
  } cases[] = {
      {"\\\\hostB\\Work", true, "hostB", "Work"},
      {"Work@hostB", true, "hostB", "Work"},
      {"//hostB/Work", true, "hostB", "Work"},
      {"Work", false, "", ""},
      {"@hostB", false, "", ""},
      {"Work@", false, "", ""},
      {"\\\\hostB", false, "", ""},
      {"\\\\hostB\\", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    std::string host, queue;
    EXPECT_EQ(qclient::SplitQueueDestination(c.destination, &host, &queue), c.remote);
    // What host and queue hold after a false result is left unchecked.
    if (!c.remote) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(queue, c.queue);
  }
}

// A lone letter before the first colon is a drive, so "C:\dir\file" is local, while
// "hostB:C:\in\data.txt" splits at that colon and keeps the later one in the path.
TEST(RemoteNames, FileNamesOfBothFormsAndDrivePathsThatAreLocal) {
  struct Case {
    const char* name;
    bool remote;
    const char* host;
    const char* path;
  } cases[] = {
      {"hostB:C:\\in\\data.txt", true, "hostB", "C:\\in\\data.txt"},
      {"\\\\hostB\\C:\\out\\r.txt", true, "hostB", "C:\\out\\r.txt"},
      {"hostB:/srv/data", true, "hostB", "/srv/data"},
      {"C:\\dir\\file", false, "", ""},
      {"data.txt", false, "", ""},
      {"hostB:", false, "", ""},
      {"\\\\hostB", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string host, path;
    EXPECT_EQ(qclient::SplitRemoteFileName(c.name, &host, &path), c.remote);
    if (!c.remote) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(path, c.path);
  }
}

}  // namespace
