// The virtual screen: the desktop window, window DCs, LockWindowUpdate holding back ordinary DCs,
// and message boxes recorded without a user interface.
#include <gtest/gtest.h>

#include "gdi_test_util.h"
#include "platform/error.h"
#include "platform/instance.h"
#include "testing/test_instance.h"

namespace {

// Draws on the desktop window through several DCs, reads the pixels back to see which drawing took
// effect, and reads the list that MessageBoxA adds to. The update lock and the message box list
// are not tied to one DC or one call. TearDown therefore lifts the lock even when an ASSERT ends a
// test early, and the message box test empties the list before and after its use.
class ScreenTest : public ::testing::Test {
 protected:
  void TearDown() override { LockWindowUpdate(nullptr); }
  platform_test::TemporaryInstance instance_;
};

TEST_F(ScreenTest, TheDesktopIsTheScreenOfTheConfiguredSize) {
  ASSERT_TRUE(platform::WriteSetting("screensize", "200x100"));
  HWND desktop = GetDesktopWindow();
  EXPECT_TRUE(IsWindow(desktop));
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 200);
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 100);
  EXPECT_EQ(GetSystemMetrics(SM_CXICON), 32);
  HDC dc = GetDCEx(desktop, nullptr, DCX_WINDOW | DCX_CACHE);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(GetPixel(dc, 0, 0), RGB(0, 128, 128));
  // With a width of 200 the columns run from 0 to 199, so column 200 is the first one outside.
  EXPECT_EQ(GetPixel(dc, 200, 0), CLR_INVALID);
  EXPECT_EQ(SelectObject(dc, CreateBitmap(1, 1, 1, 1, nullptr)), nullptr);  // no bitmaps
  EXPECT_FALSE(DeleteDC(dc));                                               // released, not deleted
  EXPECT_EQ(ReleaseDC(desktop, dc), 1);
  // The DC has already gone back, so a second release reports 0.
  EXPECT_EQ(ReleaseDC(desktop, dc), 0);
  EXPECT_EQ(GetDCEx(reinterpret_cast<HWND>(0x99), nullptr, DCX_WINDOW), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(ScreenTest, ALockedWindowDrawsOnlyThroughLockUpdateDcs) {
  HWND desktop = GetDesktopWindow();
  HDC plain = GetDC(desktop);
  ASSERT_TRUE(LockWindowUpdate(desktop));
  EXPECT_FALSE(LockWindowUpdate(desktop));  // one lock at a time
  HDC locked = GetDCEx(desktop, nullptr, DCX_WINDOW | DCX_CACHE | DCX_LOCKWINDOWUPDATE);
  // Drawing through the ordinary DC still reports success while the lock holds; only the unchanged
  // pixel shows that it had no effect.
  ASSERT_TRUE(PatBlt(plain, 0, 0, 4, 4, BLACKNESS));
  EXPECT_EQ(GetPixel(plain, 0, 0), RGB(0, 128, 128));
  // The 2x2 square covers columns and rows 0 and 1, so (1,1) turns white and (2,2) keeps the
  // desktop colour.
  ASSERT_TRUE(PatBlt(locked, 0, 0, 2, 2, WHITENESS));
  EXPECT_EQ(GetPixel(plain, 1, 1), RGB(255, 255, 255));
  EXPECT_EQ(GetPixel(plain, 2, 2), RGB(0, 128, 128));
  ASSERT_TRUE(LockWindowUpdate(nullptr));
  ASSERT_TRUE(PatBlt(plain, 0, 0, 4, 4, BLACKNESS));
  // Both DCs look at the same screen, so what one draws the other reads.
  EXPECT_EQ(GetPixel(locked, 3, 3), RGB(0, 0, 0));
  ReleaseDC(desktop, plain);
  ReleaseDC(desktop, locked);
}

TEST_F(ScreenTest, MessageBoxesAreRecorded) {
  platform::ClearRecordedMessageBoxes();
  EXPECT_EQ(MessageBoxA(nullptr, "Something failed", "tool", MB_OK), IDOK);
  std::vector<platform::RecordedMessageBox> boxes = platform::RecordedMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].owner, nullptr);
  EXPECT_EQ(boxes[0].text, "Something failed");
  EXPECT_EQ(boxes[0].caption, "tool");
  EXPECT_EQ(boxes[0].type, MB_OK);
  platform::ClearRecordedMessageBoxes();
  EXPECT_TRUE(platform::RecordedMessageBoxes().empty());
}

}  // namespace
