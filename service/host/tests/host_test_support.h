// Test support for the host: a temporary instance with the English catalogs, an open event source
// and a server object, and a reader of the event records written.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/batch_server.h"
#include "host/event_report.h"
#include "platform/eventlog.h"
#include "platform/instance.h"
#include "platform/resource.h"
#include "testing/event_records.h"
#include "testing/test_instance.h"

namespace host_test {

using platform_test::EventRecord;
using platform_test::ReadEvents;

// A temporary instance whose resource folder holds the built English catalogs, with the service's
// resource module loaded, an event source open and a server object in place.
class HostFixture : public testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::path built = fs::read_symlink("/proc/self/exe").parent_path() / "resources";
    fs::copy(built, fs::path(instance_.root()) / "resources", fs::copy_options::recursive);
    resources_ = LoadLibraryA((instance_.root() + "/resources/en/qardenres.cat").c_str());
    ASSERT_NE(resources_, nullptr);
    SetResourceModule(resources_);
    SetTheServer(&server_);
    ASSERT_TRUE(OpenEventSource());
  }
  void TearDown() override {
    CloseEventSource();
    SetTheServer(nullptr);
    SetResourceModule(nullptr);
    FreeLibrary(resources_);
  }

  platform_test::TemporaryInstance instance_;
  HMODULE resources_ = nullptr;
  BatchServer server_;
};

}  // namespace host_test
