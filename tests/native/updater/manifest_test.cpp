/*
 * Checks release manifests twice over: validation alone on JSON held in memory, then the whole
 * check on manifests served by the loopback fake. The in-memory tests alter one valid document and
 * compare the exact message or the parsed fields. The fetching tests set their routes first, turn
 * paths into release URLs in a chosen order, and look at the merged answer, the joined error text
 * or the requests the fake recorded. The order of the URLs matters, since it decides which
 * spelling survives a tie and where a disagreement ends the check.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixture.hpp"
#include "updater/manifest.hpp"
#include "updater/release_url.hpp"

namespace qd::updater {
namespace {

using testing::release_url;
using testing::reply;
using testing::UpdaterTest;

// Two well-formed digests that differ, so an answer shows which manifest it came from and two
// manifests can be made to disagree about one version.
const std::string digest_a(64, 'a');
const std::string digest_b(64, 'b');

// A valid manifest; callers change what a case is about.
json manifest(const std::string& version = "9.9.9", const std::string& digest = digest_a) {
  // The Windows entry lacks a digest and a signature and points to another host, and beta offers
  // the higher 10.0.0. Tests that still get a good answer of 9.9.9 show that neither is
  // considered. The file names stay at 9.9.9 whatever version is passed in.
  return json{{"channels",
               {{"stable",
                 {{"version", version},
                  {"notes", "Faster terminals."},
                  {"platforms",
                   {{"linux-deb",
                     {{"url", release_url("/downloads/quelmaris-drelvaunt_9.9.9_amd64.deb")},
                      {"sha256", digest},
                      {"signature",
                       {{"algorithm", "Ed25519"},
                        {"keyId", "quelmaris-release-2026-02"},
                        {"url", release_url("/downloads/quelmaris-drelvaunt_9.9.9_amd64.deb.sig")}}}}},
                    {"windows-msi", {{"url", "https://elsewhere.example/x.msi"}}}}}}},
               {"beta", {{"version", "10.0.0"}}}}}};
}

// Pins the order of the checks as well as their texts: channel, version, platforms, the Linux
// entry with its signature block, both origins, then the digest. A new case with two bad parts
// must expect the message of the earlier check.
TEST(ReleaseManifest, ValidationMessagesInOrder) {
  using P = json::json_pointer;
  struct Case {
    std::string name;
    // Edits the manifest in place. Erasing goes through the parent object, while a value is
    // replaced through a pointer to the value itself.
    std::function<void(json&)> change;
    std::string message;
  };
  // A part of the wrong type is often reported one step later than a missing one: without
  // "platforms" the artifacts are missing, but a list there passes that step and fails at the
  // Linux entry. In the same way "stable" given as a string is a missing version, not a missing
  // channel.
  const Case cases[] = {
      {"no channels", [](json& m) { m.erase("channels"); }, "missing stable channel"},
      {"channels not an object", [](json& m) { m["channels"] = json::array(); }, "missing stable channel"},
      {"no stable", [](json& m) { m["channels"].erase("stable"); }, "missing stable channel"},
      {"stable not an object", [](json& m) { m[P("/channels/stable")] = "9.9.9"; }, "missing stable version"},
      {"no version", [](json& m) { m[P("/channels/stable")].erase("version"); }, "missing stable version"},
      {"version a number", [](json& m) { m[P("/channels/stable/version")] = 9; }, "missing stable version"},
      {"version blank", [](json& m) { m[P("/channels/stable/version")] = " \t\n"; }, "missing stable version"},
      {"no platforms", [](json& m) { m[P("/channels/stable")].erase("platforms"); }, "missing platform artifacts"},
      {"platforms a list", [](json& m) { m[P("/channels/stable/platforms")] = json::array(); },
       "missing linux artifact"},
      {"no linux entry", [](json& m) { m[P("/channels/stable/platforms")].erase("linux-deb"); },
       "missing linux artifact"},
      {"url missing", [](json& m) { m[P("/channels/stable/platforms/linux-deb")].erase("url"); },
       "missing linux artifact"},
      {"sha256 a number", [](json& m) { m[P("/channels/stable/platforms/linux-deb/sha256")] = 1; },
       "missing linux artifact"},
      {"signature missing", [](json& m) { m[P("/channels/stable/platforms/linux-deb")].erase("signature"); },
       "missing linux artifact"},
      {"algorithm in lower case",
       [](json& m) { m[P("/channels/stable/platforms/linux-deb/signature/algorithm")] = "ed25519"; },
       "missing linux artifact"},
      {"another key id",
       [](json& m) { m[P("/channels/stable/platforms/linux-deb/signature/keyId")] = "quelmaris-release-2025-01"; },
       "missing linux artifact"},
      {"signature url missing",
       [](json& m) { m[P("/channels/stable/platforms/linux-deb/signature")].erase("url"); }, "missing linux artifact"},
      {"installer elsewhere",
       [](json& m) { m[P("/channels/stable/platforms/linux-deb/url")] = "https://evil.example/a.deb"; },
       "artifact URL uses an untrusted release origin"},
      {"installer over http",
       [](json& m) {
         // The host is the right one here, so the scheme alone causes the refusal.
         m[P("/channels/stable/platforms/linux-deb/url")] = "http://" + std::string(release_host()) + "/a.deb";
       },
       "artifact URL uses an untrusted release origin"},
      {"signature elsewhere",
       [](json& m) { m[P("/channels/stable/platforms/linux-deb/signature/url")] = "https://evil.example/a.sig"; },
       "signature URL uses an untrusted release origin"},
      {"both elsewhere: the installer first",
       [](json& m) {
         // Both URLs are refused for the same reason, but the messages differ, so the expected
         // text tells which one was judged first.
         m[P("/channels/stable/platforms/linux-deb/url")] = "https://evil.example/a.deb";
         m[P("/channels/stable/platforms/linux-deb/signature/url")] = "https://evil.example/a.sig";
       },
       "artifact URL uses an untrusted release origin"},
      {"digest of 63", [](json& m) { m[P("/channels/stable/platforms/linux-deb/sha256")] = std::string(63, 'a'); },
       "artifact SHA-256 is malformed"},
      {"digest of 65", [](json& m) { m[P("/channels/stable/platforms/linux-deb/sha256")] = std::string(65, 'a'); },
       "artifact SHA-256 is malformed"},
      {"digest not hex",
       [](json& m) { m[P("/channels/stable/platforms/linux-deb/sha256")] = std::string(63, 'a') + "g"; },
       "artifact SHA-256 is malformed"},
      {"untrusted url before a bad digest",
       [](json& m) {
         // The digest is one character long and would be refused too. Expecting the origin message
         // shows that both URLs are judged before the form of the digest.
         m[P("/channels/stable/platforms/linux-deb/sha256")] = "x";
         m[P("/channels/stable/platforms/linux-deb/signature/url")] = "https://evil.example/a.sig";
       },
       "signature URL uses an untrusted release origin"},
  };
  for (const auto& c : cases) {
    // A fresh manifest for each case, so that one case's edit does not reach the next.
    json m = manifest();
    c.change(m);
    auto r = validate_manifest(m);
    // A manifest that passes unexpectedly reads as "valid", which matches no expected message, and
    // error() is not called on a good result.
    EXPECT_EQ(r ? std::string("valid") : r.error(), c.message) << c.name;
  }
}

// Only the version keeps its spelling; the digest comes back in lower case.
TEST(ReleaseManifest, CandidateKeepsThePublishedSpelling) {
  // Six letters and 58 zeros make the 64 characters a digest needs. The letters are capitals so
  // that the change of case shows in the result.
  json m = manifest("  v9.9.9 ", "ABCDEF" + std::string(58, '0'));
  m[json::json_pointer("/channels/stable/notes")] = 7;  // not a string: no notes
  auto r = validate_manifest(m);
  // The streamed text is evaluated only when the assertion fails, so error() is not read from a
  // good result.
  ASSERT_TRUE(r) << r.error();
  // Blanks and the "v" survive validation, so code that compares versions has to cope with both.
  EXPECT_EQ(r->version, "  v9.9.9 ");
  EXPECT_EQ(r->sha256, "abcdef" + std::string(58, '0'));
  // Notes of the wrong type are dropped, whereas a version of the wrong type refuses the whole
  // manifest.
  EXPECT_EQ(r->notes, "");
  EXPECT_EQ(r->download_url, release_url("/downloads/quelmaris-drelvaunt_9.9.9_amd64.deb"));
}

// Compares the dumped text, which pins the order of the keys along with their values.
TEST(ReleaseManifest, UpdateInfoKeysInOrder) {
  // The values are given by position, so reordering the fields of the struct would change what
  // this line means.
  UpdateInfo info{"2.2.2", "9.9.9", true, "n", "linux-deb", "https://r/a.deb", digest_a, "https://r/a.sig"};
  EXPECT_EQ(write_update_info(info).dump(),
            R"({"currentVersion":"2.2.2","latestVersion":"9.9.9","updateAvailable":true,"notes":"n",)"
            R"("artifactKind":"linux-deb","downloadUrl":"https://r/a.deb","sha256":")" +
                digest_a + R"(","signatureUrl":"https://r/a.sig"})");
  // Exactly one URL is built in, on the release host of this build.
  EXPECT_EQ(default_manifest_urls(), std::vector<std::string>{release_url("/downloads/drelvaunt-manifest.json")});
}

// Runs the real check through the fixture's client, so paths routed on the fake are asked for
// under the release host's name.
class ManifestCheck : public UpdaterTest {
 protected:
  void serve(const std::string& path, const json& m) {
    fake_->route(path, reply(200, m.dump(), {{"Content-Type", "application/json"}}));
  }
  // Keeps the order of the paths, on which merging and stopping depend. The default running
  // version, 2.2.2, is older than the 9.x versions served here, so those count as updates.
  Result<UpdateInfo> check(const std::vector<std::string>& paths, std::string_view current = "2.2.2") {
    std::vector<std::string> urls;
    for (const auto& p : paths) urls.push_back(release_url(p));
    return check_for_update(client(), urls, current);
  }
};

TEST_F(ManifestCheck, OneManifestAnswersUpdateInfo) {
  // The digest is served in capitals and expected in lower case below, so the written answer shows
  // the normalised form.
  serve("/downloads/drelvaunt-manifest.json", manifest("9.9.9", std::string(64, 'C')));
  auto r = check({"/downloads/drelvaunt-manifest.json"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(write_update_info(*r).dump(),
            R"({"currentVersion":"2.2.2","latestVersion":"9.9.9","updateAvailable":true,"notes":"Faster terminals.",)"
            R"("artifactKind":"linux-deb","downloadUrl":")" +
                release_url("/downloads/quelmaris-drelvaunt_9.9.9_amd64.deb") + R"(","sha256":")" +
                std::string(64, 'c') + R"(","signatureUrl":")" +
                release_url("/downloads/quelmaris-drelvaunt_9.9.9_amd64.deb.sig") + R"("})");
  const auto requests = fake_->requests();
  // One URL means one request: the check reads the manifest but fetches neither the installer nor
  // its signature.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
}

// "v2.2.2" and "2.2.2" both read as 2, 2, 2, so there is no update, yet the artifact fields are
// still filled in.
TEST_F(ManifestCheck, SameVersionAsRunningIsNoUpdateButFilled) {
  serve("/m.json", manifest("v2.2.2"));
  auto r = check({"/m.json"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->update_available);
  EXPECT_EQ(r->latest_version, "v2.2.2");
  EXPECT_TRUE(r->download_url && r->sha256 && r->signature_url && r->artifact_kind);
}

// A manifest that fails does not stop the check. The failures are gathered in URL order and become
// an error here because no manifest succeeded.
TEST_F(ManifestCheck, EveryFailureIsListedWithItsUrl) {
  fake_->route("/bad-json", reply(200, "{\"channels\": "));
  fake_->route("/server-error", reply(503, "down"));
  // One byte over the limit. The body is all blanks, which is not JSON either, so the size message
  // shows that the size is judged before parsing.
  fake_->route("/large", reply(200, std::string(max_manifest_bytes + 1, ' ')));
  serve("/no-stable", json{{"channels", json::object()}});
  // "/missing" has no route, and the fake answers 404 for it.
  auto r = check({"/bad-json", "/server-error", "/missing", "/large", "/no-stable"});
  ASSERT_FALSE(r);
  const std::string& m = r.error();
  // The parser's own words follow the parenthesis and are left unchecked, so a change in the
  // library's wording does not break the test.
  EXPECT_TRUE(m.starts_with("All Drelvaunt update manifests failed: " + release_url("/bad-json") + ": invalid JSON (")) << m;
  // Picks up at the parenthesis that closes the parser's words and pins the other four entries,
  // their order and the "; " between them.
  EXPECT_NE(m.find("); " + release_url("/server-error") + ": HTTP status 503; " + release_url("/missing") +
                   ": HTTP status 404; " + release_url("/large") + ": manifest is larger than 1 MiB; " +
                   release_url("/no-stable") + ": missing stable channel"),
            std::string::npos)
      << m;
  EXPECT_TRUE(m.ends_with("missing stable channel")) << m;
}

TEST_F(ManifestCheck, AnUnreachableReleaseHostIsNamed) {
  // A .invalid name never resolves; no network is used.
  const std::string url = "https://releases.quelmaris.invalid/downloads/drelvaunt-manifest.json";
  // Fresh options instead of the fixture's, so the request does not go to the fake. The timeout
  // bounds the wait for a connection.
  net::NetOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  auto r = check_for_update(net::HttpsClient(options), {url}, "2.2.2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "All Drelvaunt update manifests failed: " + url + ": could not reach releases.quelmaris.invalid");
}

TEST_F(ManifestCheck, ManifestAtTheSizeLimitIsRead) {
  std::string body = manifest().dump();
  // White space after a JSON value is allowed, so the body still parses while being exactly
  // max_manifest_bytes long. With the case one byte larger above, this makes the limit inclusive.
  body.append(max_manifest_bytes - body.size(), ' ');
  fake_->route("/m.json", reply(200, body));
  auto r = check({"/m.json"});
  EXPECT_TRUE(r) << r.error();
}

// The newest version wins in either order, and a manifest that fails is passed over as long as
// another one succeeds.
TEST_F(ManifestCheck, MergeOfSeveralManifests) {
  serve("/old.json", manifest("9.0.0", digest_a));
  serve("/new.json", manifest("9.10.0", digest_b));
  serve("/same-a.json", manifest("9.10.0", digest_b));
  // Reads as the same numbers as "9.10.0" but is spelled differently and carries the other digest,
  // which separates a tie from a disagreement.
  serve("/tie.json", manifest("v9.10.0", digest_a));
  serve("/upper.json", manifest("9.10.0", std::string(64, 'B')));
  fake_->route("/broken.json", reply(500, ""));

  struct Case {
    std::vector<std::string> paths;
    std::string version;
    std::string digest;
  };
  const Case cases[] = {
      {{"/old.json", "/new.json"}, "9.10.0", digest_b},
      {{"/new.json", "/old.json"}, "9.10.0", digest_b},
      {{"/broken.json", "/old.json"}, "9.0.0", digest_a},
      {{"/old.json", "/broken.json"}, "9.0.0", digest_a},
      {{"/new.json", "/same-a.json"}, "9.10.0", digest_b},
      // Equal under the comparison but spelled otherwise: the earlier stays, digests unchecked.
      {{"/new.json", "/tie.json"}, "9.10.0", digest_b},
      {{"/tie.json", "/new.json"}, "v9.10.0", digest_a},
      // Digests are compared lower-cased.
      {{"/new.json", "/upper.json"}, "9.10.0", digest_b},
  };
  for (const auto& c : cases) {
    auto r = check(c.paths);
    // Ends the test at the first case that fails, because the lines below read the result's
    // fields.
    ASSERT_TRUE(r) << fmt::format("{}", fmt::join(c.paths, " ")) << ": " << r.error();
    EXPECT_EQ(r->latest_version, c.version) << fmt::format("{}", fmt::join(c.paths, " "));
    EXPECT_EQ(r->sha256, c.digest) << fmt::format("{}", fmt::join(c.paths, " "));
  }
}

// Two digests for one spelling of a version are an error of their own, not one more entry in the
// list of failures. The earlier 500 does not show in the message.
TEST_F(ManifestCheck, DisagreementEndsTheCheckBeforeTheNextManifest) {
  fake_->route("/bad.json", reply(500, ""));
  serve("/a.json", manifest("9.9.9", digest_a));
  serve("/b.json", manifest("9.9.9", digest_b));
  // Newer than the others, so it would win the merge if the check went on to it.
  serve("/c.json", manifest("10.0.0", digest_a));
  auto r = check({"/bad.json", "/a.json", "/b.json", "/c.json"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Drelvaunt release manifests disagree on the SHA-256 identity for version 9.9.9");
  for (const auto& req : fake_->requests()) EXPECT_NE(req.target, "/c.json");
  // The three are /bad.json, /a.json and /b.json.
  EXPECT_EQ(fake_->request_count(), 3u);
}

TEST_F(ManifestCheck, RedirectsStayOnTheReleaseHost) {
  serve("/m.json", manifest());
  // A relative location resolves against the release host, so this redirect is followed.
  fake_->route("/here", reply(302, "", {{"Location", "/m.json"}}));
  fake_->route("/away", reply(302, "", {{"Location", "https://mirror.quelmaris.example/m.json"}}));
  ASSERT_TRUE(check({"/here"}));
  auto away = check({"/away"});
  ASSERT_FALSE(away);
  // The failure is listed under the URL that was asked for, not under the redirect's target. The
  // reason after it is left open.
  EXPECT_TRUE(away.error().starts_with("All Drelvaunt update manifests failed: " + release_url("/away") + ": "))
      << away.error();
  EXPECT_EQ(fake_->request_count(), 3u);  // /here, /m.json, /away: the mirror was never asked
}

}  // namespace
}  // namespace qd::updater
