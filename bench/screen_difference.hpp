#pragma once
// How two grabs of a 24- or 32-bit TrueColor screen (4 bytes a pixel, blue first) differ, as the
// start-up bench tells a change of the screen from a redraw of the same screen.
//
// WebKit draws a page again now and then with nothing new in it (a style sheet added by a script
// that loads later, a scroll bar that is measured again), and such a redraw rounds a handful of
// anti-aliased pixels (the turned rings of an ellipse, a border's corner) one colour level up or
// down: invisible, and not the start screen changing. A pixel counts as changed only where one
// of its colours moves by more than kRoundingLevels.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

namespace qd::bench {

inline constexpr int kRoundingLevels = 2;

struct ScreenDifference {
  long pixels = 0;  // pixels whose colour moved by more than the rounding
  int left = 0, top = 0, right = -1, bottom = -1;  // the box around them, when there are any
};

// `height` rows of equal length: a row may be longer than its pixels (the server's padding).
inline ScreenDifference screen_difference(const std::vector<char>& a, const std::vector<char>& b, int height) {
  ScreenDifference d;
  if (a.size() != b.size() || height <= 0 || a.size() % static_cast<std::size_t>(height) != 0) return d;
  const std::size_t stride = a.size() / static_cast<std::size_t>(height);
  const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
  const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
  for (std::size_t row = 0; row < static_cast<std::size_t>(height); ++row) {
    const std::size_t start = row * stride;
    for (std::size_t i = start; i + 4 <= start + stride; i += 4) {
      if (pa[i] == pb[i] && pa[i + 1] == pb[i + 1] && pa[i + 2] == pb[i + 2]) continue;
      const int moved = std::max({std::abs(pa[i] - pb[i]), std::abs(pa[i + 1] - pb[i + 1]), std::abs(pa[i + 2] - pb[i + 2])});
      if (moved <= kRoundingLevels) continue;
      const int x = static_cast<int>((i - start) / 4), y = static_cast<int>(row);
      if (d.pixels++ == 0) {
        d.left = d.right = x;
        d.top = d.bottom = y;
        continue;
      }
      d.left = std::min(d.left, x);
      d.right = std::max(d.right, x);
      d.top = std::min(d.top, y);
      d.bottom = std::max(d.bottom, y);
    }
  }
  return d;
}

// Whether a grab of `height` rows shows anything new against the last one from row `first_row`
// down: the first pixel moved by more than the rounding ends the look (the fourth byte of a pixel
// is no colour). Grabs of other sizes always differ.
inline bool changed_beyond_rounding(const std::vector<char>& a, const std::vector<char>& b, int height,
                                    int first_row = 0) {
  if (a.size() != b.size() || height <= 0) return true;
  const std::size_t stride = a.size() / static_cast<std::size_t>(height);
  const std::size_t from = std::min(a.size(), static_cast<std::size_t>(std::max(first_row, 0)) * stride);
  if (std::equal(a.begin() + static_cast<std::ptrdiff_t>(from), a.end(), b.begin() + static_cast<std::ptrdiff_t>(from)))
    return false;
  const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
  const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
  for (std::size_t i = from; i < a.size(); ++i)
    if (i % 4 != 3 && std::abs(pa[i] - pb[i]) > kRoundingLevels) return true;
  return false;
}

// The topmost of `height` rows that holds a pixel of one of the colours (0xRRGGBB), or -1. Where
// the page's own colours begin is where the page begins: above it a browser draws its toolbar,
// whose load progress and buttons go on changing after the page is complete.
inline int first_row_of(const std::vector<char>& frame, int height, const std::vector<unsigned>& colours) {
  if (height <= 0) return -1;
  const std::size_t stride = frame.size() / static_cast<std::size_t>(height);
  const auto* px = reinterpret_cast<const unsigned char*>(frame.data());
  for (std::size_t i = 0; i + 3 < frame.size(); i += 4) {
    const unsigned rgb = (unsigned{px[i + 2]} << 16) | (unsigned{px[i + 1]} << 8) | px[i];
    if (std::find(colours.begin(), colours.end(), rgb) != colours.end()) return static_cast<int>(i / stride);
  }
  return -1;
}

// "0px", or "Npx@LEFT,TOP+WIDTHxHEIGHT": what changed and where, to see what each change was.
inline std::string describe(const ScreenDifference& d) {
  if (!d.pixels) return "0px";
  return std::to_string(d.pixels) + "px@" + std::to_string(d.left) + "," + std::to_string(d.top) + "+" +
         std::to_string(d.right - d.left + 1) + "x" + std::to_string(d.bottom - d.top + 1);
}

}  // namespace qd::bench
