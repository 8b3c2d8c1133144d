// Own mode's dragging over the virtual screen: counted shows, the screen put back by the last
// hide, moves, the window lock, and the window kept from StartDrag to EndDrag.
#include "test_support.h"

namespace {

using glyphkit_test::kMagenta;
using glyphkit_test::MakeBitmap;

class DragTest : public glyphkit_test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_FALSE(glyphkit_testing::SharedLibraryMode());
    ASSERT_TRUE(list_.Create(2, 2, ILC_MASK, 1, 1));
    auto image = MakeBitmap({"rm", "rr"});
    ASSERT_EQ(list_.AddMasked(image.get(), kMagenta), 0);
    screen_ = GetDC(nullptr);
  }
  void TearDown() override {
    list_.EndDrag();
    ReleaseDC(nullptr, screen_);
    InstanceTest::TearDown();
  }
  // The 4 x 2 screen area at (10, 10) as letters.
  std::string Screen() {
    std::string text;
    for (int y = 10; y < 12; ++y) {
      for (int x = 10; x < 14; ++x) {
        COLORREF pixel = GetPixel(screen_, x, y);
        char c = '?';
        for (const auto& [colour, name] : glyphkit_test::Legend())
          if (colour == pixel) c = name;
        text += c;
      }
      text += '\n';
    }
    return text;
  }
  CCorvImageList list_;
  HDC screen_ = nullptr;
};

TEST_F(DragTest, TwoShowsNeedTwoHidesBeforeTheScreenIsRestored) {
  const std::string clean = "tttt\ntttt\n";
  ASSERT_EQ(Screen(), clean);
  ASSERT_TRUE(list_.StartDrag(nullptr, 0, 11, 11, 1, 1));
  EXPECT_EQ(Screen(), clean);  // not shown yet
  ASSERT_TRUE(list_.DragShow(TRUE));
  EXPECT_EQ(Screen(), "rttt\nrrtt\n");
  ASSERT_TRUE(list_.DragShow(TRUE));
  ASSERT_TRUE(list_.DragShow(FALSE));
  EXPECT_EQ(Screen(), "rttt\nrrtt\n");
  ASSERT_TRUE(list_.DragShow(FALSE));
  EXPECT_EQ(Screen(), clean);
  ASSERT_TRUE(list_.DragShow(FALSE));  // no show to take back
  EXPECT_EQ(Screen(), clean);
}

TEST_F(DragTest, MovesRestoreTheOldAreaAndTheLockLastsWhileShown) {
  ASSERT_TRUE(list_.StartDrag(nullptr, 0, 10, 10, 0, 0));
  ASSERT_TRUE(list_.DragShow(TRUE));
  EXPECT_FALSE(LockWindowUpdate(GetDesktopWindow()));  // the drag holds the lock
  // Drawing through an ordinary DC of the locked desktop is held back.
  PatBlt(screen_, 13, 11, 1, 1, BLACKNESS);
  EXPECT_EQ(Screen(), "rttt\nrrtt\n");
  ASSERT_TRUE(list_.DragMove(12, 10));
  EXPECT_EQ(Screen(), "ttrt\nttrr\n");
  ASSERT_TRUE(list_.DragShow(FALSE));
  EXPECT_EQ(Screen(), "tttt\ntttt\n");
  ASSERT_TRUE(LockWindowUpdate(GetDesktopWindow()));
  ASSERT_TRUE(LockWindowUpdate(nullptr));
  ASSERT_TRUE(list_.DragMove(10, 10));  // hidden: only the position changes
  EXPECT_EQ(Screen(), "tttt\ntttt\n");
}

TEST_F(DragTest, TheDragKeepsItsWindowAcrossHidesUntilEndDrag) {
  ASSERT_TRUE(list_.StartDrag(nullptr, 0, 10, 10, 0, 0));
  ASSERT_TRUE(list_.DragShow(TRUE));
  ASSERT_TRUE(list_.DragShow(FALSE));
  // Shown again after the count went back to 0: the temporary desktop window is still there.
  ASSERT_TRUE(list_.DragShow(TRUE));
  EXPECT_EQ(Screen(), "rttt\nrrtt\n");
  ASSERT_TRUE(list_.EndDrag());  // restores the screen and releases the lock
  EXPECT_EQ(Screen(), "tttt\ntttt\n");
  EXPECT_TRUE(LockWindowUpdate(GetDesktopWindow()));
  LockWindowUpdate(nullptr);
  EXPECT_FALSE(list_.DragShow(TRUE));
  EXPECT_FALSE(list_.DragMove(1, 1));
}

TEST_F(DragTest, ACallersWindowAndBadIndexes) {
  CWnd window;
  window.Attach(GetDesktopWindow());
  EXPECT_FALSE(list_.StartDrag(&window, 1, 10, 10, 0, 0));
  EXPECT_FALSE(list_.StartDrag(&window, -1, 10, 10, 0, 0));
  ASSERT_TRUE(list_.StartDrag(&window, 0, 10, 10, 0, 0));
  ASSERT_TRUE(list_.DragShow(TRUE));
  // A new drag ends the old one first, putting the screen back.
  ASSERT_TRUE(list_.StartDrag(&window, 0, 12, 10, 0, 0));
  EXPECT_EQ(Screen(), "tttt\ntttt\n");
  ASSERT_TRUE(list_.DragShow(TRUE));
  EXPECT_EQ(Screen(), "ttrt\nttrr\n");
  list_.Destroy();  // the drag goes with the list
  EXPECT_EQ(Screen(), "tttt\ntttt\n");
  window.Detach();
}

}  // namespace
