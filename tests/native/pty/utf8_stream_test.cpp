#include "pty/utf8_stream.hpp"

#include <gtest/gtest.h>

namespace qd::pty_detail {
namespace {

// Every way of cutting a valid text into two or three chunks gives the text back, and every
// piece handed out on the way is itself complete.
TEST(Utf8Stream, AnyCutOfValidTextComesBackWhole) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\xE4\xB8\xAD";  // a é € 😀 z 中
  for (std::size_t i = 0; i <= text.size(); ++i)
    for (std::size_t j = i; j <= text.size(); ++j) {
      Utf8Stream s;
      std::string out;
      for (auto piece : {text.substr(0, i), text.substr(i, j - i), text.substr(j)}) {
        std::string got = s.feed(piece);
        EXPECT_EQ(decode_lossy(got, false, nullptr), got) << i << "," << j;
        out += got;
      }
      out += s.finish();
      EXPECT_EQ(out, text) << i << "," << j;
    }
}

TEST(Utf8Stream, InvalidSequencesAreReplacedByMaximalSubpart) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\xFF", R},
      {"a\x80z", "a" + R + "z"},
      {"\xC0\xAF", R + R},                 // overlong form: neither byte can start a character
      {"\xE2\x82z", R + "z"},              // cut-off character followed by more text
      {"\xED\xA0\x80", R + R + R},         // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R}, // above U+10FFFF
      {"\xF0\x9F\x98", R},                 // unfinished at the very end, once the stream ends
  };
  for (const auto& c : cases) {
    Utf8Stream s;
    std::string got = s.feed(c.in);
    got += s.finish();
    EXPECT_EQ(got, c.out) << testing::PrintToString(c.in);
  }
}

TEST(Utf8Stream, HoldsBackOnlyAnUnfinishedTail) {
  Utf8Stream s;
  EXPECT_EQ(s.feed("ok\xF0\x9F"), "ok");
  EXPECT_EQ(s.pending(), 2u);
  EXPECT_EQ(s.feed("\x98"), "");
  EXPECT_EQ(s.feed("\x80!"), "\xF0\x9F\x98\x80!");
  EXPECT_EQ(s.pending(), 0u);
  // A broken byte ahead of an unfinished tail does not cost the tail.
  EXPECT_EQ(s.feed("\xFFx\xE2"), "\xEF\xBF\xBDx");
  EXPECT_EQ(s.feed("\x82\xAC"), "\xE2\x82\xAC");
}

}  // namespace
}  // namespace qd::pty_detail
