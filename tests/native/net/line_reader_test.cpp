#include "net/line_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qd::net {
namespace {

// What any chunking of `text` must give: each line with its LF, then the rest, if any.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto lf = text.find('\n');
    if (lf == std::string_view::npos) {
      out.emplace_back(text);
      break;
    }
    out.emplace_back(text.substr(0, lf + 1));
    text.remove_prefix(lf + 1);
  }
  return out;
}

struct Run {
  std::vector<std::string> lines;
  bool capped = false;
};

Run read_in_pieces(std::string_view text, const std::vector<std::size_t>& sizes, std::uint64_t cap,
                   std::size_t stop_after = 0) {
  Run run;
  LineReader reader(
      [&](std::string_view line) {
        run.lines.emplace_back(line);
        return stop_after && run.lines.size() == stop_after ? Flow::Stop : Flow::Continue;
      },
      cap);
  std::size_t at = 0;
  for (std::size_t i = 0; at < text.size(); ++i) {
    std::size_t n = std::min(sizes[i % sizes.size()], text.size() - at);
    Flow flow = reader.feed(text.substr(at, n));
    at += n;
    if (flow == Flow::Stop) break;
  }
  reader.finish();
  run.capped = reader.reached_cap();
  return run;
}

const std::string sample =
    "event: status\n"
    "data: {\"type\":\"token\",\"content\":\"h\xc3\xa9llo\"}\r\n"
    "\n"
    ": a comment\n"
    "data: [DONE]";

TEST(LineReader, EverySplitPointGivesTheSameLines) {
  const auto expected = lines_of(sample);
  ASSERT_EQ(expected.size(), 5u);
  for (std::size_t split = 0; split <= sample.size(); ++split) {
    SCOPED_TRACE(split);
    std::vector<std::size_t> sizes = {split == 0 ? sample.size() : split, sample.size()};
    EXPECT_EQ(read_in_pieces(sample, sizes, 1 << 20).lines, expected);
  }
}

TEST(LineReader, ChunkingsOfAnyShape) {
  const std::string long_line = "data: " + std::string(3 * LineReader::initial_buffer + 17, 'x') + "\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"one byte at a time", sample, {1}},
      {"pieces of three and five", sample, {3, 5}},
      {"one piece", sample, {sample.size()}},
      {"lines longer than the buffer, in pieces", long_line + long_line + "tail", {3000}},
      {"a long line in one piece", long_line + "data: short\n" + long_line, {1 << 20}},
      {"a long line a byte at a time", long_line, {1}},
      {"CRLF split between CR and LF", "a\r\nb\r\n", {2, 1, 3}},
      {"only line feeds", "\n\n\n", {1}},
      {"no line feed at all", "just text", {4}},
      {"ends with a line feed", "a\nb\n", {1}},
      {"empty", "", {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = read_in_pieces(c.text, c.sizes, 1 << 30);
    EXPECT_EQ(run.lines, lines_of(c.text));
    EXPECT_FALSE(run.capped);
  }
}

TEST(LineReader, ByteCapEndsTheStreamLikeTheEndOfData) {
  // Whatever the cap and the chunking, the lines are those of the text cut at the cap.
  for (std::size_t cap = 0; cap <= sample.size() + 1; ++cap) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, sample.size()}) {
      SCOPED_TRACE("cap " + std::to_string(cap) + ", pieces of " + std::to_string(piece));
      auto run = read_in_pieces(sample, {piece}, cap);
      EXPECT_EQ(run.lines, lines_of(std::string_view(sample).substr(0, cap)));
      EXPECT_EQ(run.capped, cap <= sample.size());
    }
  }
  // Bytes past the cap are never looked at, even when a piece straddles it.
  std::vector<std::string> got;
  LineReader reader(
      [&](std::string_view line) {
        got.emplace_back(line);
        return Flow::Continue;
      },
      5);
  EXPECT_EQ(reader.feed("ab\ncd\nef\n"), Flow::Stop);
  EXPECT_EQ(reader.feed("more\n"), Flow::Stop);
  EXPECT_EQ(reader.bytes_taken(), 5u);
  reader.finish();
  EXPECT_EQ(got, (std::vector<std::string>{"ab\n", "cd"}));
}

TEST(LineReader, ConsumerStopEndsIt) {
  for (std::size_t stop_after = 1; stop_after <= 5; ++stop_after) {
    for (std::size_t piece : {std::size_t{1}, sample.size()}) {
      SCOPED_TRACE(std::to_string(stop_after) + " lines, pieces of " + std::to_string(piece));
      auto run = read_in_pieces(sample, {piece}, 1 << 20, stop_after);
      auto expected = lines_of(sample);
      expected.resize(stop_after);
      EXPECT_EQ(run.lines, expected);
    }
  }
  // Nothing more after a stop, not even the partial line at the end.
  int calls = 0;
  LineReader reader(
      [&](std::string_view) {
        ++calls;
        return Flow::Stop;
      },
      1 << 20);
  EXPECT_EQ(reader.feed("one\ntwo"), Flow::Stop);
  EXPECT_EQ(reader.feed("three\n"), Flow::Stop);
  reader.finish();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(reader.stopped_by_consumer());
}

}  // namespace
}  // namespace qd::net
