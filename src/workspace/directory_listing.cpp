#include "workspace/directory_listing.hpp"
#include "core/utf8_text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/file_read.hpp"
#include "core/text_cut.hpp"
#include "pty/shell_choice.hpp"
#include "workspace/file_access.hpp"
#include "workspace/package_json.hpp"
#include "workspace/text_util.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

bool exists_followed(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

ordered_json encode_dir_entry(const DirEntry& e) {
  ordered_json o = ordered_json::object();
  o["name"] = e.name;
  o["path"] = e.path;
  o["isDir"] = e.is_dir;
  return o;
}

Result<std::vector<DirEntry>> list_directory(std::string_view raw_path, std::optional<std::uint64_t> limit) {
  const std::string cleaned = clean_user_path(raw_path);
  const fs::path dir(cleaned);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    std::string hint;
    fs::path start = dir.parent_path();
    // No folder has a path as long as the system's limit, so the walk starts at the first parent
    // short enough to exist; a page's 60 KiB path would otherwise cost a stat of the whole text
    // per level.
    if (start.native().size() >= PATH_MAX) {
      const auto cut = start.native().rfind('/', PATH_MAX - 1);
      start = cut == std::string::npos ? fs::path() : fs::path(start.native().substr(0, cut == 0 ? 1 : cut));
    }
    for (fs::path p = start; !p.empty(); p = p.parent_path()) {
      if (exists_followed(p)) {
        hint = " (nearest existing folder: '" + utf8_lossy(p.native()) +
               "' -- check the remaining path for typos or extra spaces)";
        break;
      }
      if (p == p.parent_path()) break;
    }
    return fail("Path does not exist: " + cleaned + hint);
  }
  if (!S_ISDIR(st.st_mode)) return fail("Not a directory: " + cleaned);
  const std::uint64_t cap = limit ? std::min(*limit, list_directory_max_limit) : list_directory_default_limit;

  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) return fail(os_error_text(errno));
  const int dfd = ::dirfd(handle.get());

  struct Sortable {
    DirEntry entry;
    std::string key;
  };
  std::vector<Sortable> entries;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(handle.get());
    if (!d) {
      if (errno != 0) return fail(os_error_text(errno));
      break;
    }
    const std::string_view raw_name = d->d_name;
    if (raw_name == "." || raw_name == "..") continue;
    bool is_dir = false;
    if (d->d_type != DT_UNKNOWN) {
      is_dir = d->d_type == DT_DIR;
    } else {
      struct stat est{};
      if (::fstatat(dfd, d->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error_text(errno));
      is_dir = S_ISDIR(est.st_mode);
    }
    if (raw_name.starts_with('.')) continue;
    std::string name = utf8_lossy(raw_name);
    std::string path = utf8_lossy((dir / std::string(raw_name)).native());
    std::string key = text::unicode_lower(name);
    entries.push_back({DirEntry{std::move(name), std::move(path), is_dir}, std::move(key)});
  }
  // The whole folder is sorted before the cut, so the result is the first entries in order,
  // not the first ones the file system happened to return.
  std::stable_sort(entries.begin(), entries.end(), [](const Sortable& a, const Sortable& b) {
    if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
    return a.key < b.key;
  });
  std::vector<DirEntry> out;
  const auto keep = std::min<std::uint64_t>(cap, entries.size());
  out.reserve(keep);
  for (std::uint64_t i = 0; i < keep; ++i) out.push_back(std::move(entries[i].entry));
  return out;
}

Result<std::optional<std::string>> package_start_command(std::string_view root_path) {
  TRY(std::optional<json> package, read_package_json(fs::path(std::string(trim_white_space(root_path)))));
  if (!package || !package->is_object()) return std::optional<std::string>{};
  auto scripts = package->find("scripts");
  if (scripts == package->end() || !scripts->is_object()) return std::optional<std::string>{};
  for (const char* name : {"dev", "start", "serve", "preview"}) {
    if (!scripts->contains(name)) continue;
    if (std::string_view(name) == "start") return std::optional<std::string>("npm start");
    return std::optional<std::string>(std::string("npm run ") + name);
  }
  return std::optional<std::string>{};
}

std::string default_shell() {
  // The rule a session that names no program follows, so that the two never disagree.
  return login_shell();
}

}  // namespace qd
