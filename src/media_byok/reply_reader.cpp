#include "media_byok/reply_reader.hpp"

#include <optional>
#include <set>

namespace qd::media {

ReplyShape::ReplyShape(Kind kind) : kind_(kind) {}

ReplyShape ReplyShape::skip() { return ReplyShape(Kind::Skip); }
ReplyShape ReplyShape::any() { return ReplyShape(Kind::Any); }
ReplyShape ReplyShape::text() { return ReplyShape(Kind::Text); }
ReplyShape ReplyShape::present() { return ReplyShape(Kind::Present); }

ReplyShape ReplyShape::urls(std::size_t limit) {
  ReplyShape s(Kind::Urls);
  s.limit_ = limit;
  return s;
}

ReplyShape ReplyShape::array(std::size_t limit, ReplyShape element) {
  ReplyShape s(Kind::Array);
  s.limit_ = limit;
  s.children_.push_back(Member{"", std::move(element)});
  return s;
}

ReplyShape ReplyShape::object(std::vector<Member> members, bool positional) {
  ReplyShape s(Kind::Object);
  s.children_ = std::move(members);
  s.positional_ = positional;
  return s;
}

const ReplyShape& ReplyShape::element() const { return children_.front().shape; }

const ReplyShape* ReplyShape::member(std::string_view name, std::size_t* index) const {
  for (std::size_t i = 0; i < children_.size(); ++i) {
    if (children_[i].name != name) continue;
    if (index) *index = i;
    return &children_[i].shape;
  }
  return nullptr;
}

ReplyShape ReplyShape::with(std::vector<Member> more) const {
  ReplyShape s = *this;
  for (auto& m : more) s.children_.push_back(std::move(m));
  return s;
}

namespace {

using Kind = ReplyShape::Kind;

const ReplyShape& skip_shape() {
  static const ReplyShape s = ReplyShape::skip();
  return s;
}
const ReplyShape& any_shape() {
  static const ReplyShape s = ReplyShape::any();
  return s;
}
const ReplyShape& present_shape() {
  static const ReplyShape s = ReplyShape::present();
  return s;
}

// Takes the reader's events without recursion (the reader itself keeps one bit per level), and
// builds only what the shape names. Skipped containers cost a counter, not a frame each.
class PartReader {
 public:
  explicit PartReader(const ReplyShape& root) : root_shape_(&root) {}

  json root;
  std::optional<ReplyFault> fault;

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool v) { return scalar(json(v)); }
  bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return scalar(json(v)); }
  bool string(json::string_t& v);
  bool binary(json::binary_t&) { return refuse(ReplyFault::Invalid); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k);
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return refuse(ReplyFault::Invalid); }

 private:
  enum class Mode {
    Skip,       // nothing of it is kept
    Whole,      // kept as it is
    Members,    // an object read by an object shape
    Values,     // an array read by a positional object shape
    Elements,   // an array read by an array shape
    UrlMember,  // an object inside a URL search: only its "url" is looked at
    UrlList,    // an array inside a URL search
  };
  struct Frame {
    Mode mode = Mode::Skip;
    const ReplyShape* shape = nullptr;     // the shape this container is read by
    json* node = nullptr;                  // the kept container, or the list a URL search fills
    std::size_t index = 0;                 // Values, Elements: the next element's position
    std::size_t nested = 0;                // Skip: skipped containers open inside this one
    const ReplyShape* next = nullptr;      // objects: the shape of the next member's value
    std::string next_key;                  // Whole, Members: where that value goes
    std::vector<bool> seen;                // Members: the members read so far
    std::set<std::string, std::less<>> keys;  // Whole objects: the keys so far
    bool url_seen = false;                 // UrlMember
  };
  // Where the next value goes: the shape it is read by, the list of the URL search it is part
  // of, and whether a skipped value still holds its place (an array of values keeps positions).
  struct Slot {
    const ReplyShape* shape;
    json* urls = nullptr;
    bool hold_place = false;
  };

  bool refuse(ReplyFault f) {
    if (!fault) fault = f;
    return false;
  }

  Slot next_slot() {
    if (frames_.empty()) {
      if (root_taken_) return {&skip_shape()};
      root_taken_ = true;
      return {root_shape_};
    }
    Frame& f = frames_.back();
    switch (f.mode) {
      case Mode::Skip: return {&skip_shape()};
      case Mode::Whole: return {&any_shape()};
      case Mode::Members: return {f.next ? f.next : &skip_shape()};
      case Mode::Values: {
        const auto& members = f.shape->members();
        const std::size_t i = f.index++;
        if (i < members.size()) return {&members[i].shape, nullptr, true};
        // One value past the record's keys is kept, so that the record's reader still sees an
        // array longer than the record; the rest are not looked at.
        if (i == members.size()) return {&present_shape()};
        return {&skip_shape()};
      }
      case Mode::Elements: {
        const std::size_t i = f.index++;
        return {i < f.shape->limit() ? &f.shape->element() : &skip_shape()};
      }
      case Mode::UrlMember: return {f.next ? f.next : &skip_shape(), f.node};
      case Mode::UrlList: return {f.shape, f.node};
    }
    return {&skip_shape()};
  }

  // Puts a kept value where the current container wants it; nullptr past the bound.
  json* place(json&& v) {
    if (++kept_ > max_kept_values) {
      refuse(ReplyFault::TooMany);
      return nullptr;
    }
    if (frames_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = frames_.back();
    if (f.node->is_array()) {
      f.node->push_back(std::move(v));
      return &f.node->back();
    }
    json& slot = (*f.node)[f.next_key];
    slot = std::move(v);
    return &slot;
  }
  bool add(json&& v) { return place(std::move(v)) != nullptr; }

  // A value of another kind than the shape wants.
  static json stand_in(bool was_null) { return was_null ? json(nullptr) : json(false); }

  // The list a URL search at this place fills: its own when it starts here.
  json* url_list(const Slot& s) { return s.urls ? s.urls : place(json::array()); }

  bool collect_url(json* list, std::size_t limit, json::string_t& v) {
    if (!list) return false;
    if (list->size() >= limit || !v.starts_with("https://")) return true;
    if (++kept_ > max_kept_values) return refuse(ReplyFault::TooMany);
    list->push_back(std::move(v));
    return true;
  }

  bool scalar(json&& v) {
    const Slot s = next_slot();
    switch (s.shape->kind()) {
      case Kind::Skip: return s.hold_place ? add(json(nullptr)) : true;
      case Kind::Any: return add(std::move(v));
      case Kind::Present: return add(v.is_null() ? json(nullptr) : json(true));
      case Kind::Urls: return s.urls ? true : add(json::array());  // no URL in a number
      case Kind::Text:
      case Kind::Array:
      case Kind::Object: return add(stand_in(v.is_null()));
    }
    return true;
  }

  bool open(bool object) {
    if (depth_ >= kMaxJsonDepth) return refuse(ReplyFault::Invalid);
    ++depth_;
    if (!frames_.empty() && frames_.back().mode == Mode::Skip) {
      ++frames_.back().nested;
      return true;
    }
    const Slot s = next_slot();
    Frame f;
    switch (s.shape->kind()) {
      case Kind::Skip:
        if (s.hold_place && !add(json(nullptr))) return false;
        break;
      case Kind::Any:
        f.mode = Mode::Whole;
        f.node = place(json(object ? json::value_t::object : json::value_t::array));
        if (!f.node) return false;
        break;
      case Kind::Text:
        if (!add(json(false))) return false;
        break;
      case Kind::Present:
        if (!add(json(true))) return false;
        break;
      case Kind::Urls:
        f.node = url_list(s);
        if (!f.node) return false;
        if (f.node->size() < s.shape->limit()) {
          f.mode = object ? Mode::UrlMember : Mode::UrlList;
          f.shape = s.shape;
        }
        break;
      case Kind::Array:
        if (object) {
          if (!add(json(false))) return false;
          break;
        }
        f.mode = Mode::Elements;
        f.shape = s.shape;
        f.node = place(json::array());
        if (!f.node) return false;
        break;
      case Kind::Object:
        if (!object && !s.shape->positional()) {
          if (!add(json(false))) return false;
          break;
        }
        f.mode = object ? Mode::Members : Mode::Values;
        f.shape = s.shape;
        f.node = place(object ? json::object() : json::array());
        if (!f.node) return false;
        if (object) f.seen.assign(s.shape->members().size(), false);
        break;
    }
    frames_.push_back(std::move(f));
    return true;
  }

  bool close() {
    --depth_;
    Frame& f = frames_.back();
    if (f.mode == Mode::Skip && f.nested > 0) {
      --f.nested;
      return true;
    }
    frames_.pop_back();
    return true;
  }

  const ReplyShape* root_shape_;
  bool root_taken_ = false;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::size_t kept_ = 0;
};

bool PartReader::string(json::string_t& v) {
  const Slot s = next_slot();
  switch (s.shape->kind()) {
    case Kind::Skip: return s.hold_place ? add(json(nullptr)) : true;
    case Kind::Any:
    case Kind::Text: return add(json(std::move(v)));
    case Kind::Present: return add(json(true));
    case Kind::Urls: return collect_url(url_list(s), s.shape->limit(), v);
    case Kind::Array:
    case Kind::Object: return add(json(false));
  }
  return true;
}

bool PartReader::key(json::string_t& k) {
  Frame& f = frames_.back();
  switch (f.mode) {
    case Mode::Skip:
    case Mode::Values:
    case Mode::Elements:
    case Mode::UrlList: return true;
    case Mode::Whole:
      if (!f.keys.insert(k).second) return refuse(ReplyFault::Invalid);
      f.next_key = std::move(k);
      return true;
    case Mode::Members: {
      std::size_t i = 0;
      f.next = f.shape->member(k, &i);
      if (!f.next) return true;
      if (f.seen[i]) return refuse(ReplyFault::Invalid);
      f.seen[i] = true;
      f.next_key = std::move(k);
      return true;
    }
    case Mode::UrlMember:
      f.next = nullptr;
      if (k != "url") return true;
      if (f.url_seen) return refuse(ReplyFault::Invalid);
      f.url_seen = true;
      f.next = f.shape;
      return true;
  }
  return true;
}

}  // namespace

std::expected<json, ReplyFault> read_json_part(std::string_view text, const ReplyShape& shape) {
  PartReader reader(shape);
  const bool complete = json::sax_parse(text.begin(), text.end(), &reader);
  if (reader.fault) return std::unexpected(*reader.fault);
  if (!complete) return std::unexpected(ReplyFault::Invalid);
  return std::move(reader.root);
}

}  // namespace qd::media
