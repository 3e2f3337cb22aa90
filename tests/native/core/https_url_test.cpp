/*
 * Runs tables of URL texts through validate_https_base_url and parse_url and compares the outcome
 * with the expected text. The validator first needs a URL that parses and then one that is HTTPS
 * without credentials, query or fragment; its two messages tell which step failed. The parser is
 * also tested alone, on schemes the validator turns away. Accepted input is read back through
 * href(), so the expected text is the normal form and often differs from the input.
 */
#include "core/https_url.hpp"

#include <gtest/gtest.h>

namespace qd {
namespace {

constexpr const char* unparsable = "Enter a valid HTTPS API base URL";
constexpr const char* refused = "Provider URLs must use HTTPS without credentials, query or fragment";

struct CheckCase {
  const char* input;
  const char* expect;  // the re-serialised URL, or the message
  // Decides what expect is compared with: href() when true, error() when false.
  bool ok;
};

TEST(HttpsBaseUrl, VerdictsAndReserialisation) {
  const CheckCase cases[] = {
      // Accepted, and handed on as the standard serialises them.
      {"https://api.provider.example/v1", "https://api.provider.example/v1", true},
      {"https://api.provider.example", "https://api.provider.example/", true},
      {"HTTPS://API.Provider.Example:8443/V1/", "https://api.provider.example:8443/V1/", true},
      {"https://api.provider.example:443/v1", "https://api.provider.example/v1", true},
      {"  https://api.provider.example/v1\t ", "https://api.provider.example/v1", true},
      {"https://api.pro\nvider.example/v1", "https://api.provider.example/v1", true},
      {"https:api.provider.example/v1", "https://api.provider.example/v1", true},
      {"https:///api.provider.example", "https://api.provider.example/", true},
      {"https:\\\\api.provider.example\\v1\\chat", "https://api.provider.example/v1/chat", true},
      {"https://api.provider.example/a/./b/../c", "https://api.provider.example/a/c", true},
      {"https://api.provider.example/a b/%7e", "https://api.provider.example/a%20b/%7e", true},
      {"https://%41pi.provider.example/", "https://api.provider.example/", true},
      {"https://0x7f.1:8443/", "https://127.0.0.1:8443/", true},
      {"https://[0:0:0:0:0:0:0:1]:8443/v1", "https://[::1]:8443/v1", true},
      {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/", true},
      {"https://@api.provider.example/", "https://api.provider.example/", true},
      // Parses, but is no HTTPS base URL.
      {"http://api.provider.example/v1", refused, false},
      {"https://user@api.provider.example/v1", refused, false},
      {"https://user:pw@api.provider.example/v1", refused, false},
      {"https://:pw@api.provider.example/v1", refused, false},
      {"https://api.provider.example/v1?", refused, false},
      {"https://api.provider.example/v1?x=1", refused, false},
      {"https://api.provider.example/v1#", refused, false},
      {"https://api.provider.example/v1#top", refused, false},
      {"mailto:someone@provider.example", refused, false},
      {"foo:/v1", refused, false},
      {"file:///etc/passwd", refused, false},
      // Does not parse at all.
      {"", unparsable, false},
      {"api.provider.example/v1", unparsable, false},
      {"/v1/chat", unparsable, false},
      {"https://", unparsable, false},
      {"https://user@/v1", unparsable, false},
      {"https://:8443/v1", unparsable, false},
      {"https://api.provider.example:99999/", unparsable, false},
      {"https://api.provider.example:84x3/", unparsable, false},
      {"https://api provider.example/", unparsable, false},
      {"https://api%20provider.example/", unparsable, false},
      {"https://[::1/", unparsable, false},
      {"https://[1::2::3]/", unparsable, false},
      {"https://1.2.3.256/", unparsable, false},
      {"https://1.2.3.4.5/", unparsable, false},
      {"https://api.pr\xC3\xB6vider.example/", unparsable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = validate_https_base_url(c.input);
    // Fatal, because the next lines read either the URL or the error, and reading the one that is
    // not held would be invalid. On a mismatch the printed text is whichever one r holds.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? r->href() : r.error());
    if (c.ok) EXPECT_EQ(r->href(), c.expect);
    else EXPECT_EQ(r.error(), c.expect);
  }
}

TEST(UrlParser, HostsOfOtherSchemes) {
  struct HostCase {
    const char* input;
    std::optional<std::string> host;
    const char* href;
  };
  const HostCase cases[] = {
      {"drelvaunt://localhost/index.html", "localhost", "drelvaunt://localhost/index.html"},
      {"drelvaunt://LocalHost/", "LocalHost", "drelvaunt://LocalHost/"},
      {"http://LOCALHOST:5173/x?y#z", "localhost", "http://localhost:5173/x?y#z"},
      {"http://localhost.example/", "localhost.example", "http://localhost.example/"},
      {"file://localhost/tmp/a", "", "file:///tmp/a"},
      {"about:blank", std::nullopt, "about:blank"},
      {"foo://", "", "foo://"},
      {"foo:/a//b", std::nullopt, "foo:/a//b"},
      {"foo:/.//b", std::nullopt, "foo:/.//b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parse_url(c.input);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->href(), c.href);
  }
}

}  // namespace
}  // namespace qd
