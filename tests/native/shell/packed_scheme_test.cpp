/*
 * Checks how the packed front end is served: an address is cut down to a path, looked up in a
 * table of Brotli streams, and answered with a body, a content type and, for HTML, a policy that
 * lists script hashes. Fixture builds such a table in memory, and the tests pass it to
 * resolve_asset for lookups or to packed_scheme_handler for whole responses. Policy building,
 * content types, lossy decoding, byte ranges and the permission table are then checked by
 * themselves.
 */
#include "shell/packed_scheme.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <list>
#include <vector>

#include "core/utf8_text.hpp"
#include "shell/acl.hpp"
#include "shell/asset_file.hpp"

namespace qd::shell {
namespace {

// The configured policy, without hashes. script-src is not the last directive, which the handler
// test relies on when it looks for the closing semicolon.
constexpr const char* kPolicy =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' asset: http://asset.localhost data:; "
    "font-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; media-src asset: http://asset.localhost";

// Compresses one file as a Brotli stream. A failure is reported with EXPECT_TRUE, because the
// ASSERT macros work only in functions that return void.
std::vector<unsigned char> pack(const std::string& in) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 16;
  std::vector<unsigned char> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &size, out.data()));
  // size went in as the capacity and came back as the length written; without this cut the stream
  // would carry unused bytes at its end.
  out.resize(size);
  return out;
}

// A table shaped like the built front end, with storage that outlives it.
struct Fixture {
  // Lists, because their elements never move when more are added. The table entries are made from
  // these elements, and a growing vector would relocate the strings.
  std::list<std::string> keys;
  std::list<std::vector<unsigned char>> blobs;
  std::vector<std::string> hashes;
  AssetTable table;

  void add(const std::string& key, const std::string& content) {
    keys.push_back(key);
    blobs.push_back(pack(content));
    table.files.push_back({keys.back(), blobs.back()});
  }
  // Stores the bytes as given, so a test can plant a stream that does not unpack.
  void add_raw(const std::string& key, std::vector<unsigned char> bytes) {
    keys.push_back(key);
    blobs.push_back(std::move(bytes));
    table.files.push_back({keys.back(), blobs.back()});
  }
  Fixture() {
    add("/index.html", "<!DOCTYPE html><html><head><title>main</title></head><body><div id=\"root\"></div></body></html>");
    add("/assets/index-AAAA1111.js", "console.log('main')");
    add("/assets/index-BBBB2222.css", "body{}");
    add("/assets/quelmaris-logo-2026-CCCC3333.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'x'));
    add("/social/index.html", "<!doctype html><title>social</title>");
    add("/social/manifest.json", "{\"name\":\"console\"}");
    add("/docs/a b.txt", "spaced");
    // Each entry has the shape of a quoted SHA-256 source: 8 characters of prefix, 43 letters, "="
    // and the closing quote, 53 in all. The vector is complete before the next loop hands its
    // elements to the table.
    for (int i = 0; i < 8; ++i)
      hashes.push_back("'sha256-" + std::string(43, static_cast<char>('A' + i)) + "=" + "'");
    for (auto& h : hashes) table.script_hashes.push_back(h);
    table.page_hashes.push_back({"/index.html", {}});
    table.page_hashes.push_back({"/social/index.html", {}});
  }
};

// A path is percent-decoded and looked up, a folder address gives that folder's index, and
// anything unknown gets the main page. "/social/missing" therefore yields the main index, not the
// one in /social.
TEST(ResolveAsset, Lookups) {
  Fixture f;
  struct Case {
    const char* path;
    const char* expect_start;  // start of the served body
    const char* type;
  };
  const Case cases[] = {
      {"/", "<!DOCTYPE html><html><head><title>main", "text/html"},
      {"", "<!DOCTYPE html><html><head><title>main", "text/html"},
      {"/social/", "<!doctype html><title>social", "text/html"},
      {"/social/missing", "<!DOCTYPE html><html><head><title>main", "text/html"},
      {"/somewhere", "<!DOCTYPE html><html><head><title>main", "text/html"},
      {"/assets/index-AAAA1111.js", "console.log", "text/javascript"},
      {"/assets/index-BBBB2222.css", "body{}", "text/css"},
      {"/assets/%69ndex-AAAA1111.js", "console.log", "text/javascript"},
      {"/docs/a%20b.txt", "spaced", "text/plain"},
      {"/social/manifest.json", "{\"name\"", "application/json"},
      {"/assets/quelmaris-logo-2026-CCCC3333.png", "\x89PNG", "image/png"},
  };
  for (const auto& c : cases) {
    auto r = resolve_asset(f.table, kPolicy, c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    EXPECT_TRUE(r->bytes.starts_with(c.expect_start)) << c.path << " -> " << r->bytes.substr(0, 40);
    EXPECT_EQ(r->content_type, c.type) << c.path;
    // Only HTML results carry a policy; scripts, styles, images and data have none.
    EXPECT_EQ(r->policy.has_value(), std::string(c.type) == "text/html") << c.path;
  }
}

TEST(ResolveAsset, MissingIndexAndBrokenStreams) {
  Fixture f;
  // The constructor adds the main index first, so the first entry is the one to drop.
  f.table.files.erase(f.table.files.begin());  // no /index.html
  auto r = resolve_asset(f.table, kPolicy, "/nothing/here");
  ASSERT_FALSE(r);
  // The error names the path without its leading slash.
  EXPECT_EQ(r.error(), "asset not found: nothing/here");
  // A stream that does not unpack counts as absent and falls through to the next candidate.
  Fixture g;
  g.add_raw("/broken.js", {0x1b, 0x00, 0x01});
  auto fallback = resolve_asset(g.table, kPolicy, "/broken.js");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->content_type, "text/javascript");  // the requested path's type is kept
  EXPECT_TRUE(fallback->bytes.starts_with("<!DOCTYPE html>"));
}

TEST(PackedScheme, HandlerHeadersAndPolicy) {
  Fixture f;
  // Query and fragment are cut off before the lookup, so this resolves as "/".
  auto page = packed_scheme_handler(f.table, kPolicy, "drelvaunt://localhost/?x=1#frag", "drelvaunt://localhost");
  EXPECT_EQ(page.status, 200);
  // Checked first, because header returns a pointer that is null when the header is absent.
  ASSERT_NE(page.header("Content-Security-Policy"), nullptr);
  const std::string& csp = *page.header("Content-Security-Policy");
  // script-src is 'self' followed by exactly the eight hashes; every other directive as configured.
  std::string expected_script = "script-src 'self'";
  for (auto& h : f.hashes) {
    EXPECT_EQ(h.size(), 53u);
    expected_script += " " + h;
  }
  // The semicolon closes the match: nothing may follow the eighth hash, and the hashes must keep
  // the table's order.
  EXPECT_NE(csp.find(expected_script + ";"), std::string::npos) << csp;
  for (const char* d : {"default-src 'self'", "connect-src ipc: http://ipc.localhost",
                        "img-src 'self' asset: http://asset.localhost data:", "font-src 'self' data:",
                        "style-src 'self' 'unsafe-inline'", "media-src asset: http://asset.localhost"})
    EXPECT_NE(csp.find(d), std::string::npos) << d;
  EXPECT_EQ(*page.header("Access-Control-Allow-Origin"), "drelvaunt://localhost");

  auto script = packed_scheme_handler(f.table, kPolicy, "drelvaunt://localhost/assets/index-AAAA1111.js?v=2#top",
                                      "drelvaunt://localhost");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, "console.log('main')");
  EXPECT_EQ(*script.header("Content-Type"), "text/javascript");
  // A script response has no policy of its own but still names the allowed origin.
  EXPECT_EQ(script.header("Content-Security-Policy"), nullptr);
  EXPECT_NE(script.header("Access-Control-Allow-Origin"), nullptr);

  // Another origin's address resolves as the empty path; a missing index is a 500 with the text.
  Fixture g;
  // With the main index gone, an unknown path has nothing left to fall back on.
  g.table.files.erase(g.table.files.begin());
  auto missing = packed_scheme_handler(g.table, kPolicy, "drelvaunt://localhost/gone", "drelvaunt://localhost");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "asset not found: gone");
  EXPECT_EQ(*missing.header("Content-Type"), "text/plain");
}

TEST(PackedScheme, PolicyBuilding) {
  std::vector<std::string_view> hashes = {"'sha256-a'", "'sha256-b'"};
  // No script-src was configured, so one is appended that starts from 'self'.
  EXPECT_EQ(policy_with_hashes("default-src 'self'", hashes, {}), "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'");
  // Stray spaces are tidied and 'self' goes in front of the configured source, with the hashes
  // after it. The absent style-src is added at the end for the style hash.
  EXPECT_EQ(policy_with_hashes(" script-src  https://x ;img-src data:", hashes, {"'sha256-s'"}),
            "script-src 'self' https://x 'sha256-a' 'sha256-b'; img-src data:; style-src 'self' 'sha256-s'");
  // Without hashes the policy stays as it was.
  EXPECT_EQ(policy_with_hashes("default-src 'self'", {}, {}), "default-src 'self'");
}

TEST(PackedScheme, ContentTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a.css", "text/css"},   {"/a.less", "text/css"},       {"/a.csv", "text/csv"},
      {"/a.ico", "image/vnd.microsoft.icon"}, {"/a.mjs", "text/javascript"}, {"/a.jsonld", "application/ld+json"},
      {"/a.mp4", "video/mp4"},  {"/a.rtf", "application/rtf"}, {"/a.svg", "image/svg+xml"},
      {"/a.bin", "application/octet-stream"}, {"/a.weird", "text/html"}, {"/noext", "text/html"},
  };
  // This body matches no signature, so the extension decides. Unknown and absent extensions both
  // give text/html, while .bin is known as a byte stream.
  for (auto [path, type] : cases) EXPECT_EQ(content_type_for(path, "plain words"), type) << path;
  // A signature wins over the extension, except for a text type and for svg.
  EXPECT_EQ(content_type_for("/a.txt", "\x89PNG\r\n\x1a\nxxxx"), "image/png");
  EXPECT_EQ(content_type_for("/a.css", "<!doctype html>"), "text/css");
  EXPECT_EQ(content_type_for("/a.svg", "\x89PNG\r\n\x1a\nxxxx"), "image/svg+xml");
}

// Decoding never fails. A malformed escape such as "%zz" or a cut-off "%4" stays as written, and
// decoded bytes that are not UTF-8 turn into U+FFFD, the bytes EF BF BD.
TEST(PackedScheme, PercentDecodingIsLossy) {
  EXPECT_EQ(percent_decode_lossy("/a%2Fb%20c"), "/a/b c");
  EXPECT_EQ(percent_decode_lossy("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode_lossy("x%FFy"), "x\xEF\xBF\xBDy");
  EXPECT_EQ(utf8_lossy("\xE2\x82\xAC ok"), "\xE2\x82\xAC ok");
  // A sequence cut short gives one replacement for both of its bytes.
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong form
}

TEST(AssetScheme, PathsAndRanges) {
  // One leading slash is dropped before decoding; the path's own slash arrives as %2F.
  EXPECT_EQ(asset_path_from_request("/%2Fhome%2Fu%2Fout%20put.mp4"), "/home/u/out put.mp4");
  struct Case {
    const char* header;
    std::uint64_t size;
    bool ok;
    std::uint64_t start, length;
  };
  // Ends are inclusive, so 10-19 is 10 bytes. An end past the file is clamped: 990-2000 of 1000
  // leaves 990 to 999. A suffix counts from the end: -100 starts at 900, and -5000 covers the
  // whole file. A start at the size, a reversed range, a list of ranges and another unit are
  // refused.
  const Case cases[] = {
      {"bytes=0-", 1000, true, 0, 1000},     {"bytes=10-19", 1000, true, 10, 10},
      {"bytes=990-2000", 1000, true, 990, 10}, {"bytes=-100", 1000, true, 900, 100},
      {"bytes=-5000", 1000, true, 0, 1000},  {"bytes=1000-", 1000, false, 0, 0},
      {"bytes=20-10", 1000, false, 0, 0},    {"bytes=0-1,5-6", 1000, false, 0, 0},
      {"items=0-1", 1000, false, 0, 0},      {"bytes=x-", 1000, false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_range(c.header, c.size);
    EXPECT_EQ(r.has_value(), c.ok) << c.header;
    // Both are tested so that a wrongly refused range is reported above and not dereferenced here.
    if (r && c.ok) {
      EXPECT_EQ(r->start, c.start) << c.header;
      EXPECT_EQ(r->length, c.length) << c.header;
    }
  }
  EXPECT_EQ(asset_content_type("/x/y.MP3"), "audio/mpeg");
  EXPECT_TRUE(is_audio_or_video("video/webm"));
  EXPECT_FALSE(is_audio_or_video("image/png"));
}

// Counts the commands by their shape: 92 with two entries and 18 for main alone make up all 110,
// so none has a different shape. Adding or removing a permission means changing these totals.
TEST(Acl, ResolvedPermissions) {
  Acl acl = resolved_permissions();
  size_t both = 0, main_only = 0;
  for (const auto& [name, entries] : acl.allowed) {
    if (entries.size() == 2) ++both;
    else if (entries.size() == 1 && entries[0].windows == std::vector<std::string>{"main"}) ++main_only;
    for (const auto& e : entries) EXPECT_TRUE(e.local) << name;
  }
  EXPECT_EQ(acl.allowed.size(), 110u);
  EXPECT_EQ(both, 92u);
  EXPECT_EQ(main_only, 18u);
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
  };
  // The window label and the local flag must both fit; a command granted to main is still refused
  // there for a page that is not local.
  const Case cases[] = {
      {"plugin:store|set", "main", true, true},
      {"plugin:store|set", "social-console", true, false},
      {"plugin:event|listen", "social-console", true, true},
      {"plugin:app|version", "main", true, true},
      {"plugin:dialog|open", "social-console", true, false},
      {"plugin:dialog|open", "main", true, true},
      {"plugin:event|listen", "ecosystem-sign-in", false, false},
      {"plugin:event|listen", "main", false, false},  // a remote page, even in main
      {"plugin:event|listen", "main2", true, false},  // labels match exactly
      {"plugin:event|listen", "mai", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(acl.permits(c.command, c.window, c.local), c.allowed) << c.command << " " << c.window;
  // Refused in both windows even for local pages.
  for (const char* refused : {"plugin:window|set_title", "plugin:window|close", "plugin:window|set_size",
                              "plugin:webview|create_webview_window", "plugin:app|app_show", "plugin:app|app_hide",
                              "plugin:shell|execute", "plugin:shell|spawn", "plugin:shell|kill",
                              "plugin:shell|stdin_write"})
    for (const char* window : {"main", "social-console"}) EXPECT_FALSE(acl.permits(refused, window, true)) << refused;
}

}  // namespace
}  // namespace qd::shell
