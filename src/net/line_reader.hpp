#pragma once
// Splits a pushed byte stream into lines, as a server-sent-events reader needs them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qd::net {

// Whether a transfer is to go on. A consumer that has what it needs answers Stop; the transfer
// then ends without an error.
enum class Flow { Continue, Stop };

// Feed it the body as it arrives, in pieces of any size; it hands on every line up to and
// including its line feed (a "\r\n" line keeps both), however the pieces fall. A line may be
// longer than the 8 KiB the reader starts with. At the end of data, finish() hands on the last
// line even without a line feed. A byte cap ends the stream the way the end of data does: bytes
// past it are never looked at, the piece that reaches it is cut there and feed() answers Stop,
// so the transfer ends and finish() gives what was left before the cap.
class LineReader {
 public:
  using LineFn = std::function<Flow(std::string_view line)>;
  static constexpr std::size_t initial_buffer = 8192;

  LineReader(LineFn on_line, std::uint64_t byte_cap);

  // Takes the next piece. Stop when the consumer stopped, when the cap was reached, or when
  // the reader had ended already.
  Flow feed(std::string_view piece);
  // End of data: the last partial line, if any, unless the consumer stopped before.
  void finish();

  bool stopped_by_consumer() const { return consumer_stopped_; }
  bool reached_cap() const { return capped_; }
  std::uint64_t bytes_taken() const { return taken_; }

 private:
  LineFn on_line_;
  std::uint64_t cap_;
  std::uint64_t taken_ = 0;
  std::string pending_;
  bool consumer_stopped_ = false;
  bool capped_ = false;
  bool finished_ = false;
};

}  // namespace qd::net
