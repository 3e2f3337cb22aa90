/*
 * Answers requests for the app's own pages from a table of Brotli-compressed files. The handler
 * strips the URL down to a path, the resolver tries several keys for it and unpacks the first
 * usable file, and the content type is worked out from the path and the bytes. HTML files also get
 * a Content-Security-Policy, made from the configured one plus the hashes of their scripts and
 * styles. Failures travel back as empty values or an error result, which the handler turns into a
 * plain-text reply.
 */
#include "shell/packed_scheme.hpp"

#include "core/encoding.hpp"
#include "core/utf8_text.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>

namespace qd::shell {

// Keys must match exactly, including the leading slash that resolve_asset puts on each candidate.
// The result points into the table, so it must not outlive it.
const PackedFile* AssetTable::find(std::string_view key) const {
  for (const auto& f : files)
    if (f.key == key) return &f;
  return nullptr;
}

const PageHashes* AssetTable::page(std::string_view key) const {
  for (const auto& p : page_hashes)
    if (p.key == key) return &p;
  return nullptr;
}

// The comparison is case-sensitive, unlike HTTP itself: ask with the spelling used when the header
// was added. The first match wins.
const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

// Unpacks in steps of up to 64 KiB, with the decoder moving next_in and avail_in forward between
// rounds. All the input is given at once, so a request for more input means the data is cut short,
// and the result is nothing rather than partial output.
std::optional<std::string> brotli_unpack(std::span<const unsigned char> data) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  size_t avail_in = data.size();
  const uint8_t* next_in = data.data();
  char buf[65536];
  for (;;) {
    // Each round starts with an empty buffer. Afterwards avail_out is the unused space: 65000 left
    // of 65536 means 536 bytes to append.
    size_t avail_out = sizeof buf;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
    auto r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(buf, sizeof buf - avail_out);
    // Bytes left over after the end of the stream make the whole file invalid.
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return avail_in == 0 ? std::optional(std::move(out)) : std::nullopt;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or the stream ended early
  }
}

// Decoding comes first because the escapes can spell out bytes that are not valid UTF-8, which
// only then can be repaired.
std::string percent_decode_lossy(std::string_view s) { return utf8_lossy(percent_decode(s)); }

namespace {

std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Without hashes the policy stays as configured. Otherwise a missing directive is created, and
// 'self' is added because a directive of its own no longer falls back to default-src: with no
// script-src and one hash h, the result is "script-src 'self' h".
void add_hashes(std::vector<std::pair<std::string, std::vector<std::string>>>& directives, std::string_view name,
                const std::vector<std::string_view>& hashes) {
  if (hashes.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(), [&](const auto& d) { return d.first == name; });
  if (it == directives.end()) {
    directives.emplace_back(std::string(name), std::vector<std::string>{});
    // Appending may move the vector's storage, so the iterator is taken afresh.
    it = std::prev(directives.end());
  }
  auto& sources = it->second;
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.insert(sources.begin(), "'self'");
  for (auto h : hashes) sources.emplace_back(h);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Types recognised from a file's first bytes; only the ones the packed front end can contain.
std::optional<std::string> sniff(std::string_view bytes) {
  static constexpr unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() >= sizeof png && std::equal(std::begin(png), std::end(png), bytes.begin(),
                                                [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }))
    return "image/png";
  // A byte order mark and leading white space may precede the markup. Sixteen bytes are enough to
  // compare, as the longest tag below has 14.
  size_t i = 0;
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  while (i < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[i]))) ++i;
  auto head = lower(bytes.substr(i, 16));
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<!--"})
    if (head.starts_with(tag)) return "text/html";
  return std::nullopt;
}

}  // namespace

// Splits the policy into directives, adds the hashes and joins it again in the same order. Empty
// pieces are dropped and white space is evened out, so "a  b;; c" comes back as "a b; c" when
// there are no hashes.
std::string policy_with_hashes(std::string_view configured, const std::vector<std::string_view>& script_hashes,
                               const std::vector<std::string_view>& style_hashes) {
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  size_t start = 0;
  // The last piece ends at size(), which sets start to size() + 1 and stops the loop.
  while (start <= configured.size()) {
    size_t end = configured.find(';', start);
    if (end == std::string_view::npos) end = configured.size();
    auto words = split_words(configured.substr(start, end - start));
    if (!words.empty()) {
      std::string name = words.front();
      words.erase(words.begin());
      directives.emplace_back(std::move(name), std::move(words));
    }
    start = end + 1;
  }
  add_hashes(directives, "script-src", script_hashes);
  add_hashes(directives, "style-src", style_hashes);
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

// The extension comes from the last path segment alone, so the dot in "/v1.2/readme" is not taken
// for one. Names without a known extension end as text/html.
std::string content_type_for(std::string_view requested_path, std::string_view bytes) {
  std::string ext;
  auto slash = requested_path.rfind('/');
  auto name = slash == std::string_view::npos ? requested_path : requested_path.substr(slash + 1);
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) ext = lower(name.substr(dot + 1));
  if (ext != "svg") {
    // A recognised image overrides the extension, but a text guess does not: a .js file that
    // begins with "<!--" must remain text/javascript.
    if (auto sniffed = sniff(bytes); sniffed && !sniffed->starts_with("text/")) return *sniffed;
  }
  static const std::pair<const char*, const char*> types[] = {
      {"css", "text/css"}, {"less", "text/css"}, {"sass", "text/css"}, {"styl", "text/css"},
      {"csv", "text/csv"}, {"html", "text/html"}, {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"json", "application/json"},
      {"jsonld", "application/ld+json"}, {"mp4", "video/mp4"}, {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"}, {"txt", "text/plain"}, {"bin", "application/octet-stream"},
  };
  for (auto [e, t] : types)
    if (ext == e) return t;
  return "text/html";
}

// Tries the path itself, then as a page, then as a folder, then the main index page. For
// "/settings" the keys are /settings, /settings.html, /settings/index.html and /index.html. A file
// that does not unpack is passed over like a missing one, so the error is returned only when no
// candidate works.
Result<ResolvedAsset> resolve_asset(const AssetTable& table, std::string_view configured_policy, std::string_view path) {
  std::string_view trimmed = path;
  // "/docs/" and "/docs" give the same keys, and "/" becomes empty and so index.html.
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string p = percent_decode_lossy(trimmed);
  if (p.empty()) p = "index.html";
  else if (p.front() == '/') p.erase(0, 1);

  const std::string candidates[] = {"/" + p, "/" + p + ".html", "/" + p + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    const PackedFile* file = table.find(key);
    if (!file) continue;
    auto bytes = brotli_unpack(file->data);
    if (!bytes) continue;
    ResolvedAsset out;
    // The type follows the requested path, not the key that matched.
    out.content_type = content_type_for("/" + p, *bytes);
    if (key.ends_with(".html")) {
      *bytes = utf8_lossy(*bytes);
      // A copy, so that this page's own hashes are not added to the table's shared list.
      std::vector<std::string_view> scripts = table.script_hashes;
      std::vector<std::string_view> styles;
      if (const PageHashes* ph = table.page(key)) {
        for (auto h : ph->hashes) {
          // Inline style hashes are marked by the build with a "style:" prefix.
          if (h.starts_with("style:")) styles.push_back(h.substr(6));
          else scripts.push_back(h);
        }
      }
      out.policy = policy_with_hashes(configured_policy, scripts, styles);
    }
    out.bytes = std::move(*bytes);
    return out;
  }
  return fail("asset not found: " + p);
}

HttpResponse packed_scheme_handler(const AssetTable& table, std::string_view configured_policy, std::string_view url,
                                   std::string_view requester_origin) {
  // The query and fragment are not part of a key: "/a.js?v=1" is looked up as "/a.js".
  auto cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  std::string_view path;
  if (url.starts_with(app_origin)) path = url.substr(app_origin.size());
  HttpResponse r;
  // Added before the lookup, so the error reply carries it as well.
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(requester_origin));
  auto asset = resolve_asset(table, configured_policy, path);
  if (!asset) {
    r.status = 500;
    r.headers.emplace_back("Content-Type", "text/plain");
    r.body = asset.error();
    return r;
  }
  r.status = 200;
  r.headers.emplace_back("Content-Type", asset->content_type);
  if (asset->policy) r.headers.emplace_back("Content-Security-Policy", *asset->policy);
  r.body = std::move(asset->bytes);
  return r;
}

}  // namespace qd::shell
