/*
 * Builds the replacement page for a failed load and decides which load errors deserve it. The
 * address is parsed first, and only a web address with a host contributes its name and a Retry
 * link; anything else gets neutral wording. Both pieces pass through the escaper before they are
 * joined into the markup.
 */
#include "shell/offline_page.hpp"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include "core/https_url.hpp"

namespace qd::shell {

// Escapes in a single pass, so the ampersands it writes are not escaped again: a<b becomes a&lt;b.
// Working by bytes is fine for UTF-8, whose multi-byte sequences contain no ASCII bytes.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string offline_page_html(std::string_view failed_uri) {
  auto url = parse_url(failed_uri);
  // Guards both uses of url below: when this is false, url may be empty or have no host to name.
  const bool web = url && (url->scheme == "https" || url->scheme == "http") && url->host && !url->host->empty();
  const std::string host = web ? html_escape(*url->host) : std::string("the page");
  // Serialised again rather than taken as given, so the link is exactly the address the parser
  // understood; the page carries no script and may load nothing (the policy below).
  const std::string retry = web ? html_escape(url->href()) : std::string();
  std::string page =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
      "<meta name=\"viewport\" content=\"width=device-width\">"
      "<title>Could not reach " + host + "</title><style>"
      "html{color-scheme:dark}"
      "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
      "background:#0d1117;color:#e6edf3;font:15px/1.5 system-ui,'DejaVu Sans',sans-serif}"
      "main{max-width:32rem;margin:24px;padding:24px 28px;border:1px solid #d2992259;border-radius:12px;"
      "background:#161b22}"
      "h1{margin:0 0 8px;font-size:20px;overflow-wrap:anywhere}"
      "p{margin:0 0 18px;color:#b1bac4}"
      "a.retry{display:inline-block;padding:8px 18px;border-radius:8px;background:#1f6feb;color:#fff;"
      "font-weight:600;text-decoration:none}"
      "a.retry:focus-visible{outline:2px solid #e6edf3;outline-offset:2px}"
      "</style></head><body><main role=\"alert\">"
      "<h1>Could not reach " + host + "</h1>"
      "<p>This window could not load its page. Check the connection, then retry.</p>";
  if (web) page += "<a class=\"retry\" href=\"" + retry + "\">Retry</a>";
  page += "</main></body></html>";
  return page;
}

// Works by exclusion: an error not listed here, such as a failed name lookup, shows the page. A
// null error does not.
bool shows_offline_page(const GError* error) {
  if (!error) return false;
  if (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_DOWNLOAD_ERROR ||
      error->domain == WEBKIT_PLUGIN_ERROR)
    return false;
  // A cancelled load can be reported in WebKit's own error domain or in GIO's, so both are tested.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return false;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return false;
  return true;
}

}  // namespace qd::shell
