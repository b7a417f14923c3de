#include "shell/window_layout.hpp"

#include <gtest/gtest.h>

namespace shell {
namespace {

TEST(ScaledSize, ScalesTheOneSizeToTheMonitor) {
  struct Case {
    unsigned dpi;
    int width, height;
  };
  const Case cases[] = {
      {96, 1060, 650},   {120, 1325, 813}, {144, 1590, 975},
      {192, 2120, 1300}, {0, 1060, 650},  // a DPI the system could not tell: as at 96
  };
  for (const Case& c : cases) {
    const Size size = ScaledSize(1060, 650, c.dpi);
    EXPECT_EQ(size.width, c.width) << c.dpi;
    EXPECT_EQ(size.height, c.height) << c.dpi;
  }
}

TEST(CentredRect, CentresOnTheWorkAreaAndKeepsTheHeaderOnIt) {
  // A second monitor left of the primary, with a task bar at its top.
  const Rect placed = CentredRect({-1920, 40, 0, 1080}, {1060, 650});
  EXPECT_EQ(placed.left, -1920 + 430);
  EXPECT_EQ(placed.top, 40 + 195);
  EXPECT_EQ(placed.right - placed.left, 1060);
  EXPECT_EQ(placed.bottom - placed.top, 650);
  // Smaller than the window: the top-left corner stays on the work area.
  const Rect small = CentredRect({0, 0, 800, 600}, {1060, 650});
  EXPECT_EQ(small.left, 0);
  EXPECT_EQ(small.top, 0);
  EXPECT_EQ(small.right, 1060);
}

}  // namespace
}  // namespace shell
