#pragma once
// What a remote window (sign-in, service, publication, result) shows when its page could not
// be loaded: a short page of the app's own naming the host, with a Retry link back to the
// address that failed, in place of WebKit's bare error text.
#include <glib.h>

#include <string>
#include <string_view>

namespace qd::shell {

// Text made safe for HTML text and quoted attribute values.
std::string html_escape(std::string_view text);

// The page for a main-frame load of `failed_uri` that failed. The Retry link is there only for
// an http or https address, so it is a plain navigation that the window's own rules check again.
std::string offline_page_html(std::string_view failed_uri);

// Whether a failed load is one to show the page for. Cancelled loads and policy outcomes (a
// download taking over, a redirect the window caught for its owner) are normal work, not
// failures the user needs told about.
bool shows_offline_page(const GError* error);

}  // namespace qd::shell
