#pragma once
// The bridge's front door without GTK: what a page's message and a plugin call's arguments decode
// to, and the reply text written from a value. Everything a page sends passes through here before
// the GTK code acts on it, so nothing here may throw or recurse with the input's depth; none of it
// needs a display, which lets tests and the fuzz target drive it directly.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/dispatcher.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"

namespace qd::shell {

// What every malformed message is answered: a frame without the token learns nothing more.
inline constexpr std::string_view call_refused_text = "The call was refused";

// One call as the page's shim posts it: {"t": token, "cmd": name, "args": value}.
struct CallEnvelope {
  std::string cmd;
  json args;  // an empty object when the message has none
};

// Nothing when the text is not a JSON object that parse_json_strict accepts (nested deeper than
// kMaxJsonDepth, a key given twice, not UTF-8), when "t" is not a string equal to token, or when
// "cmd" is not a string. The caller answers nothing with call_refused_text.
std::optional<CallEnvelope> parse_call_envelope(std::string_view text, std::string_view token);

// Typed arguments of the plugin commands, one record per command family.
struct NoArguments {};  // the app, window and webview queries, and the modules Linux does not serve

struct EventSubscription {  // event|listen, event|unlisten
  std::string event;
};

struct EventEmit {  // event|emit, event|emit_to
  std::string event;
  json payload;                       // null when not given
  std::optional<std::string> target;  // emit_to only: the window label
};

struct FileDialog {  // dialog|open, dialog|save
  bool multiple = false;
  bool directory = false;
  std::string title;
  std::string default_path;
};

struct MessageDialog {  // dialog|message
  std::string message;
  std::optional<std::string> title;  // the product name when not given
  std::string kind = "info";         // "info", "warning" or "error"; anything else shows as info
  bool with_cancel = false;          // any buttons other than "Ok"
};

struct OpenTarget {  // shell|open
  std::string target;
};

struct StoreRequest {  // store|*
  std::string command;
  std::string name;  // the store's file name relative to the store folder, also its id
  std::string key;   // get, set, has, delete
  ordered_json value;  // set
};

struct MonitorPoint {  // window|monitor_from_point, physical pixels clamped into int range
  int x = 0;
  int y = 0;
};

struct PathRequest {  // path|*
  std::string path;                // basename, dirname, extname, is_absolute, normalize; resolve_directory (optional)
  std::optional<std::string> ext;  // basename
  std::vector<std::string> paths;  // join, resolve
  std::string directory;           // resolve_directory: the name or number as the page's path module sends it
};

using PluginArgs = std::variant<NoArguments, EventSubscription, EventEmit, FileDialog, MessageDialog, OpenTarget,
                                StoreRequest, MonitorPoint, PathRequest>;

struct PluginCall {
  std::string module;   // "window" for "plugin:window|title"
  std::string command;  // "title"
  PluginArgs args;
};

// Decodes the arguments of "plugin:{module}|{command}". The failure is the text the call is
// answered with: the invalid-args text naming the first bad key, or "Command {name} not found"
// for a name without the "plugin:" form. A command this shell does not know decodes to
// NoArguments; whether it runs is the ACL's and the handler's business.
Result<PluginCall> decode_plugin_call(std::string_view full_name, const json& args);

// A value written as reply text. Text that is not UTF-8 (a path from the file system) is written
// with U+FFFD in place of the bad bytes; writing never throws.
std::string reply_text(const json& value);
std::string reply_text(const ordered_json& value);
Reply reply_value(const json& value);

}  // namespace qd::shell
