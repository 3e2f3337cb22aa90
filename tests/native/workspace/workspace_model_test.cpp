/*
 * Checks the conversion between workspace JSON and the in-memory structs in both directions:
 * reading forgives a few absent keys and refuses other faults, while writing gives one exact text.
 * Two builders supply a valid pane and a valid workspace; most tests take a fresh copy, edit it,
 * decode it, then look at the error text or encode the result again. Single records go through the
 * decode and encode functions. Whole lists go through parse and serialize as text, the only level
 * at which duplicate keys and trailing characters can be seen.
 */
#include "workspace/workspace_model.hpp"

#include <gtest/gtest.h>

namespace qd {
namespace {

// 0.62 has no exact binary form: held as a float and widened to double it would print as
// 0.6200000047683716, so this weight shows whether the writer shortens floats.
json sample_pane() {
  return json{{"id", "p1"},  {"role", "mainAgent"}, {"title", "Main"},
              {"cwd", "."},  {"startupCommand", "quelmaris"}, {"isMain", true},
              {"sizeWeight", 0.62}};
}

json sample_workspace() {
  return json{{"id", "w1"},
              {"name", "Site"},
              {"rootPath", "/srv/site"},
              {"preset", "agentDev"},
              {"layout", {{"direction", "horizontal"}, {"panes", json::array({sample_pane()})}}},
              {"quelmaris", {{"debugMode", false}, {"autoApprove", true}, {"autoSave", true}, {"cliPath", nullptr}}},
              {"updatedAt", "1700000000000"}};
}

TEST(WorkspaceModel, RoundTripKeepsKeyOrderAndShortFloats) {
  auto w = decode_workspace(sample_workspace());
  ASSERT_TRUE(w) << w.error();
  auto text = serialize_workspace_list({*w});
  ASSERT_TRUE(text);
  // The comparison is byte for byte, so a change in key order, indentation or number format fails
  // even where the JSON still means the same.
  EXPECT_EQ(*text, R"([
  {
    "id": "w1",
    "name": "Site",
    "rootPath": "/srv/site",
    "preset": "agentDev",
    "layout": {
      "direction": "horizontal",
      "panes": [
        {
          "id": "p1",
          "role": "mainAgent",
          "title": "Main",
          "cwd": ".",
          "startupCommand": "quelmaris",
          "isMain": true,
          "sizeWeight": 0.62
        }
      ]
    },
    "quelmaris": {
      "debugMode": false,
      "autoApprove": true,
      "autoSave": true,
      "cliPath": null
    },
    "updatedAt": "1700000000000"
  }
])");
  auto back = parse_workspace_list(*text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), 1u);
  // Equality after the second read shows that the shortened 0.62 still names the same float.
  EXPECT_EQ(back->front(), *w);
  EXPECT_EQ(*serialize_workspace_list({}), "[]");
}

TEST(WorkspaceModel, SizeWeightIsNarrowedToFloat) {
  struct Case {
    json given;
    // An integer comes back with a decimal point (1 gives "1.0"), and a longer fraction is cut to
    // the shortest digits that identify its nearest float. Negative weights are accepted.
    std::string written;
  } cases[] = {{1, "1.0"}, {0.62, "0.62"}, {0.333333333333333, "0.33333334"}, {-2.5, "-2.5"}};
  for (const auto& c : cases) {
    json pane = sample_pane();
    pane["sizeWeight"] = c.given;
    auto p = decode_pane(pane);
    ASSERT_TRUE(p) << c.given;
    EXPECT_EQ(encode_pane(*p)["sizeWeight"].dump(), c.written);
  }
  // Beyond the float range the value would be written as null and poison the whole file.
  json huge = sample_pane();
  // 1e300 is a valid double but far above the float maximum of about 3.4e38, so decoding must fail
  // instead of narrowing it.
  huge["sizeWeight"] = 1e300;
  auto p = decode_pane(huge);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().find("sizeWeight"), std::string::npos);
}

TEST(WorkspaceModel, OptionalAndDefaultedKeys) {
  json w = sample_workspace();
  w.erase("preset");
  w["layout"]["panes"][0].erase("startupCommand");
  w["quelmaris"].erase("cliPath");
  auto read = decode_workspace(w);
  ASSERT_TRUE(read) << read.error();
  // The key was erased, so this value is the decoder's default. Only absence earns it: an explicit
  // null preset is refused in RefusalsNameTheKey.
  EXPECT_EQ(read->preset, "agentDev");
  EXPECT_FALSE(read->layout.panes[0].startup_command);
  EXPECT_FALSE(read->quelmaris.cli_path);
  auto out = encode_workspace(*read);
  // An absent optional is written back as an explicit null, so reading and writing adds the key.
  // The contains check has to come first, because operator[] on a mutable object inserts a null
  // for a missing key and the null check alone would then pass.
  EXPECT_TRUE(out["layout"]["panes"][0].contains("startupCommand"));
  EXPECT_TRUE(out["layout"]["panes"][0]["startupCommand"].is_null());
  EXPECT_TRUE(out["quelmaris"]["cliPath"].is_null());

  // No panes at all is a valid layout; a missing or non-array "panes" is not.
  json empty_panes = sample_workspace();
  empty_panes["layout"]["panes"] = json::array();
  EXPECT_TRUE(decode_workspace(empty_panes));
}

TEST(WorkspaceModel, RefusalsNameTheKey) {
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    const char* key;
  } cases[] = {
      {"null preset", [](json& w) { w["preset"] = nullptr; }, "preset"},
      {"missing updatedAt", [](json& w) { w.erase("updatedAt"); }, "updatedAt"},
      {"numeric updatedAt", [](json& w) { w["updatedAt"] = 1700000000000; }, "updatedAt"},
      {"null name", [](json& w) { w["name"] = nullptr; }, "name"},
      {"string isMain", [](json& w) { w["layout"]["panes"][0]["isMain"] = "true"; }, "isMain"},
      {"no panes", [](json& w) { w["layout"].erase("panes"); }, "panes"},
      {"panes not an array", [](json& w) { w["layout"]["panes"] = json::object(); }, "panes"},
      {"missing quelmaris", [](json& w) { w.erase("quelmaris"); }, "quelmaris"},
      {"string autoSave", [](json& w) { w["quelmaris"]["autoSave"] = "yes"; }, "autoSave"},
  };
  for (const auto& c : cases) {
    json w = sample_workspace();
    c.edit(w);
    auto r = decode_workspace(w);
    ASSERT_FALSE(r) << c.what;
    // Only the opening backtick is part of the search, so the key must start a quoted name in the
    // message; the rest of the wording is free to change.
    EXPECT_NE(r.error().find(std::string("`") + c.key), std::string::npos) << c.what << ": " << r.error();
  }
}

TEST(WorkspaceModel, PaneRolesAreExactNames) {
  for (const char* role : {"mainAgent", "dev", "shell", "git", "logs", "bridge", "custom"}) {
    auto r = decode_pane_role(json(role));
    ASSERT_TRUE(r) << role;
    EXPECT_EQ(pane_role_name(*r), role);
  }
  // Matching is case-sensitive and has no fallback: even an empty role is an error, and the
  // message lists the accepted names in this order.
  for (const char* role : {"Logs", "terminal", "MAINAGENT", ""}) {
    auto r = decode_pane_role(json(role));
    ASSERT_FALSE(r) << role;
    EXPECT_NE(r.error().find("`mainAgent`, `dev`, `shell`, `git`, `logs`, `bridge`, `custom`"), std::string::npos)
        << r.error();
  }
  EXPECT_FALSE(decode_pane_role(json(3)));
}

TEST(WorkspaceModel, UnknownKeysAreDroppedAndDuplicatesRefusedInTheFile) {
  json w = sample_workspace();
  w["layout"]["panes"][0]["color"] = "red";
  w["extra"] = 1;
  auto read = decode_workspace(w);
  ASSERT_TRUE(read);
  auto out = encode_workspace(*read);
  EXPECT_FALSE(out.contains("extra"));
  EXPECT_FALSE(out["layout"]["panes"][0].contains("color"));

  // A json object cannot hold one key twice, so the duplicate is spliced into the text, giving
  // "name":"Twice","name":"Site". Without a refusal one of the two values would be lost silently.
  std::string text = "[" + sample_workspace().dump() + "]";
  text.replace(text.find("\"name\""), 0, "\"name\":\"Twice\",");
  auto dup = parse_workspace_list(text);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("name"), std::string::npos);
  // The text must be one array and nothing more: characters after it, or an object at the top, are
  // refused.
  EXPECT_FALSE(parse_workspace_list("[] trailing"));
  EXPECT_FALSE(parse_workspace_list("{}"));
}

}  // namespace
}  // namespace qd
