/*
 * Exercises the way of a page's call from raw message text to typed arguments, and the way of an
 * answer back to JSON text. A message is accepted only with the right token, under the same depth
 * bound and ban on repeated keys as the strict JSON reader. A plugin command's arguments then
 * decode to one of several request structs, or to an error text that names the key and the
 * command. Each stage is fed by hand here rather than by the stage before it, so a failure points
 * at one stage.
 */
#include "shell/call_decode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/dispatcher.hpp"
#include "core/utf8_text.hpp"
#include "shell/path_queries.hpp"
#include "support/temp_env.hpp"

namespace qd::shell {
namespace {

// The messages below spell this token out inside their raw strings, so a change here has to be
// made in each of them too.
constexpr std::string_view kToken = "9f1c-token";

// Gives depth openings, the middle, then depth closings: nested(2) is "[[]]". The reserve matters
// for the largest use, a million levels, which is two million bytes added one at a time.
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]",
                   std::string_view middle = "") {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + middle.size());
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += middle;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// The innermost object needs a value for its key, hence the middle "1": objects(2) is
// {"k":{"k":1}}. With an empty middle the text would be malformed, and a refusal would say nothing
// about depth.
std::string objects(std::size_t depth) { return nested(depth, R"({"k":)", "}", "1"); }

// The keys may come in either order, and a call without args gets an empty object, so later code
// can look keys up without first asking whether there were any arguments.
TEST(CallEnvelope, ReadsTheShimsMessage) {
  auto call = parse_call_envelope(R"({"t":"9f1c-token","cmd":"platform","args":{"a":[1,2]}})", kToken);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->cmd, "platform");
  EXPECT_EQ(call->args, json::parse(R"({"a":[1,2]})"));
  auto bare = parse_call_envelope(R"({"cmd":"platform","t":"9f1c-token"})", kToken);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->args, json::object());
}

// The token has to match in kind, length and letter case, and the command has to be a string. The
// deep and unclosed texts must come back as plain refusals: a reader that recursed once per level
// could exhaust the stack on them and end the whole test run.
TEST(CallEnvelope, RefusesEveryMalformedMessage) {
  const std::vector<std::string> refused = {
      "",
      "not json",
      "[]",
      "\"text\"",
      "1",
      "null",
      R"({"cmd":"platform"})",                               // no token: what a frame sends
      R"({"t":1,"cmd":"platform"})",                         // a token that is not a string
      R"({"t":null,"cmd":"platform"})",
      R"({"t":["9f1c-token"],"cmd":"platform"})",
      R"({"t":{"v":"9f1c-token"},"cmd":"platform"})",
      R"({"t":"9f1c-tokenX","cmd":"platform"})",
      R"({"t":"9F1C-TOKEN","cmd":"platform"})",
      R"({"t":"9f1c-token"})",                               // no command
      R"({"t":"9f1c-token","cmd":7})",
      R"({"t":"9f1c-token","cmd":null})",
      R"({"t":"9f1c-token","cmd":["platform"]})",
      R"({"t":"9f1c-token","t":"9f1c-token","cmd":"platform"})",  // a key twice
      R"({"t":"9f1c-token","cmd":"platform"} trailing)",
      "{\"t\":\"9f1c-token\",\"cmd\":\"pla\xff\xfetform\"}",  // not UTF-8
      R"({"t":"9f1c-token","cmd":"platform","args":)" + nested(100000) + "}",
      R"({"t":"9f1c-token","cmd":"platform","args":)" + objects(100000) + "}",
      R"({"t":"9f1c-token","cmd":"platform","args":)" + std::string(100000, '['),  // never closed
      R"({"t":"9f1c-token","cmd":"platform","args":1e999})",  // a number no double holds
  };
  // Only the refusal is checked, not its reason. The text is cut to 80 bytes because some of these
  // messages run to hundreds of thousands.
  for (const auto& text : refused) EXPECT_FALSE(parse_call_envelope(text, kToken)) << text.substr(0, 80);
}

TEST(CallEnvelope, DepthBoundCountsTheEnvelope) {
  // The envelope is one level; args may add 511 more and no further.
  const std::string head = R"({"t":"9f1c-token","cmd":"platform","args":)";
  // With the bound at 512, args of 511 levels plus the envelope's own object make exactly 512,
  // which passes; the next line adds one level more, 513, and is refused.
  EXPECT_TRUE(parse_call_envelope(head + nested(kMaxJsonDepth - 1) + "}", kToken));
  EXPECT_FALSE(parse_call_envelope(head + nested(kMaxJsonDepth) + "}", kToken));
}

// The bound is inclusive: 512 levels pass and 513 is the first depth refused. The much larger
// depths must give the same short error, which shows that the depth is counted while reading and
// not by walking a finished value.
TEST(StrictJson, RefusesNestingBeyondTheBoundWhileReading) {
  EXPECT_TRUE(parse_json_strict(nested(512)));
  EXPECT_TRUE(parse_json_strict(objects(512)));
  for (std::size_t depth : {513, 1000, 100000, 1000000}) {
    auto r = parse_json_strict(nested(depth));
    ASSERT_FALSE(r) << depth;
    EXPECT_EQ(r.error(), "JSON nested deeper than 512 levels");
  }
  // Objects take their own branch in a JSON reader, so they are tried apart from arrays, with the
  // same error expected.
  auto deep_objects = parse_json_strict(objects(100000));
  ASSERT_FALSE(deep_objects);
  EXPECT_EQ(deep_objects.error(), "JSON nested deeper than 512 levels");
  // Mixed arrays and objects count alike.
  EXPECT_FALSE(parse_json_strict(nested(300).insert(300, objects(213))));
  // Index 300 lies between the 300 opening and the 300 closing brackets, so the objects land in
  // the innermost array. 300 + 212 is 512 and passes, while the 213 above makes 513.
  EXPECT_TRUE(parse_json_strict(nested(300).insert(300, objects(212))));
}

// A syntax error keeps the JSON library's own wording, so just a fragment of it is matched. A
// repeated key is refused even inside a nested object, where the library's plain parse would keep
// one of the two values without a word.
TEST(StrictJson, KeepsTheReadersOwnDescriptionsAndDuplicates) {
  auto broken = parse_json_strict("{\"a\":");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();
  auto dup = parse_json_strict(R"({"a":{"b":1,"b":2}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate key `b`");
  auto value = parse_json_strict(R"({"a":[1,-2,3.5,"x",true,null,{"b":{}}],"c":18446744073709551615})");
  ASSERT_TRUE(value);
  // Comparing with the library's plain parse shows that strict reading changes no accepted value,
  // the largest unsigned 64-bit number included.
  EXPECT_EQ(*value, json::parse(R"({"a":[1,-2,3.5,"x",true,null,{"b":{}}],"c":18446744073709551615})"));
  EXPECT_EQ(*parse_json_strict("  7 "), json(7));
}

// The plugin commands word their argument faults as the dispatcher's own commands do.
TEST(PluginDecode, WordsFaultsAsTheDispatcher) {
  // The same JSON goes through the dispatcher's Args and through the plugin decoder, once with a
  // wrong kind and once with the key missing, and the two texts must be equal. The literal text at
  // the end pins the wording itself, since the two could otherwise change together unnoticed.
  CallContext ctx;
  const json wrong = {{"event", 5}};
  Args args("listen", wrong, ctx);
  EXPECT_EQ(decode_plugin_call("plugin:event|listen", wrong).error(), args.text("event").error());
  const json none = json::object();
  Args missing("listen", none, ctx);
  EXPECT_EQ(decode_plugin_call("plugin:event|listen", none).error(), missing.text("event").error());
  EXPECT_EQ(decode_plugin_call("plugin:event|listen", none).error(),
            "invalid args `event` for command `listen`: command listen missing required key event");
}

// The command in each text is the part after the bar. A fault inside options still names options
// as the argument and adds the inner field after "at". Arguments sent as an array count as having
// no keys, so dirname reports path as missing. A name without the "plugin:" prefix or without a
// bar is not found at all.
TEST(PluginDecode, AnswersTheInvalidArgsTextOfItsCommand) {
  struct Case {
    std::string name;
    std::string args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plugin:window|monitor_from_point", R"({"x":"a","y":1})",
       "invalid args `x` for command `monitor_from_point`: invalid type: string \"a\", expected f64"},
      {"plugin:window|monitor_from_point", R"({"x":1})",
       "invalid args `y` for command `monitor_from_point`: command monitor_from_point missing required key y"},
      {"plugin:dialog|open", R"({"options":{"multiple":"yes"}})",
       "invalid args `options` for command `open`: invalid type: string \"yes\", expected a boolean at `multiple`"},
      {"plugin:dialog|open", R"({"options":"all"})",
       "invalid args `options` for command `open`: invalid type: string \"all\", expected struct DialogOptions"},
      {"plugin:dialog|save", R"({"options":{"defaultPath":7}})",
       "invalid args `options` for command `save`: invalid type: integer `7`, expected a string at `defaultPath`"},
      {"plugin:dialog|message", R"({"message":["a"]})",
       "invalid args `message` for command `message`: invalid type: sequence, expected a string"},
      {"plugin:dialog|message", R"({"message":"m","buttons":{"OkCancelCustom":["a","b"]}})",
       "invalid args `buttons` for command `message`: invalid type: map, expected a string"},
      {"plugin:event|emit", R"({"event":true})",
       "invalid args `event` for command `emit`: invalid type: boolean `true`, expected a string"},
      {"plugin:event|emit_to", R"({"event":"e","target":3})",
       "invalid args `target` for command `emit_to`: invalid type: integer `3`, expected a window label"},
      {"plugin:event|emit_to", R"({"event":"e","target":{"kind":"Any"}})",
       "invalid args `target` for command `emit_to`: missing field `label`"},
      {"plugin:shell|open", R"({"path":{"href":"https://x"}})",
       "invalid args `path` for command `open`: invalid type: map, expected a string"},
      {"plugin:store|get", R"({"rid":1,"key":"k"})",
       "invalid args `rid` for command `get`: invalid type: integer `1`, expected a string"},
      {"plugin:store|set", R"({"path":"a.json","key":2})",
       "invalid args `key` for command `set`: invalid type: integer `2`, expected a string"},
      {"plugin:store|has", R"({"path":"a.json"})",
       "invalid args `key` for command `has`: command has missing required key key"},
      {"plugin:store|load", R"({})", "invalid args `path` for command `load`: command load missing required key path"},
      {"plugin:path|join", R"({"paths":"a/b"})",
       "invalid args `paths` for command `join`: invalid type: string \"a/b\", expected a sequence of strings"},
      {"plugin:path|resolve", R"({"paths":["a",1]})",
       "invalid args `paths` for command `resolve`: invalid type: integer `1`, expected a string"},
      {"plugin:path|resolve_directory", R"({"directory":1.5})",
       "invalid args `directory` for command `resolve_directory`: invalid type: floating point `1.5`, expected a "
       "directory name or number"},
      {"plugin:path|resolve_directory", R"({"directory":"Home","path":["x"]})",
       "invalid args `path` for command `resolve_directory`: invalid type: sequence, expected a string"},
      {"plugin:path|basename", R"({"path":"a.txt","ext":false})",
       "invalid args `ext` for command `basename`: invalid type: boolean `false`, expected a string"},
      {"plugin:path|dirname", R"([1,2])",
       "invalid args `path` for command `dirname`: command dirname missing required key path"},
      {"plugin:nobar", "{}", "Command plugin:nobar not found"},
      {"window|title", "{}", "Command window|title not found"},
  };
  for (const auto& c : cases) {
    auto r = decode_plugin_call(c.name, json::parse(c.args));
    ASSERT_FALSE(r) << c.name << " " << c.args;
    EXPECT_EQ(r.error(), c.error) << c.name << " " << c.args;
  }
}

// Every key of every plugin command, given every JSON kind it does not take: the call fails with
// the invalid-args text for that key, and never throws.
TEST(PluginDecode, WrongKindsForEveryKey) {
  using K = json::value_t;
  // One argument and the JSON kinds it accepts. An optional key also accepts null, which is
  // therefore not listed in takes.
  struct Key {
    std::string name;
    std::vector<K> takes;  // not a std::set: value_t's ordering ranks all numbers alike
    bool optional;
  };
  // The valid arguments must decode as they stand, because the test replaces one key at a time and
  // blames the failure on that key.
  struct Command {
    std::string full_name;
    std::string valid;
    std::vector<Key> keys;
  };
  const std::vector<K> text = {K::string};
  // The JSON library holds signed, unsigned and floating numbers as three separate kinds, so a key
  // that takes any number has to list them all.
  const std::vector<K> number = {K::number_integer, K::number_unsigned, K::number_float};
  // A new plugin command or key is covered only once it has a row here. The get and set rows send
  // path beside rid, so that a null rid still leaves a name for the store. The directory key takes
  // whole numbers but no floating ones.
  const std::vector<Command> commands = {
      {"plugin:event|listen", R"({"event":"e"})", {{"event", text, false}}},
      {"plugin:event|unlisten", R"({"event":"e"})", {{"event", text, false}}},
      {"plugin:event|emit", R"({"event":"e"})", {{"event", text, false}}},
      {"plugin:event|emit_to", R"({"event":"e","target":"main"})", {{"event", text, false}}},
      {"plugin:dialog|open", R"({})", {{"options", {K::object}, true}}},
      {"plugin:dialog|save", R"({})", {{"options", {K::object}, true}}},
      {"plugin:dialog|message", R"({"message":"m"})",
       {{"message", text, true}, {"title", text, true}, {"kind", text, true}, {"buttons", text, true}}},
      {"plugin:shell|open", R"({"path":"https://x.example"})", {{"path", text, false}}},
      {"plugin:store|load", R"({"path":"a.json"})", {{"path", text, false}}},
      {"plugin:store|get_store", R"({"path":"a.json"})", {{"path", text, false}}},
      {"plugin:store|get", R"({"rid":"a.json","path":"a.json","key":"k"})", {{"rid", text, true}, {"key", text, false}}},
      {"plugin:store|set", R"({"rid":"a.json","path":"a.json","key":"k","value":1})",
       {{"rid", text, true}, {"key", text, false}}},
      {"plugin:store|has", R"({"rid":"a.json","key":"k"})", {{"key", text, false}}},
      {"plugin:store|delete", R"({"rid":"a.json","key":"k"})", {{"key", text, false}}},
      {"plugin:window|monitor_from_point", R"({"x":1,"y":2})", {{"x", number, false}, {"y", number, false}}},
      {"plugin:path|basename", R"({"path":"a"})", {{"path", text, false}, {"ext", text, true}}},
      {"plugin:path|dirname", R"({"path":"a"})", {{"path", text, false}}},
      {"plugin:path|extname", R"({"path":"a"})", {{"path", text, false}}},
      {"plugin:path|is_absolute", R"({"path":"a"})", {{"path", text, false}}},
      {"plugin:path|normalize", R"({"path":"a"})", {{"path", text, false}}},
      {"plugin:path|join", R"({"paths":[]})", {{"paths", {K::array}, false}}},
      {"plugin:path|resolve", R"({"paths":[]})", {{"paths", {K::array}, false}}},
      {"plugin:path|resolve_directory", R"({"directory":"Home"})",
       {{"directory", {K::string, K::number_integer, K::number_unsigned}, false}, {"path", text, true}}},
  };
  // One value of each kind that JSON text can hold; -3, 7u and 1e308 are the signed, unsigned and
  // floating numbers. The array holds a string because join and resolve also check their elements,
  // and [1] would fail where an array should be taken.
  const std::vector<json> hostile = {json(nullptr), json(true), json(-3), json(7u), json(1e308), json("s"),
                                     json::array({"s"}), json::object({{"k", 1}})};
  for (const auto& c : commands) {
    const json valid = json::parse(c.valid);
    ASSERT_TRUE(decode_plugin_call(c.full_name, valid)) << c.full_name;
    const std::string command = c.full_name.substr(c.full_name.find('|') + 1);
    for (const auto& key : c.keys) {
      for (const auto& v : hostile) {
        // A fresh copy for each value keeps the faults apart: only this one key differs from the
        // valid arguments.
        json args = valid;
        args[key.name] = v;
        auto r = decode_plugin_call(c.full_name, args);
        // For basename's optional ext, "s" and null are taken and the other six values must fail;
        // for its required path, null must fail too.
        const bool taken = std::find(key.takes.begin(), key.takes.end(), v.type()) != key.takes.end() ||
                           (key.optional && v.is_null());
        if (taken) {
          EXPECT_TRUE(r) << c.full_name << " " << args.dump();
          continue;
        }
        ASSERT_FALSE(r) << c.full_name << " " << args.dump();
        // Just the start of the text is compared, since what follows depends on the kind that was
        // sent.
        EXPECT_TRUE(r.error().starts_with("invalid args `" + key.name + "` for command `" + command + "`: "))
            << r.error();
      }
    }
  }
}

TEST(PluginDecode, TypedValues) {
  auto point = decode_plugin_call("plugin:window|monitor_from_point", json::parse(R"({"x":1e308,"y":-1e308})"));
  ASSERT_TRUE(point);
  const auto& p = std::get<MonitorPoint>(point->args);
  // Coordinates are held within plus and minus 2^30, that is 1073741824. Converting 1e308 straight
  // to an int would be undefined behaviour, so the bound has to be applied before the conversion.
  EXPECT_EQ(p.x, 1 << 30);
  EXPECT_EQ(p.y, -(1 << 30));
  auto small = decode_plugin_call("plugin:window|monitor_from_point", json::parse(R"({"x":-12.7,"y":18446744073709551615})"));
  ASSERT_TRUE(small);
  // The fraction is dropped towards zero: -12.7 gives -12, not -13. The y beside it arrives as an
  // unsigned integer and not a double, and meets the same upper bound.
  EXPECT_EQ(std::get<MonitorPoint>(small->args).x, -12);
  EXPECT_EQ(std::get<MonitorPoint>(small->args).y, 1 << 30);

  auto open = decode_plugin_call("plugin:dialog|open", json::parse(R"({"options":{"multiple":true,"directory":null,"title":"Pick"}})"));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->module, "dialog");
  EXPECT_EQ(open->command, "open");
  const auto& chooser = std::get<FileDialog>(open->args);
  EXPECT_TRUE(chooser.multiple);
  // A null flag reads as false, just as if the key had not been sent.
  EXPECT_FALSE(chooser.directory);
  EXPECT_EQ(chooser.title, "Pick");

  auto message = decode_plugin_call("plugin:dialog|message", json::parse(R"({"message":"Sure?","buttons":"OkCancel"})"));
  ASSERT_TRUE(message);
  const auto& m = std::get<MessageDialog>(message->args);
  EXPECT_EQ(m.message, "Sure?");
  EXPECT_FALSE(m.title);
  EXPECT_EQ(m.kind, "info");
  EXPECT_TRUE(m.with_cancel);
  // A message call with no arguments at all still decodes, and without buttons it has no cancel
  // choice.
  EXPECT_FALSE(std::get<MessageDialog>(decode_plugin_call("plugin:dialog|message", json::object())->args).with_cancel);

  auto to = decode_plugin_call("plugin:event|emit_to", json::parse(R"({"event":"e","target":{"label":"main"},"payload":[1]})"));
  ASSERT_TRUE(to);
  // A target given as an object is reduced to its label. Plain emit, checked below, leaves its
  // target unset even when one is sent.
  EXPECT_EQ(std::get<EventEmit>(to->args).target, "main");
  EXPECT_EQ(std::get<EventEmit>(to->args).payload, json::array({1}));
  EXPECT_FALSE(std::get<EventEmit>(decode_plugin_call("plugin:event|emit", json::parse(R"({"event":"e","target":"x"})"))->args).target);

  // A store's later calls send the id load answered; the page API may also send the path.
  EXPECT_EQ(std::get<StoreRequest>(decode_plugin_call("plugin:store|get", json::parse(R"({"rid":"a.json","path":"b.json","key":"k"})"))->args).name, "a.json");
  // The rid is used when both are present, and the path only when there is no rid.
  EXPECT_EQ(std::get<StoreRequest>(decode_plugin_call("plugin:store|get", json::parse(R"({"path":"b.json","key":"k"})"))->args).name, "b.json");
  // The request is copied out on purpose: the decoded call is a temporary that is gone at the end
  // of this statement, so a reference into it would dangle.
  const auto set = std::get<StoreRequest>(decode_plugin_call("plugin:store|set", json::parse(R"({"path":"b.json","key":"k","value":{"z":1,"a":2}})"))->args);
  // Ordered objects compare equal only when their keys stand in the same order. The page sent z
  // first, but the plain json type sorts its keys, so the stored value has a before z.
  EXPECT_EQ(set.value, ordered_json::parse(R"({"a":2,"z":1})"));
  EXPECT_TRUE(std::get<StoreRequest>(decode_plugin_call("plugin:store|set", json::parse(R"({"path":"b.json","key":"k"})"))->args).value.is_null());

  // A directory number is carried on as its decimal text, so names and numbers share one field.
  EXPECT_EQ(std::get<PathRequest>(decode_plugin_call("plugin:path|resolve_directory", json::parse(R"({"directory":21})"))->args).directory, "21");
  // Commands this shell has no arguments for decode to nothing, whatever is sent.
  EXPECT_TRUE(std::holds_alternative<NoArguments>(decode_plugin_call("plugin:window|title", json::parse("[[[1]]]"))->args));
  EXPECT_TRUE(std::holds_alternative<NoArguments>(decode_plugin_call("plugin:menu|new", json::parse(R"({"items":7})"))->args));
}

// The JSON library's default writer throws on bytes that are not UTF-8, so replies must replace
// them: each bad byte here becomes U+FFFD, the bytes EF BF BD. The literal is split after \xff
// because a following b would be read as another hex digit.
TEST(ReplyText, NeverThrowsOnBytesThatAreNotUtf8) {
  EXPECT_EQ(reply_text(json("a\xff" "b")), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_EQ(reply_text(ordered_json::array({"\xc3"})), "[\"\xEF\xBF\xBD\"]");
  Reply r = reply_value(json::object({{"path", "/home/\xfe\xff"}}));
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(is_valid_utf8(r.json_text));
}

// File names on Linux may hold any bytes but a slash and a zero, so a home folder need not be
// UTF-8. All three variables point below the bad folder, which lets one check serve every
// directory asked for.
TEST(PathQueries, AnswersPathsAsTextWhateverTheirBytes) {
  test::TempEnv env;
  const std::string bad = env.root().string() + "/h\xff\xfe" "ome";
  env.set("HOME", bad);
  env.set("XDG_DATA_HOME", bad + "/data");
  env.set("XDG_CACHE_HOME", bad + "/cache");
  for (const char* dir : {"Home", "AppData", "Cache", "21", "13"}) {
    PathRequest request;
    request.directory = dir;
    request.path = "x";
    // The bases are looked up after the variables are set; looked up earlier, they could not
    // reflect them.
    Reply r = run_path_query("resolve_directory", request, PathBases::find());
    ASSERT_TRUE(r.ok) << dir << " " << r.message;
    EXPECT_TRUE(is_valid_utf8(r.json_text)) << dir;
    const std::string shown = json::parse(r.json_text).get<std::string>();
    // The reply can hold only the repaired form of the folder, so the expected start goes through
    // the same lossy conversion. A find result of 0 means that the text begins with it.
    EXPECT_EQ(shown.find(utf8_lossy(bad)), 0u) << shown;
    EXPECT_TRUE(shown.ends_with("/x")) << shown;
  }
  PathRequest unknown;
  unknown.directory = "Nowhere";
  // An unknown name passes the decoder, which checks only its kind, and is refused here when the
  // query runs.
  EXPECT_EQ(run_path_query("resolve_directory", unknown, PathBases::find()).message, "Unknown directory");
}

TEST(PathQueries, PathFunctions) {
  struct Case {
    std::string command;
    PathRequest request;
    json expected;
  };
  auto path = [](std::string p, std::optional<std::string> ext = {}) {
    PathRequest r;
    r.path = std::move(p);
    r.ext = std::move(ext);
    return r;
  };
  auto parts = [](std::vector<std::string> ps) {
    PathRequest r;
    r.paths = std::move(ps);
    return r;
  };
  // The extension comes without its dot and from the last dot on, so c.tar.gz gives gz, and a name
  // without a dot gives an empty text. Join also normalizes: a, b/../c and d make a/b/../c/d,
  // which becomes a/c/d.
  const std::vector<Case> cases = {
      {"basename", path("/a/b/c.txt"), "c.txt"},
      {"basename", path("/a/b/c.txt", ".txt"), "c"},
      {"dirname", path("/a/b/c.txt"), "/a/b"},
      {"extname", path("/a/b/c.tar.gz"), "gz"},
      {"extname", path("/a/b/c"), ""},
      {"is_absolute", path("a/b"), false},
      {"is_absolute", path("/a"), true},
      {"normalize", path("/a/./b/../c"), "/a/c"},
      {"join", parts({"a", "b/../c", "d"}), "a/c/d"},
  };
  const PathBases bases = PathBases::find();
  for (const auto& c : cases) {
    Reply r = run_path_query(c.command, c.request, bases);
    ASSERT_TRUE(r.ok) << c.command;
    // The reply is JSON text, so it is parsed before comparing; that way one table can expect both
    // strings and booleans.
    EXPECT_EQ(json::parse(r.json_text), c.expected) << c.command << " " << c.request.path;
  }
}

}  // namespace
}  // namespace qd::shell
