/*
 * Drives ReportEventText and StatusText against an open event source and reads the written records
 * back to check them. ReportEventText first compares an event's mask with the server's debug mask,
 * then writes the caller's strings plus one error text. StatusText collects codes through
 * SetError, and its Report passes the collected text along as that last string. ReadEvents returns
 * the whole list so far, so tests compare counts or start from an empty list.
 */
#include "host/event_report.h"

#include <gtest/gtest.h>

#include <iterator>

#include "host/status_text.h"
#include "host_test_support.h"
#include "qclient/protocol.h"

namespace {

using platform_test::EventRecord;
using platform_test::ReadEvents;

class EventReport : public host_test::HostFixture {};

TEST_F(EventReport, DebugMaskFiltersEventsButMaskZeroIsAlwaysWritten) {
  // One shared bit is enough: housekeeping against start-stop plus housekeeping is written, while
  // start-stop against requests shares none and is dropped.
  struct Case {
    DWORD server_debug;
    DWORD event_mask;
    bool written;
  } cases[] = {
      {0, kDebugRequestBodies, false},
      {kDebugHousekeeping, kDebugStartStop | kDebugHousekeeping, true},
      {0, 0, true},
      {kDebugAll, kDebugFilesAndMail, true},
      {kDebugStartStop, kDebugRequests, false},
  };
  // Distinct identifiers tell the records apart.
  const DWORD ids[] = {kEventRequestRead, kEventRequestBodyRead, kEventReplyWritten,
                       kEventReplyBodyWritten, kEventRequestFinished};
  static_assert(std::size(ids) == std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    DWORD id = ids[i];
    SCOPED_TRACE(testing::Message() << std::hex << c.server_debug << " " << c.event_mask);
    // Set directly, because SetDebug also writes to the Server key, which this fixture does not
    // open.
    server_.debug_.store(c.server_debug);
    size_t before = ReadEvents().size();
    // A filtered event still returns true; only the record count shows that it was dropped.
    EXPECT_TRUE(
        ReportEventText(c.event_mask, EVENTLOG_INFORMATION_TYPE, id, nullptr, 0, {"x"}, nullptr));
    auto after = ReadEvents();
    ASSERT_EQ(after.size(), before + (c.written ? 1 : 0));
    if (c.written) {
      EXPECT_EQ(after.back().id, id);
      // The caller's strings are followed by the error text, empty here.
      EXPECT_EQ(after.back().strings, (std::vector<std::string>{"x", ""}));
    }
  }
}

TEST_F(EventReport, NothingIsWrittenWithoutAnEventSource) {
  CloseEventSource();
  EXPECT_FALSE(
      ReportEventText(0, EVENTLOG_ERROR_TYPE, kEventKeyNotOpened, nullptr, 0, {}, nullptr));
  // The mask is tested before the source is needed, so a filtered event succeeds even with the
  // source closed.
  EXPECT_TRUE(ReportEventText(kDebugRequestBodies, EVENTLOG_ERROR_TYPE, kEventRequestFinished,
                              nullptr, 0, {}, nullptr));
  EXPECT_TRUE(ReadEvents().empty());
}

TEST_F(EventReport, StatusTextKeepsOneCodeOfEachKind) {
  StatusText status;
  status.SetError(0x10000000);  // no number behind the bit: nothing recorded
  EXPECT_FALSE(status.has_own_code());
  status.SetError(0);
  EXPECT_FALSE(status.has_system_code());
  status.SetError(BATCH_ERR_NOT_SUPPORTED);
  status.SetError(ERROR_ACCESS_DENIED);
  // The own code is kept without its marker bit: 0x10000013 gives 0x13, while the text shows the
  // full value.
  EXPECT_EQ(status.own_code(), 0x13u);
  EXPECT_EQ(status.system_code(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  std::string text = static_cast<const char*>(status.GetText());
  // The heading, then the line of the own code with its msgcat text, then the Win32 line.
  size_t own = text.find("0x10000013");
  size_t system = text.find(" 5: ");
  EXPECT_NE(own, std::string::npos) << text;
  EXPECT_NE(system, std::string::npos) << text;
  EXPECT_LT(own, system);
  status.Reset();
  EXPECT_FALSE(status.has_own_code() || status.has_system_code());
  EXPECT_TRUE(status.GetText().IsEmpty());
}

TEST_F(EventReport, StatusReportCarriesTheTextAsTheLastString) {
  StatusText status;
  ASSERT_TRUE(status.Report(0, EVENTLOG_WARNING_TYPE, kEventAnotherServerRunning, nullptr, 0, {}));
  status.SetError(ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(status.Report(0, EVENTLOG_ERROR_TYPE, kEventQueueNotLoaded, nullptr, 0, {"Queue1"}));
  auto events = ReadEvents();
  ASSERT_EQ(events.size(), 2u);
  // With no code recorded the text is still added, as an empty string, so its position stays
  // fixed.
  EXPECT_EQ(events[0].strings, std::vector<std::string>{""});
  ASSERT_EQ(events[1].strings.size(), 2u);
  EXPECT_EQ(events[1].strings[0], "Queue1");
  EXPECT_NE(events[1].strings[1].find("2"), std::string::npos);
}

}  // namespace
