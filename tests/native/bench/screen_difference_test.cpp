// The start-up bench's rule for when the screen changed: a redraw that rounds a few pixels one
// colour level differently is the same screen; anything a user could see is a change.
#include "bench/screen_difference.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qd::bench::changed_beyond_rounding;
using qd::bench::describe;
using qd::bench::first_row_of;
using qd::bench::screen_difference;

constexpr int kWidth = 8, kHeight = 4, kStride = kWidth * 4;

// A screen of one colour, blue byte first as the X server lays out a TrueColor pixel.
std::vector<char> screen(unsigned char r, unsigned char g, unsigned char b) {
  std::vector<char> out(static_cast<size_t>(kStride) * kHeight, 0);
  for (size_t i = 0; i < out.size(); i += 4) {
    out[i] = static_cast<char>(b);
    out[i + 1] = static_cast<char>(g);
    out[i + 2] = static_cast<char>(r);
  }
  return out;
}

void set_pixel(std::vector<char>& s, int x, int y, int channel, int value) {
  s[static_cast<size_t>(y) * kStride + static_cast<size_t>(x) * 4 + static_cast<size_t>(channel)] =
      static_cast<char>(value);
}

struct Case {
  const char* what;
  std::vector<std::vector<int>> edits;  // x, y, channel, value
  bool changed;
  std::string described;
};

TEST(ScreenDifference, CountsWhatMovesBeyondRoundingOnly) {
  const std::vector<Case> cases = {
      {"the same screen", {}, false, "0px"},
      {"one level on a few pixels, as a redraw rounds", {{1, 0, 0, 0x21}, {5, 3, 2, 0x1f}, {6, 2, 1, 0x22}}, false, "0px"},
      {"the fourth byte, which holds no colour", {{3, 1, 3, 0xff}}, false, "0px"},
      {"three levels on one pixel", {{2, 1, 1, 0x23}}, true, "1px@2,1+1x1"},
      {"text drawn on two rows", {{1, 1, 0, 0xff}, {6, 2, 2, 0x00}, {4, 1, 1, 0x90}}, true, "3px@1,1+6x2"},
      {"a rounding pixel beside a real one", {{0, 0, 0, 0x21}, {7, 3, 0, 0x80}}, true, "1px@7,3+1x1"},
  };
  const std::vector<char> before = screen(0x20, 0x20, 0x20);
  for (const Case& c : cases) {
    std::vector<char> after = before;
    for (const auto& e : c.edits) set_pixel(after, e[0], e[1], e[2], e[3]);
    EXPECT_EQ(changed_beyond_rounding(before, after, kHeight), c.changed) << c.what;
    EXPECT_EQ(describe(screen_difference(before, after, kHeight)), c.described) << c.what;
  }
}

// A browser's window: its toolbar in the top row, the page's background below.
TEST(ScreenDifference, ThePageBeginsWhereItsColoursDo) {
  constexpr unsigned kPage = 0x0b0d14, kFrame = 0x101522;
  std::vector<char> window = screen(0xee, 0xee, 0xee);
  for (int y = 1; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      for (int ch = 0; ch < 3; ++ch) set_pixel(window, x, y, ch, (kPage >> (8 * ch)) & 0xff);
  struct Row {
    const char* what;
    std::vector<unsigned> colours;
    int top;
  };
  const std::vector<Row> rows = {
      {"the page's colour below a toolbar", {kPage}, 1},
      {"either of the page's colours", {kFrame, kPage}, 1},
      {"a colour the screen does not show", {kFrame}, -1},
      {"the toolbar's colour, which is at the top", {0xeeeeee}, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(first_row_of(window, kHeight, r.colours), r.top) << r.what;

  // The toolbar's progress line moves; the page below it does not.
  std::vector<char> progressed = window;
  set_pixel(progressed, 3, 0, 1, 0x40);
  EXPECT_TRUE(changed_beyond_rounding(window, progressed, kHeight, 0)) << "the whole window";
  EXPECT_FALSE(changed_beyond_rounding(window, progressed, kHeight, 1)) << "from the page's top down";
  std::vector<char> drawn = progressed;
  set_pixel(drawn, 3, 2, 1, 0x80);
  EXPECT_TRUE(changed_beyond_rounding(window, drawn, kHeight, 1)) << "the page drawn below the toolbar";
}

}  // namespace
