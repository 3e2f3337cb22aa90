/*
 * Fetches release manifests, turns each into a candidate and merges the candidates into one answer
 * about the running version. check_for_update walks the URL list, fetch_manifest gets and parses
 * one document, and validate_manifest accepts it only when its Linux package entry is complete and
 * its URLs point to the release host. A source that fails is noted and passed over, while two
 * sources that contradict each other end the check. The redirect rules and error texts here also
 * serve the installer and signature downloads.
 */
#include "updater/manifest.hpp"

#include <fmt/format.h>

#include "core/utf8_text.hpp"
#include "updater/release_url.hpp"
#include "updater/signature.hpp"

namespace qd::updater {

namespace {

// Answers null for a missing key and for a value that is not an object, so lookups can be chained
// without testing types at each level. The pointer leads into the given document and is valid only
// as long as that lives.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of another type counts as missing: a version written as the number 2 is treated like no
// version at all.
const std::string* text_member(const json& object, std::string_view key) {
  const json* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Keeps the key in the output with a JSON null, instead of leaving it out, when there is no value.
ordered_json nullable(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

}  // namespace

ordered_json write_update_info(const UpdateInfo& info) {
  ordered_json out = ordered_json::object();
  out["currentVersion"] = info.current_version;
  out["latestVersion"] = info.latest_version;
  out["updateAvailable"] = info.update_available;
  out["notes"] = info.notes;
  out["artifactKind"] = nullable(info.artifact_kind);
  out["downloadUrl"] = nullable(info.download_url);
  out["sha256"] = nullable(info.sha256);
  out["signatureUrl"] = nullable(info.signature_url);
  return out;
}

std::vector<std::string> default_manifest_urls() {
  return {fmt::format("https://{}{}", release_host(), manifest_path)};
}

// Checks run from the outside in, and the first that fails names the reason. Notes are the one
// optional text: absent or not a string, they become empty.
Result<Candidate> validate_manifest(const json& manifest) {
  const json* channels = member(manifest, "channels");
  const json* stable = channels ? member(*channels, "stable") : nullptr;
  if (!stable) return fail("missing stable channel");
  const std::string* version = text_member(*stable, "version");
  if (!version || trim_white_space(*version).empty()) return fail("missing stable version");
  const std::string* notes = text_member(*stable, "notes");
  const json* platforms = member(*stable, "platforms");
  if (!platforms) return fail("missing platform artifacts");
  const json* entry = member(*platforms, "linux-deb");
  const std::string* url = entry ? text_member(*entry, "url") : nullptr;
  const std::string* digest = entry ? text_member(*entry, "sha256") : nullptr;
  const json* signature = entry ? member(*entry, "signature") : nullptr;
  const std::string* algorithm = signature ? text_member(*signature, "algorithm") : nullptr;
  const std::string* key_id = signature ? text_member(*signature, "keyId") : nullptr;
  const std::string* signature_url = signature ? text_member(*signature, "url") : nullptr;
  // An entry signed some other way is no entry this application can install.
  if (!url || !digest || !signature_url || !algorithm || *algorithm != "Ed25519" || !key_id ||
      *key_id != signing_key_id)
    return fail("missing linux artifact");
  if (!is_trusted_release_url(*url)) return fail("artifact URL uses an untrusted release origin");
  if (!is_trusted_release_url(*signature_url)) return fail("signature URL uses an untrusted release origin");
  if (!is_sha256_hex(*digest)) return fail("artifact SHA-256 is malformed");
  // The digest is put in lower case here so that check_for_update can compare two candidates with
  // a plain string comparison.
  return Candidate{*version, notes ? *notes : std::string(), *url, ascii_lower(*digest), *signature_url};
}

std::string net_error_text(const net::NetError& e) {
  switch (e.kind) {
    case net::NetFailure::Refused: return fmt::format("request refused: {}", e.detail);
    // When nothing was sent, the host name says more than the detail does; otherwise the request
    // may have reached the server and the detail is given.
    case net::NetFailure::NoReply:
      if (e.unsent) return fmt::format("could not reach {}", e.host);
      return fmt::format("no reply: {}", e.detail);
    case net::NetFailure::ReadFailed: return fmt::format("reply broke off: {}", e.detail);
    case net::NetFailure::TooLarge: return fmt::format("reply too large: {}", e.detail);
    case net::NetFailure::Redirect: return fmt::format("redirect refused: {}", e.detail);
  }
  return e.detail;
}

void allow_release_redirects(net::Request& request) {
  request.max_redirects = max_release_redirects;
  // Runs the same test on each hop as on the URLs in the manifest, so a redirect from the release
  // host to plain http or to another host fails.
  request.check_hop = [](const Url& next) -> Result<void> {
    if (!is_trusted_release_url(next.href())) return fail("redirect leaves the release host");
    return {};
  };
}

namespace {

// One manifest: its candidate, or the recorded failure without the URL in front.
Result<Candidate> fetch_manifest(const net::HttpsClient& client, const std::string& url) {
  net::Request request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  request.timeout = manifest_timeout;
  request.max_body = max_manifest_bytes;
  allow_release_redirects(request);
  auto reply = client.fetch(request);
  if (!reply) {
    if (reply.error().kind == net::NetFailure::TooLarge)
      return fail("manifest is larger than 1 MiB");
    return fail(net_error_text(reply.error()));
  }
  // Tested before parsing, so that an error page is reported by its status and not as invalid
  // JSON.
  if (reply->status >= 400) return fail(fmt::format("HTTP status {}", reply->status));
  // Strict: a key given twice could mean one thing to us and another to whoever signed it.
  auto manifest = parse_json_strict(reply->body);
  if (!manifest) return fail(fmt::format("invalid JSON ({})", manifest.error()));
  return validate_manifest(*manifest);
}

}  // namespace

// Keeps the newest candidate seen so far. With sources offering 1.4.0, 1.5.0 and 1.4.0, the second
// replaces the first and the third changes nothing. One usable source is enough for an answer.
Result<UpdateInfo> check_for_update(const net::HttpsClient& client, const std::vector<std::string>& manifest_urls,
                                    std::string_view current_version) {
  std::optional<Candidate> best;
  std::vector<std::string> failures;
  for (const auto& url : manifest_urls) {
    auto candidate = fetch_manifest(client, url);
    if (!candidate) {
      // Recorded with the URL in front, since the final message joins the failures of several
      // sources.
      failures.push_back(fmt::format("{}: {}", url, candidate.error()));
      continue;
    }
    if (!best) {
      best = std::move(*candidate);
    } else if (candidate->version == best->version) {
      // The same version must mean the same file everywhere. If the digests differ there is no
      // telling which source is right, so the whole check fails; if they agree, the earlier
      // candidate keeps its notes and URLs.
      if (candidate->sha256 != best->sha256)
        return fail("Drelvaunt release manifests disagree on the SHA-256 identity for version " + best->version);
    } else if (is_newer_version(candidate->version, best->version)) {
      best = std::move(*candidate);
    }
  }
  // Failures are reported only when no source gave a candidate. An empty URL list also ends here,
  // with nothing after the colon.
  if (!best) return fail(fmt::format("All Drelvaunt update manifests failed: {}", fmt::join(failures, "; ")));
  UpdateInfo info;
  info.current_version = std::string(current_version);
  // Must come before the next line, which moves the version text out of the candidate. The
  // download fields below are filled even when this is false, so callers have to look at the flag.
  info.update_available = is_newer_version(best->version, current_version);
  info.latest_version = std::move(best->version);
  info.notes = std::move(best->notes);
  info.artifact_kind = "linux-deb";
  info.download_url = std::move(best->download_url);
  info.sha256 = std::move(best->sha256);
  info.signature_url = std::move(best->signature_url);
  return info;
}

}  // namespace qd::updater
