// Service windows by their fixed ids, and quitting.
#include <gmock/gmock.h>

#include "build_config.hpp"
#include "ecosystem/services.hpp"
#include "fixture.hpp"

namespace qd::ecosystem::testing {
namespace {

using nlohmann::json;

class Windows : public EcosystemTest {};

std::string origin(const char* o) {
  std::string s = o;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Several ids share an origin and differ in the path, and each has a window label of its own. The
// final count shows that no id opened two windows or reused another's.
TEST_F(Windows, EveryIdOpensItsPageOnce) {
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"velm", origin(build::account_origin) + "/"},
      {"music", origin(build::music_origin) + "/"},
      {"tarsk", origin(build::tarsk_origin) + "/"},
      {"credits", origin(build::account_origin) + "/credits"},
      {"ostrel", origin(build::ostrel_origin) + "/"},
      {"campaign", origin(build::ostrel_origin) + "/agentic-autopilot"},
      {"downloads", origin(build::downloads_origin) + "/"},
      {"fenmoor", origin(build::fenmoor_origin) + "/"},
      {"connections", origin(build::ostrel_origin) + "/social-connections"},
      {"content-board", origin(build::ostrel_origin) + "/content-board"},
  };
  for (const auto& [id, url] : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ok("ecosystem_open", {{"product", id}}), json(nullptr));
    const auto opened = host_.opened();
    // Must stop the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(opened.empty());
    const auto& opening = opened.back();
    EXPECT_EQ(opening.label, "ecosystem-" + id);
    EXPECT_EQ(opening.url, url);
    EXPECT_EQ(opening.title, "Quelmaris Ecosystem");
    EXPECT_EQ(opening.width, 1280);
    EXPECT_EQ(opening.height, 900);
    EXPECT_FALSE(opening.on_navigate) << "no navigation filter";
  }
  EXPECT_EQ(host_.opened().size(), ids.size());
}

// Only the second call leaves actions behind: the first opens the window, the second finds it by
// its label, shows it and then focuses it.
TEST_F(Windows, SecondOpenRaisesTheSameWindow) {
  ASSERT_EQ(ok("ecosystem_open", {{"product", "credits"}}), json(nullptr));
  ASSERT_EQ(ok("ecosystem_open", {{"product", "credits"}}), json(nullptr));
  EXPECT_EQ(host_.opened().size(), 1u);
  EXPECT_THAT(host_.actions(), ::testing::ElementsAre("show ecosystem-credits", "focus ecosystem-credits"));
}

// Ids match byte for byte, so another case, a stray space, an underscore for the hyphen or the
// full window label is refused as unknown. A number or a missing key fails earlier, while
// arguments are read, and so gets a different message.
TEST_F(Windows, OnlyExactIdsAreKnown) {
  for (const char* product : {"Velm", "velm ", " velm", "", "CREDITS", "content_board", "ecosystem-velm", "https://x"}) {
    SCOPED_TRACE(product);
    EXPECT_EQ(refused("ecosystem_open", {{"product", product}}), unknown_destination_text);
  }
  EXPECT_TRUE(host_.opened().empty());
  EXPECT_THAT(refused("ecosystem_open", {{"product", 3}}),
              ::testing::StartsWith("invalid args `product` for command `ecosystem_open`"));
  EXPECT_THAT(refused("ecosystem_open"), ::testing::HasSubstr("missing required key product"));
}

TEST_F(Windows, OtherWindowsMayNotOpenOrQuit) {
  // Starts from the main window's context and changes only the label, so the refusal can depend on
  // nothing else.
  CallContext console = main_caller();
  console.window_label = "social-console";
  EXPECT_EQ(call_as("ecosystem_open", {{"product", "velm"}}, console).message, "Open this action in Drelvaunt.");
  EXPECT_EQ(call_as("ecosystem_quit", json::object(), console).message, "Open this action in Drelvaunt.");
  EXPECT_TRUE(host_.opened().empty());
  EXPECT_TRUE(host_.exits().empty());
}

// The host records the exit code and the process goes on, so the reply can still be checked after
// the quit.
TEST_F(Windows, QuitFromMainExitsWithZero) {
  const Reply r = call("ecosystem_quit");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.json_text, "null");
  EXPECT_THAT(host_.exits(), ::testing::ElementsAre(0));
}

}  // namespace
}  // namespace qd::ecosystem::testing
