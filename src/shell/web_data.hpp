#pragma once
// Where WebKit keeps the stores of a web context (cookies, local storage, caches).
//
// WebKit names its files by UTF-8 text alone: a folder whose name is not valid UTF-8 it reads as
// no name at all, and it then puts its stores relative to the working folder. A context whose
// folders cannot be named that way keeps its stores in memory for the run instead.
#include <filesystem>
#include <optional>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace qd::shell {

struct WebDataFolders {
  std::filesystem::path data;   // the user data folder joined with `name`
  std::filesystem::path cache;  // the user cache folder joined with `name`
};

// The folders for `name` under the user's data and cache folders, both absolute and valid UTF-8;
// none when either is unknown or cannot be named to WebKit.
std::optional<WebDataFolders> web_data_folders(std::string_view name);

// A new web context with its stores in `folders`, or in memory without them (which the log
// notes, naming the context as `what`).
WebKitWebContext* new_web_context(const std::optional<WebDataFolders>& folders, std::string_view what);

}  // namespace qd::shell
