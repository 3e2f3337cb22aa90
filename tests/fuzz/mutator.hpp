#pragma once
// Mutations for the front door's inputs (a header line, then a JSON body): JSON-aware changes to
// the body's tree, changes to the text itself, and changes to the header. Everything is drawn from
// one seeded generator, so a seed number gives the same mutants from the same corpus.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qd::fuzz {

class Mutator {
 public:
  // headers: header lines to switch an input to; strings: texts worth trying in string slots.
  Mutator(std::uint64_t seed, std::vector<std::string> headers, std::vector<std::string> strings,
          std::size_t max_size);

  // Learns the keys and strings of an input, for later mutants to reuse.
  void learn(const std::string& input);

  // One mutant of input; corpus gives the pieces spliced in from elsewhere. Never longer than
  // max_size.
  std::string mutate(const std::string& input, const std::vector<std::string>& corpus);

  // A uniform number below n (n > 0).
  std::size_t below(std::size_t n);

 private:
  struct Impl;
  std::mt19937_64 rng_;
  std::vector<std::string> headers_;
  std::vector<std::string> strings_;
  std::vector<std::string> keys_;
  std::size_t max_size_;

  std::string mutate_header(const std::string& header);
  bool mutate_json(std::string& body, const std::vector<std::string>& corpus);
  void mutate_text(std::string& body, const std::vector<std::string>& corpus);
  std::string random_string();
  std::string pick(const std::vector<std::string>& from);
  bool chance(unsigned percent);
};

// The greatest bracket depth of a JSON text, strings skipped.
std::size_t json_text_depth(const std::string& text);

}  // namespace qd::fuzz
