#pragma once
// Absolute URLs parsed and re-serialised as the WHATWG URL Standard does, for the parts this
// application needs: scheme, credentials, host (domain, IPv4, IPv6, opaque), port, path, query
// and fragment. Relative references and internationalised (non-ASCII) domain names are refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qd {

struct Url {
  std::string scheme;    // lower case, without ':'
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  // Serialised host: a lower-case domain, a dotted IPv4 address, "[v6]", an opaque host, or empty
  // (a file URL on the local host). Absent for URLs without an authority ("mailto:x").
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // absent when not given or equal to the scheme's default
  std::string path;                   // serialised: "/a/b", "" or an opaque path
  std::optional<std::string> query;   // without '?'; present but empty for a bare "?"
  std::optional<std::string> fragment;

  // The URL as the standard serialises it. Callers hand this text on, not what the user typed.
  std::string href() const;
};

// Parses text as an absolute URL. Fails with a short description when it does not parse.
Result<Url> parse_url(std::string_view input);

// Resolves a reference (a Location header, a link) against an http or https base as the
// standard's parser does with a base URL: absolute references parse on their own, "https:x" with
// the base's own scheme counts as relative, "//host", "/path", "?query", "#fragment" and relative
// paths take the rest from the base. Fails for a base of another scheme.
Result<Url> resolve_url(const Url& base, std::string_view reference);

// Accepts an HTTPS URL with a host and without credentials, query or fragment.
// "Enter a valid HTTPS API base URL" when the text does not parse, else
// "Provider URLs must use HTTPS without credentials, query or fragment".
Result<Url> validate_https_base_url(std::string_view text);

}  // namespace qd
