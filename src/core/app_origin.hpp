#pragma once
// The origin under which the shell serves the packed front end, and the two tests that ask
// whether a page belongs to the application.
#include <string_view>

namespace qd {

inline constexpr std::string_view app_origin = "drelvaunt://localhost";

// Whether a page address is on the app's own origin: app_origin itself or app_origin followed by
// "/", letter for letter. The shell lets only such pages reach the commands and keeps its app
// windows on them, so no other scheme, host, port, user name or spelling passes.
bool is_app_origin_url(std::string_view url);

// The window guard's test, made after the shell's: the page's host is "localhost" or the host of
// app_origin, whatever the scheme, port, path, query and fragment, so that a front end served by a
// development server on the loopback host passes as well.
bool has_app_page_host(std::string_view url);

}  // namespace qd
