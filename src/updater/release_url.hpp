#pragma once
// Where releases may come from, and how their versions compare.
#include <cstdint>
#include <string_view>
#include <vector>

namespace qd::updater {

// The release host of this build (QD_RELEASE_HOST).
std::string_view release_host();

// True for "https://<release host>[:443]/…" without a fragment or user information. Checked on
// the text, before any parsing, so that no parser's leniency can widen it; path and query are
// not looked at.
bool is_trusted_release_url(std::string_view url, std::string_view host);
bool is_trusted_release_url(std::string_view url);

// "v2.3.0-beta" → {2, 3, 0}: every leading lower-case "v" dropped, each dot-separated part read
// as its leading digits (0 when it has none or they overflow).
std::vector<std::uint64_t> parse_release_version(std::string_view version);

// a is newer than b, position by position, a missing position counting as 0.
bool is_newer_version(std::string_view a, std::string_view b);

}  // namespace qd::updater
