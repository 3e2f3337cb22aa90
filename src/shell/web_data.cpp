/*
 * Picks the data and cache folders for a named set of web stores and builds a web context on them.
 * The result of web_data_folders is meant for new_web_context, where an empty value selects an
 * ephemeral data manager.
 */
#include "shell/web_data.hpp"

#include <webkit2/webkit2.h>

#include <string>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/utf8_text.hpp"

namespace qd::shell {

namespace {

bool nameable(const std::filesystem::path& folder) { return folder.is_absolute() && is_valid_utf8(folder.native()); }

}  // namespace

std::optional<WebDataFolders> web_data_folders(std::string_view name) {
  auto data = user_data_dir();
  auto cache = user_cache_dir();
  if (!data || !cache) return std::nullopt;
  WebDataFolders folders{*data / name, *cache / name};
  // The two folders stand or fall together: if either cannot be named, none are returned, so a
  // context is not left with one usable folder and one misplaced.
  if (!nameable(folders.data) || !nameable(folders.cache)) return std::nullopt;
  return folders;
}

// The context returned is a new reference that the caller owns.
WebKitWebContext* new_web_context(const std::optional<WebDataFolders>& folders, std::string_view what) {
  GPtr<WebKitWebsiteDataManager> manager;
  if (folders) {
    const std::string data = folders->data.string();
    const std::string cache = folders->cache.string();
    manager.reset(webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                  cache.c_str(), nullptr));
  } else {
    log_line(std::string("Web data of ") + std::string(what) +
             " is kept in memory for this run: its folder cannot be named in UTF-8");
    manager.reset(webkit_website_data_manager_new_ephemeral());
  }
  // The context takes a reference of its own.
  return webkit_web_context_new_with_website_data_manager(manager.get());
}

}  // namespace qd::shell
