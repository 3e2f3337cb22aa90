// resolve_url lives in core's URL parser; it is here because the redirect loop is its user.
#include <gtest/gtest.h>

#include "core/https_url.hpp"

namespace qd {
namespace {

struct ResolveCase {
  const char* base;
  const char* reference;
  const char* expect;  // nullptr: fails
};

TEST(ResolveUrl, ReferencesAgainstAnHttpBase) {
  const ResolveCase cases[] = {
      // The classic examples, as a browser resolves them.
      {"http://a/b/c/d;p?q", "g:h", "g:h"},
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "/g", "http://a/g"},
      {"http://a/b/c/d;p?q", "//g", "http://g/"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "g?y", "http://a/b/c/g?y"},
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
      {"http://a/b/c/d;p?q", "g#s", "http://a/b/c/g#s"},
      {"http://a/b/c/d;p?q", "g?y#s", "http://a/b/c/g?y#s"},
      {"http://a/b/c/d;p?q", ";x", "http://a/b/c/;x"},
      {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
      {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "./", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "..", "http://a/b/"},
      {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "../..", "http://a/"},
      {"http://a/b/c/d;p?q", "../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "g.", "http://a/b/c/g."},
      {"http://a/b/c/d;p?q", "g..", "http://a/b/c/g.."},
      {"http://a/b/c/d;p?q", "./g/.", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
      // The base's own scheme without "//" is relative; another special scheme is not.
      {"http://a/b/c/d;p?q", "http:g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "HTTP:/g", "http://a/g"},
      {"http://a/b/c/d;p?q", "http:", "http://a/b/c/d;p?q"},
      {"https://a/b/c", "http:g", "http://g/"},
      {"http://a/b/c", "https:g", "https://g/"},
      // Backslashes count as slashes; blanks around and tabs inside go.
      {"https://a/b/c", "\\\\x\\y", "https://x/y"},
      {"https://a/b/c", "\\g", "https://a/g"},
      {"https://a/b/c", "  /g\t ", "https://a/g"},
      {"https://a/b/c", "/g\nh", "https://a/gh"},
      // The base keeps its port and credentials for references without an authority.
      {"https://u:p@a:8443/b/c?q#f", "/g", "https://u:p@a:8443/g"},
      {"https://u:p@a:8443/b/c?q#f", "#x", "https://u:p@a:8443/b/c?q#x"},
      {"https://u:p@a:8443/b/c?q#f", "", "https://u:p@a:8443/b/c?q"},
      {"https://u:p@a:8443/b/c", "//other/x", "https://other/x"},
      {"https://a/b", "//other:443/x", "https://other/x"},
      {"https://a/b", "https://user@other:8443/x?y", "https://user@other:8443/x?y"},
      {"https://[::1]:8443/b/c", "d", "https://[::1]:8443/b/d"},
      {"https://a/", "a b/%7e?c d", "https://a/a%20b/%7e?c%20d"},
      {"https://a/b", "data:text/plain,x", "data:text/plain,x"},
      // Failures.
      {"https://a/b", "//", nullptr},
      {"https://a/b", "https://", nullptr},
      {"https://a/b", "//exa mple/", nullptr},
      {"https://a/b", "https://a:99999/", nullptr},
      {"mailto:x@y", "/g", nullptr},
      {"file:///etc/x", "g", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
    auto base = parse_url(c.base);
    ASSERT_TRUE(base) << base.error();
    auto r = resolve_url(*base, c.reference);
    if (!c.expect) {
      EXPECT_FALSE(r) << r->href();
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->href(), c.expect);
  }
}

}  // namespace
}  // namespace qd
