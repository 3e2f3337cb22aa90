// The page a remote window shows when its own page could not be loaded.
#include "shell/offline_page.hpp"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <string>

namespace qd::shell {
namespace {

// The five characters with a meaning in HTML are replaced, both kinds of quote among them, so the
// result fits text and either style of attribute. An ampersand is escaped once: "<" gives "&lt;",
// not "&amp;lt;".
TEST(OfflinePage, EscapesForTextAndAttributes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"api.ostrel.example", "api.ostrel.example"},
      {"a&b", "a&amp;b"},
      {"<script>", "&lt;script&gt;"},
      {"\"quoted\" 'single'", "&quot;quoted&quot; &#39;single&#39;"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_escape(c.in), c.out) << c.in;
}

// The heading and title show just the host, while the Retry link carries the whole address. Only
// the http and https rows get a link; the others fall back to a general heading.
TEST(OfflinePage, NamesTheHostAndRetriesTheFailedAddress) {
  struct Case {
    const char* name;
    const char* uri;
    const char* heading;   // expected heading text, as in the HTML
    const char* retry;     // expected href, or nullptr: no Retry link at all
  };
  // Two encodings meet in the link. Brackets and quotes in the path are percent-encoded as part of
  // the address, so <b> becomes %3Cb%3E; the & between query parameters stays part of the address
  // and is written as &amp; for the attribute.
  const Case cases[] = {
      {"a sign-in page", "https://accounts.ostrel.example/signin?next=/apps&x=1",
       "Could not reach accounts.ostrel.example", "https://accounts.ostrel.example/signin?next=/apps&amp;x=1"},
      {"a plain http page", "http://service.example/", "Could not reach service.example", "http://service.example/"},
      {"markup in the path is never markup in the link", "https://h.example/<b>\"x\"", "Could not reach h.example",
       "https://h.example/%3Cb%3E%22x%22"},
      {"a script address gets no link", "javascript:alert(1)", "Could not reach the page", nullptr},
      {"an app address gets no link", "qd-app://main/index.html", "Could not reach the page", nullptr},
      {"nothing that parses", "::::", "Could not reach the page", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page = offline_page_html(c.uri);
    EXPECT_NE(page.find(std::string("<h1>") + c.heading + "</h1>"), std::string::npos) << page;
    EXPECT_NE(page.find(std::string("<title>") + c.heading + "</title>"), std::string::npos);
    // Neither tag may occur anywhere in the page, whatever the address contained.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_NE(page.find("default-src 'none'"), std::string::npos) << "the page may load nothing";
    // The search stops before the address, so in the cases without a link it rules out a Retry
    // link to any target.
    const auto link = page.find("<a class=\"retry\" href=\"");
    if (c.retry) {
      ASSERT_NE(link, std::string::npos);
      EXPECT_NE(page.find(std::string("href=\"") + c.retry + "\">Retry</a>"), std::string::npos) << page;
    } else {
      EXPECT_EQ(link, std::string::npos) << page;
    }
  }
}

// Domain and code decide together. G_IO_ERROR shows the page for a refused connection but not for
// a cancelled read, and WEBKIT_NETWORK_ERROR is split the same way, so testing the domain alone
// would put an error page over loads that were stopped on purpose.
TEST(OfflinePage, OnlyRealLoadFailuresShowIt) {
  struct Case {
    const char* name;
    GQuark domain;
    int code;
    bool shows;
  };
  const Case cases[] = {
      {"a name that does not resolve", G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, true},
      {"a network failure", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, true},
      {"a refused connection", G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, true},
      {"a certificate nobody trusts", G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, true},
      {"a cancelled load", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, false},
      {"a cancelled read", G_IO_ERROR, G_IO_ERROR_CANCELLED, false},
      {"a redirect caught for the owner", WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE,
       false},
      {"a page turned into a download", WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_MIME_TYPE, false},
      {"a download's own failure", WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_NETWORK, false},
  };
  for (const auto& c : cases) {
    // The message is the same in each row, so the result cannot hang on its text. The error is
    // owned here and freed in the same round.
    GError* error = g_error_new_literal(c.domain, c.code, "x");
    EXPECT_EQ(shows_offline_page(error), c.shows) << c.name;
    g_error_free(error);
  }
  // No error at all is accepted as input and shows nothing.
  EXPECT_FALSE(shows_offline_page(nullptr));
}

}  // namespace
}  // namespace qd::shell
