#pragma once
// Reading only the parts of a JSON text that are used: a provider's reply or a job receipt is
// checked whole as JSON, but only the members a shape names are built, so what it costs is its
// text and the few values kept, never a tree of all of it (a reply of 40 MiB of `[{},{},…]` is
// some fourteen million values).
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_record.hpp"
#include "core/result.hpp"

namespace qd::media {

// More than this many kept values in one text is refused: the shapes below keep a few members
// of at most a few hundred elements, and the parts kept whole (a catalogue entry's parameters, a
// receipt's request) are small in every real reply.
inline constexpr std::size_t max_kept_values = 250'000;

// What is kept of one value. A value of another kind than the shape wants is kept as a stand-in
// that reads as "not what was wanted": null stays null, anything else becomes `false`, so a
// member that is absent, null or of the wrong type is told apart exactly as in the whole text.
class ReplyShape {
 public:
  enum class Kind {
    Skip,     // nothing kept
    Any,      // the value whole
    Text,     // a string
    Present,  // `true` for any value but null
    Urls,     // the "https://" strings found as collect_output_urls finds them, as an array
    Array,    // the first `limit` elements, each by `element`
    Object,   // the named members, each by its shape; with `positional`, an array of values is
              // read as the members in order (the array form of the stored records)
  };
  struct Member;

  static ReplyShape skip();
  static ReplyShape any();
  static ReplyShape text();
  static ReplyShape present();
  static ReplyShape urls(std::size_t limit);
  static ReplyShape array(std::size_t limit, ReplyShape element);
  static ReplyShape object(std::vector<Member> members, bool positional = false);

  Kind kind() const { return kind_; }
  std::size_t limit() const { return limit_; }
  bool positional() const { return positional_; }
  const ReplyShape& element() const;
  const std::vector<Member>& members() const { return children_; }
  // The shape of the member `name`, or nullptr when it is not read.
  const ReplyShape* member(std::string_view name, std::size_t* index = nullptr) const;

  // The same shape with more members (an object shape only).
  ReplyShape with(std::vector<Member> more) const;

 private:
  explicit ReplyShape(Kind kind);
  Kind kind_;
  std::size_t limit_ = 0;
  bool positional_ = false;
  std::vector<Member> children_;
};

struct ReplyShape::Member {
  std::string name;
  ReplyShape shape;
};

enum class ReplyFault {
  Invalid,   // not JSON, nested deeper than kMaxJsonDepth, or a key that is read given twice
  TooMany,   // more than max_kept_values values would be kept
};

// The text checked as JSON from its first byte to its last, with only what `shape` names built.
// Keys of the members that are read may appear once per object; other keys are not looked at.
// Besides what is kept, a read costs up to about twice the text at its peak: the JSON library's
// reader keeps the characters of each run between strings and numbers (brackets, commas,
// blanks, literals) and holds a long string twice while it reads it.
std::expected<json, ReplyFault> read_json_part(std::string_view text, const ReplyShape& shape);

}  // namespace qd::media
