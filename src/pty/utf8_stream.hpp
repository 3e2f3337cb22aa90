#pragma once
// Terminal output arrives in arbitrary chunks; a character may be cut between two reads. The
// stream carries such an unfinished tail over to the next chunk so every piece it hands out is
// valid UTF-8, and replaces bytes that can never become valid with U+FFFD.
#include <string>
#include <string_view>

namespace qd::pty_detail {

class Utf8Stream {
 public:
  // Appends bytes and returns the text that is complete so far (possibly empty).
  std::string feed(std::string_view bytes);
  // The unfinished tail, decoded with replacement; the stream is empty afterwards.
  std::string finish();
  std::size_t pending() const { return tail_.size(); }

 private:
  std::string tail_;
};

// Decodes bytes with every invalid sequence replaced by U+FFFD (maximal subparts). When
// keep_tail is set, an unfinished character at the very end is not replaced but its length is
// returned through tail_len and left out of the result.
std::string decode_lossy(std::string_view bytes, bool keep_tail, std::size_t* tail_len);

}  // namespace qd::pty_detail
