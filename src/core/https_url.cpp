/*
 * Turns text into a Url by cutting pieces off a view of the cleaned text: scheme first, then
 * fragment and query from the tail, then the authority, with the path as what remains. Each piece
 * is checked or percent-encoded on its own, and the scheme decides which rules apply, so it has to
 * be known before the rest. Resolving a reference assembles an absolute text from the base's parts
 * and sends it through the same parser, which works because parts already encoded pass through
 * unchanged. The functions share no state, and a refusal at any stage ends the parse with a short
 * reason.
 */
#include "core/https_url.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <vector>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/utf8_text.hpp"

namespace qd {

namespace {

// Plain comparisons rather than isalpha and its kin, which depend on the locale and are undefined
// for negative char values.
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// These schemes need a host (file may leave it empty), treat a backslash as a slash, and get a
// path of at least "/". A file URL is in this list but not in default_port, as its authority has
// no port.
bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// The standard's percent-encode sets, each a superset of the one before.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  // Controls, DEL and all bytes of non-ASCII characters belong to each set, so the cases below
  // list just the printable characters a set adds.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  return false;
}

// No set contains '%', so an escape already in the text is kept: "a%20b" stays as it is, and
// encoding a second time changes nothing. Adding '%' to a set would turn "%20" into "%2520"
// whenever resolve_url parses the base's parts again.
std::string percent_encode(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // The value must be unsigned here: a plain char may be negative for bytes from 0x80 up and
    // would not format as two hex digits. "é" in UTF-8 comes out as "%C3%A9".
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) out += fmt::format("%{:02X}", c);
    else out += ch;
  }
  return out;
}

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default: return false;
  }
}

// Runs on the host after decoding, so a '%' still present is refused rather than decoded a second
// time.
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// Returns at least one part, even for empty text, so callers may use back() unchecked; "a." gives
// "a" and "". The parts are views into s and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// One part of an IPv4 address: decimal, octal with a leading 0, or hexadecimal after 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The size checks let a lone "0" stay decimal. "0x" with nothing after it leaves no digits to
  // read and counts as 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && hex_digit_value(c) >= 0) d = hex_digit_value(c);
    else if (ascii_digit(c) && c - '0' < radix) d = c - '0';
    else return std::nullopt;
    // Anything past 2^32 is out of range however it continues; stop growing there.
    if (value <= 0xFFFFFFFFull) value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && ascii_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  // The last number fills all the bytes the earlier ones leave. With two numbers, as in "127.1",
  // the limit is 1 << 24; with four it is 256; with one it is 1 << 32, hence the 64-bit type. The
  // check above for at most four parts keeps the shift in range.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  std::uint64_t ipv4 = numbers.back();
  // The earlier numbers take the bytes from the top down: "127.1" is 1 + (127 << 24), written as
  // 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 0xFF, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF, ipv4 & 0xFF);
}

// The standard's IPv6 serialisation: lower-case hex pieces, the first longest run of two or more
// zero pieces compressed to "::", and no dotted IPv4 tail.
Result<std::string> parse_ipv6(std::string_view inner) {
  // inet_pton needs a NUL-terminated string, which a view into the middle of a URL is not.
  std::string text(inner);
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return fail("invalid IPv6 address");
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // Starting at length 1 means a single zero piece is never compressed, and the strict comparison
  // below keeps the first of two equally long runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // A piece before the run has already written its own colon, so one more completes the "::";
      // at the start both are needed. 1,0,0,0,0,0,0,1 gives "1:", ":", "1", that is "[1::1]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i < 7) out += ":";
  }
  return out + "]";
}

// Brackets mean IPv6 under any scheme. Other hosts of non-special schemes stay opaque, with their
// case kept. For special schemes the order matters: decoding comes first so that the checks see
// the real characters ("%2F" is refused as '/'), and lowering the case comes before the number
// test and the result.
Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input)
      if (forbidden_host_code_point(static_cast<unsigned char>(c))) return fail("invalid host");
    return percent_encode(input, EncodeSet::C0Control);
  }
  std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return fail("invalid host");
  std::string ascii;
  for (char c : domain) {
    // Internationalised names need the IDNA mapping, which this parser does not carry.
    if (static_cast<unsigned char>(c) >= 0x80) return fail("unsupported internationalised host");
    ascii += ascii_lower(c);
  }
  if (ascii.empty()) return fail("empty host");
  for (char c : ascii)
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return fail("invalid host");
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Covers each spelling by length: ".." itself, four characters when one dot is escaped (".%2e",
// "%2E."), six when both are. Escaped dots must count, or "/a/%2e%2e/b" would keep a segment that
// climbs a level when read elsewhere.
bool double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4 && s[0] == '.') return single_dot(s.substr(1));
  if (s.size() == 4 && s[3] == '.') return single_dot(s.substr(0, 3));
  if (s.size() == 6) return single_dot(s.substr(0, 3)) && single_dot(s.substr(3));
  return false;
}

// A hierarchical path, given from its first character (a separator or nothing).
std::vector<std::string> parse_path(std::string_view input, bool special) {
  std::vector<std::string> segments;
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (!input.empty() && is_sep(input.front())) input.remove_prefix(1);
  else if (input.empty() && !special) return segments;
  std::size_t start = 0;
  // Runs one step past the end so that the last segment is handled like the others.
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i < input.size() && !is_sep(input[i])) continue;
    std::string_view seg = input.substr(start, i - start);
    const bool last = i == input.size();
    if (double_dot(seg)) {
      // Going above the root is no error; the extra ".." has no effect.
      if (!segments.empty()) segments.pop_back();
      // A final dot segment names a folder, so an empty segment keeps the trailing slash:
      // "/a/b/.." becomes "/a/", not "/a".
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(seg, EncodeSet::Path));
    }
    start = i + 1;
  }
  return segments;
}

Result<std::optional<std::uint16_t>> parse_port(std::string_view s, std::string_view scheme) {
  if (s.empty()) return std::optional<std::uint16_t>{};
  std::uint32_t value = 0;
  for (char c : s) {
    if (!ascii_digit(c)) return fail("invalid port");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked at each digit, so value never exceeds 655359 and cannot wrap, however many digits
    // follow. Leading zeros are accepted.
    if (value > 65535) return fail("port out of range");
  }
  auto port = static_cast<std::uint16_t>(value);
  if (default_port(scheme) == port) return std::optional<std::uint16_t>{};
  return std::optional<std::uint16_t>(port);
}

// Splits "host:port" at the last colon outside brackets.
std::pair<std::string_view, std::optional<std::string_view>> split_host_port(std::string_view hp) {
  // Brackets are tracked so that the colons inside "[::1]:8080" are not taken for the start of the
  // port.
  bool in_brackets = false;
  for (std::size_t i = 0; i < hp.size(); ++i) {
    if (hp[i] == '[') in_brackets = true;
    else if (hp[i] == ']') in_brackets = false;
    else if (hp[i] == ':' && !in_brackets) return {hp.substr(0, i), hp.substr(i + 1)};
  }
  return {hp, std::nullopt};
}

}  // namespace

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without a host, a path such as "//x" written straight after the scheme would be read back as
    // host "x". The added "/." is dropped as a dot segment on parsing, which gives the same path
    // again.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string cleaned;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  std::string_view in = cleaned;

  Url url;
  // A scheme must start with a letter, though digits, '+', '-' and '.' may follow. Text without
  // one is refused here; resolve_url is the way in for relative references.
  if (in.empty() || !ascii_alpha(in.front())) return fail("relative URL without a base");
  std::size_t colon = 0;
  while (colon < in.size() && (ascii_alpha(in[colon]) || ascii_digit(in[colon]) || in[colon] == '+' ||
                               in[colon] == '-' || in[colon] == '.'))
    ++colon;
  if (colon == in.size() || in[colon] != ':') return fail("relative URL without a base");
  for (char c : in.substr(0, colon)) url.scheme += ascii_lower(c);
  std::string_view rest = in.substr(colon + 1);
  const bool special = special_scheme(url.scheme);

  // The fragment and the query end the URL wherever they start.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = percent_encode(rest.substr(q + 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, q);
  }

  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  // A special scheme other than file has an authority even without slashes: "https:example.com"
  // has the host example.com. A file URL needs two separators, and these may be backslashes.
  const bool has_authority = url.scheme == "file"
                                 ? rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])
                                 : special || (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/');

  if (url.scheme == "file") {
    url.host = "";
    if (has_authority) {
      rest.remove_prefix(2);
      std::size_t end = 0;
      while (end < rest.size() && !is_sep(rest[end])) ++end;
      std::string_view host_text = rest.substr(0, end);
      rest = rest.substr(end);
      if (!host_text.empty()) {
        TRY(auto host, parse_host(host_text, true));
        url.host = host == "localhost" ? "" : host;
      }
    }
  } else if (has_authority) {
    // Special schemes skip any run of slashes before the authority.
    if (special) {
      while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
    } else {
      rest.remove_prefix(2);
    }
    std::size_t end = 0;
    while (end < rest.size() && !is_sep(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    // The last '@' ends the credentials, while the first ':' within them ends the user name.
    // "a@b:c:d@h" gives host "h", user "a%40b" and password "c%3Ad".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      if (authority.empty()) return fail("credentials without a host");
      auto c = userinfo.find(':');
      url.username = percent_encode(userinfo.substr(0, c), EncodeSet::Userinfo);
      if (c != std::string_view::npos) url.password = percent_encode(userinfo.substr(c + 1), EncodeSet::Userinfo);
    }
    auto [host_text, port_text] = split_host_port(authority);
    if (host_text.empty()) {
      if (special || port_text) return fail("missing host");
      url.host = "";
    } else {
      TRY(auto host, parse_host(host_text, special));
      url.host = std::move(host);
    }
    if (port_text) {
      TRY(auto port, parse_port(*port_text, url.scheme));
      url.port = port;
    }
  }

  // Returns before the path is split, so dots and slashes in an opaque path stay as written.
  if (!special && !has_authority && (rest.empty() || rest.front() != '/')) {
    // An opaque path ("mailto:someone").
    url.path = percent_encode(rest, EncodeSet::C0Control);
    return url;
  }
  for (const auto& seg : parse_path(rest, special)) url.path += "/" + seg;
  return url;
}

Result<Url> resolve_url(const Url& base, std::string_view raw) {
  if ((base.scheme != "http" && base.scheme != "https") || !base.host || base.host->empty())
    return fail("unsupported base URL");
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // The cleaning parse_url does is needed here as well, because the first characters choose the
  // branch below. "/\t/host" must be seen as "//host"; uncleaned, it would be taken for a path on
  // the base's host.
  std::string cleaned;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  std::string_view ref = cleaned;

  // A scheme of its own makes the reference absolute, except the base's own special scheme
  // without "//", which the standard reads relative to the base ("https:x", "https:/x").
  std::size_t colon = 0;
  if (!ref.empty() && ascii_alpha(ref.front())) {
    while (colon < ref.size() && (ascii_alpha(ref[colon]) || ascii_digit(ref[colon]) || ref[colon] == '+' ||
                                  ref[colon] == '-' || ref[colon] == '.'))
      ++colon;
    if (colon < ref.size() && ref[colon] == ':') {
      std::string scheme;
      for (char c : ref.substr(0, colon)) scheme += ascii_lower(c);
      if (scheme != base.scheme) return parse_url(ref);
      // What is left is read as a relative reference: with an https base, "https:x" continues as
      // "x", and "https:" alone as an empty reference.
      ref.remove_prefix(colon + 1);
    }
  }

  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  std::string authority = base.scheme + "://";
  if (!base.username.empty() || !base.password.empty()) {
    authority += base.username;
    if (!base.password.empty()) authority += ":" + base.password;
    authority += "@";
  }
  authority += *base.host;
  // A port in the base is not its scheme's default, as parse_port drops that, and it has to be
  // carried along or the result would point at another port.
  if (base.port) authority += ":" + std::to_string(*base.port);

  // Each form is rebuilt as an absolute text and handed to the one parser, so that dot
  // segments, percent-encoding and host rules stay in one place.
  if (ref.size() >= 2 && is_sep(ref[0]) && is_sep(ref[1])) return parse_url(base.scheme + ":" + std::string(ref));
  if (!ref.empty() && is_sep(ref[0])) return parse_url(authority + std::string(ref));
  std::string base_query = base.query ? "?" + *base.query : "";
  // An empty reference keeps the base's path and query but not its fragment, which none of these
  // forms carries over.
  if (ref.empty()) return parse_url(authority + base.path + base_query);
  if (ref[0] == '?') return parse_url(authority + base.path + std::string(ref));
  if (ref[0] == '#') return parse_url(authority + base.path + base_query + std::string(ref));
  // Keeps the base path up to its last slash: "/a/b" with "c" gives "/a/c", and "/a/b/" gives
  // "/a/b/c". With no slash, rfind returns npos, adding 1 wraps to 0, and dir is empty.
  std::string dir = base.path.substr(0, base.path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return parse_url(authority + dir + std::string(ref));
}

Result<Url> validate_https_base_url(std::string_view text) {
  auto parsed = parse_url(text);
  if (!parsed) return fail("Enter a valid HTTPS API base URL");
  const Url& u = *parsed;
  const bool ok = u.scheme == "https" && u.host && !u.host->empty() && u.username.empty() && u.password.empty() &&
                  !u.query && !u.fragment;
  if (!ok) return fail("Provider URLs must use HTTPS without credentials, query or fragment");
  return parsed;
}

}  // namespace qd
