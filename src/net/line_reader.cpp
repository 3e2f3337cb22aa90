/*
 * Cuts a pushed byte stream into lines, holding back only an unfinished tail between calls. feed()
 * hands complete lines to the callback, and finish(), called after the last piece, delivers that
 * tail. A Stop from the callback silences both.
 */
#include "net/line_reader.hpp"

#include <utility>

namespace qd::net {

LineReader::LineReader(LineFn on_line, std::uint64_t byte_cap) : on_line_(std::move(on_line)), cap_(byte_cap) {
  pending_.reserve(initial_buffer);
}

Flow LineReader::feed(std::string_view piece) {
  if (consumer_stopped_ || capped_ || finished_) return Flow::Stop;
  // taken_ never passes cap_, so the subtraction cannot wrap. With a cap of 10 and 7 taken, a
  // 5-byte piece is cut to 3; a piece of exactly 3 also sets capped_.
  if (piece.size() >= cap_ - taken_) {
    piece = piece.substr(0, static_cast<std::size_t>(cap_ - taken_));
    capped_ = true;
  }
  taken_ += piece.size();
  while (!piece.empty()) {
    auto lf = piece.find('\n');
    if (lf == std::string_view::npos) {
      pending_.append(piece);
      break;
    }
    std::string_view head = piece.substr(0, lf + 1);
    piece.remove_prefix(lf + 1);
    Flow flow;
    // A line inside one piece goes out without a copy; only one that spans pieces is gathered.
    if (pending_.empty()) {
      flow = on_line_(head);
    } else {
      pending_.append(head);
      flow = on_line_(pending_);
      pending_.clear();
    }
    if (flow == Flow::Stop) {
      consumer_stopped_ = true;
      pending_.clear();
      return Flow::Stop;
    }
  }
  return capped_ ? Flow::Stop : Flow::Continue;
}

void LineReader::finish() {
  if (finished_ || consumer_stopped_) return;
  finished_ = true;
  if (pending_.empty()) return;
  std::string last = std::move(pending_);
  pending_.clear();
  if (on_line_(last) == Flow::Stop) consumer_stopped_ = true;
}

}  // namespace qd::net
