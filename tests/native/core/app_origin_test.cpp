#include "core/app_origin.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qd {
namespace {

// The shell's test of a page: only the app's own origin, as the packed-file scheme serves it.
TEST(AppOrigin, OnlyTheAppsOwnOriginLetterForLetter) {
  struct Case {
    std::string url;
    bool app;
  };
  const Case cases[] = {
      {"drelvaunt://localhost", true},
      {"drelvaunt://localhost/", true},
      {"drelvaunt://localhost/index.html", true},
      {"drelvaunt://localhost/social/index.html#worker", true},
      {"drelvaunt://localhost/?x=1", true},
      // Other schemes on the same host.
      {"http://localhost/", false},
      {"https://localhost/index.html", false},
      {"http://localhost:5173/", false},
      {"asset://localhost/%2Ftmp%2Fx.png", false},
      {"file://localhost/index.html", false},
      {"ws://localhost/", false},
      // Hosts that begin with or contain the app's host.
      {"drelvaunt://localhost.evil/", false},
      {"drelvaunt://localhost.evil", false},
      {"drelvaunt://localhostx/", false},
      {"drelvaunt://localhost%2e/", false},
      {"drelvaunt://sub.localhost/", false},
      {"drelvaunt://evil.example/localhost/", false},
      // Ports, user names and passwords.
      {"drelvaunt://localhost:80/", false},
      {"drelvaunt://localhost:/", false},
      {"drelvaunt://user@localhost/", false},
      {"drelvaunt://user:pass@localhost/", false},
      {"drelvaunt://localhost@evil.example/", false},
      // Spellings the shell never serves.
      {"DRELVAUNT://localhost/", false},
      {"Drelvaunt://localhost/", false},
      {"drelvaunt://LOCALHOST/", false},
      {"drelvaunt://LocalHost/index.html", false},
      {"drelvaunt:localhost/", false},
      {"drelvaunt:/localhost/", false},
      {"drelvaunt:///localhost/", false},
      {" drelvaunt://localhost/", false},
      {"drelvaunt://localhost\\index.html", false},
      {"drelvaunt://127.0.0.1/", false},
      {"quelmaris-drelvaunt://localhost/", false},
      {"xdrelvaunt://localhost/", false},
      {std::string("drelvaunt://localhost\0/", 23), false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_app_origin_url(c.url), c.app);
  }
}

}  // namespace
}  // namespace qd
