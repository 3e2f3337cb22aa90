/*
 * Puts pairs of window label and page address through require_main_window and compares each
 * verdict with the table. A call passes only when both halves hold: the label is exactly "main"
 * and the page belongs to the app or to localhost. The refused rows each break one half, so
 * neither check can stand in for the other.
 */
#include "core/window_guard.hpp"

#include <gtest/gtest.h>

#include "core/dispatcher.hpp"

namespace qd {
namespace {

TEST(WindowGuard, OnlyMainShowingTheAppsOwnPages) {
  struct Case {
    // Empty stands for a call that carries no window label, which is refused like a wrong one.
    std::optional<std::string> label;
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "drelvaunt://localhost/index.html", true},
      {"main", "drelvaunt://localhost/", true},
      {"main", "http://localhost:5173/", true},  // a development server on the loopback host
      {"main", "https://LOCALHOST/settings?x#y", true},
      // Any other window, whatever it shows.
      {"social-console", "drelvaunt://localhost/social/index.html", false},
      {"ecosystem-sign-in", "drelvaunt://localhost/index.html", false},
      {"assistant-asset", "drelvaunt://localhost/index.html", false},
      {"Main", "drelvaunt://localhost/index.html", false},
      {"main ", "drelvaunt://localhost/index.html", false},
      {std::nullopt, "drelvaunt://localhost/index.html", false},
      // main after it has been navigated away.
      {"main", "https://account.velm.example/login", false},
      {"main", "http://localhost.example/", false},
      {"main", "http://sub.localhost/", false},
      {"main", "http://localhostx/", false},
      {"main", "http://127.0.0.1/", false},
      {"main", "about:blank", false},
      {"main", "file:///index.html", false},
      {"main", "", false},
      {"main", "not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label.value_or("<none>")) + " " + c.url);
    CallContext ctx;
    ctx.window_label = c.label;
    ctx.page_url = c.url;
    auto r = require_main_window(ctx);
    // Must stop the test on a mismatch, because error() below may only be read from a result that
    // holds no value.
    ASSERT_EQ(r.has_value(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(r.error(), "Open this action in Drelvaunt.");
    }
  }
}

}  // namespace
}  // namespace qd
