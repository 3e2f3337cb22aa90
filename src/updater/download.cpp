/*
 * Downloads an installer and its signature, proves both and stores the result with a sidecar that
 * the install step reads back. download_update drives the steps: it checks both origins, streams
 * the installer to a part file while hashing it, compares the digest, fetches the signature,
 * verifies it over the file and only then persists. Each step returns early on failure, so a file
 * that failed a check never reaches persist_artifact_file.
 */
#include "updater/download.hpp"

#include <fmt/format.h>

#include "core/part_file.hpp"
#include "core/runtime_area.hpp"
#include "core/update_artifacts.hpp"
#include "core/utf8_text.hpp"
#include "updater/manifest.hpp"
#include "updater/release_url.hpp"

namespace qd::updater {

namespace {

// Shared by two findings: a length announced in the headers, and a body that passes the limit
// while it arrives.
constexpr std::string_view too_large_message = "Downloaded update exceeds the 500 MiB release contract";

// A missing, empty or non-decimal header gives no value. The transfer then goes ahead with only
// the request's max_body to bound it.
std::optional<std::uint64_t> content_length(const net::ResponseHead& head) {
  auto v = net::find_header(head.headers, "Content-Length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    // The bound leaves room for any next digit: at n = 1844674407370955160 the largest result is
    // 18446744073709551609, which still fits in 64 bits.
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Installer and signature share the 180 s timeout and the redirect rules. Only the body limit
// differs: 500 MiB for the one, 1024 bytes for the other.
net::Request release_get(std::string url, std::uint64_t max_body) {
  net::Request r;
  r.url = std::move(url);
  r.timeout = download_timeout;
  r.max_body = max_body;
  allow_release_redirects(r);
  return r;
}

// The digest stays empty until the whole transfer has passed its checks, and then belongs to
// exactly the bytes in the file.
struct Installer {
  PartFile file;
  std::string sha256;
};

// Written to a private file in the updates area as it arrives, and hashed on the way: the body
// is never held in memory, and the file keeps a hidden name until it has been proven.
Result<Installer> fetch_installer(const net::HttpsClient& client, const std::string& url) {
  TRY(UniqueFd area, open_artifact_area(updates_area));
  auto part = PartFile::create(area.get());
  if (!part) return fail("Could not allocate Drelvaunt runtime file: " + os_error_text(part.error().err));
  Installer out{std::move(*part), {}};
  Sha256 digest;
  long error_status = 0;
  bool announced_too_large = false;
  net::StreamHandler handler;
  handler.on_head = [&](const net::ResponseHead& head) {
    if (head.status >= 400) {
      // Stop carries no reason of its own, so this variable and announced_too_large tell the code
      // after the transfer why it ended.
      error_status = head.status;
      return net::Flow::Stop;
    }
    // Said to be too large: refused without reading on.
    if (auto length = content_length(head); length && *length > max_installer_bytes) {
      announced_too_large = true;
      return net::Flow::Stop;
    }
    return net::Flow::Continue;
  };
  // Hashed as it arrives: the same digest over the same bytes, without a second pass.
  handler.on_data = [&](std::string_view piece) {
    digest.update(piece);
    return net::Flow::Continue;
  };
  auto end = client.download_to(release_get(url, max_installer_bytes), handler, out.file);
  if (!end) {
    switch (end.error().kind) {
      case net::NetFailure::TooLarge: return fail(std::string(too_large_message));
      case net::NetFailure::ReadFailed:
        return fail("Failed to read update download: " + net_error_text(end.error()));
      default: return fail("Download failed: " + net_error_text(end.error()));
    }
  }
  // A transfer stopped at the head can leave the file empty. Both reasons for stopping are
  // therefore tested before the size, or a 404 would be reported as an empty download.
  if (error_status) return fail(fmt::format("Download failed: HTTP status {}", error_status));
  if (announced_too_large) return fail(std::string(too_large_message));
  // A failed write to disk arrives inside a successful result, apart from the network failures
  // handled above.
  if (end->write_error) return fail("Could not persist Drelvaunt artifact: " + os_error_text(end->write_error));
  if (out.file.size() == 0) return fail("Downloaded update file is empty");
  out.sha256 = digest.hex();
  return out;
}

Result<std::string> fetch_signature(const net::HttpsClient& client, const std::string& url) {
  auto reply = client.fetch(release_get(url, max_signature_bytes));
  if (!reply) {
    switch (reply.error().kind) {
      case net::NetFailure::TooLarge: return fail("Update signature exceeds the release contract");
      case net::NetFailure::ReadFailed:
        return fail("Failed to read update signature: " + net_error_text(reply.error()));
      default: return fail("Signature download failed: " + net_error_text(reply.error()));
    }
  }
  // An HTTP error status is an ordinary reply to the client, so without this test the server's
  // error page would be taken for the signature.
  if (reply->status >= 400) return fail(fmt::format("Signature download failed: HTTP status {}", reply->status));
  if (!is_valid_utf8(reply->body)) return fail("Failed to read update signature: stream did not contain valid UTF-8");
  return std::move(reply->body);
}

}  // namespace

// For a path ending in "/app_1.2.deb?x=1" the query is cut first, the segment is "app_1.2.deb" and
// the answer is "deb". Cutting first matters, since a query may itself hold slashes and dots.
std::string file_name_hint(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto slash = url.rfind('/');
  const std::string_view segment = slash == std::string_view::npos ? url : url.substr(slash + 1);
  const auto dot = segment.rfind('.');
  // A leading dot starts a hidden name, not an extension, so ".deb" gives "update". The segment
  // ".." needs its own test because its last dot is at position 1.
  if (segment == ".." || dot == std::string_view::npos || dot == 0) return "update";
  return std::string(segment.substr(dot + 1));
}

// install_update splits this text at the first newline and reads the signature up to the next one,
// so the order and the line ends must match what it expects.
std::string identity_text(std::string_view sha256_lower, std::string_view signature_text) {
  return fmt::format("{}\n{}\n", sha256_lower, trim_white_space(signature_text));
}

Result<std::string> download_update(const net::HttpsClient& client, const DownloadRequest& request,
                                    const std::optional<PublicKey>& key) {
  if (!is_trusted_release_url(request.url)) return fail("Refusing to download an update from an untrusted origin");
  if (!is_trusted_release_url(request.signature_url))
    return fail("Refusing to download an update signature from an untrusted origin");
  // The origin test ignores white space around the URL, so the same trimming is needed before the
  // URL is requested.
  const std::string url(trim_white_space(request.url));
  TRY(Installer installer, fetch_installer(client, url));
  const std::string_view expected = trim_white_space(request.sha256);
  if (!is_sha256_hex(expected)) return fail("Update manifest contains an invalid SHA-256 identity");
  if (!equal_ignoring_ascii_case(expected, installer.sha256))
    return fail(fmt::format("Checksum mismatch for downloaded update (expected {}, got {})", expected, installer.sha256));
  TRY(std::string signature, fetch_signature(client, std::string(trim_white_space(request.signature_url))));
  // Over the file as it lies on the disk, the very bytes that are handed over after this.
  TRY_VOID(verify_update_signature_file(installer.file.fd(), installer.file.size(), signature, key));
  // The sidecar records the digest computed from the received bytes, not the caller's spelling of
  // it.
  TRY(std::filesystem::path stored,
      persist_artifact_file(updates_area, file_name_hint(url), installer.file, identity_text(installer.sha256, signature),
                            updates_area_budget, updates_max_age));
  return utf8_lossy(stored.string());
}

}  // namespace qd::updater
