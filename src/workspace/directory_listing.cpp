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
#include "core/user_path.hpp"
#include "pty/shell_choice.hpp"
#include "workspace/file_access.hpp"
#include "workspace/package_json.hpp"
#include "workspace/text_util.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The sort key of an entry: its shown name (invalid UTF-8 replaced) after full Unicode
// lower-casing. Names of plain ASCII, nearly all of them, need neither step's decoding.
void lower_case_key(std::string_view raw_name, std::string& key) {
  const bool ascii = std::all_of(raw_name.begin(), raw_name.end(), [](char c) { return (c & 0x80) == 0; });
  if (!ascii) {
    key = text::unicode_lower(utf8_lossy(raw_name));
    return;
  }
  key.assign(raw_name);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
}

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
  if (::stat(dir.c_str(), &st) != 0) return fail("Path does not exist: " + cleaned + nearest_existing_folder_hint(dir));
  if (!S_ISDIR(st.st_mode)) return fail("Not a directory: " + cleaned);
  const std::uint64_t cap = limit ? std::min(*limit, list_directory_max_limit) : list_directory_default_limit;

  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) return fail(os_error_text(errno));
  const int dfd = ::dirfd(handle.get());

  // The result is the first `cap` entries of a stable sort of the whole folder, folders first,
  // then by lower-cased name. A folder of 100,000 entries shown 120 at a time needs neither the
  // other 99,880 kept nor sorted: a bounded heap of the best so far, ordered by type, key and
  // the order the folder returned them (which makes it the stable sort's cut), holds just the
  // keys and raw names the cut can keep; names and paths are made for those alone.
  struct Candidate {
    bool is_dir;
    std::uint64_t seen;
    std::string key;
    std::string raw_name;
  };
  const auto before = [](const Candidate& a, const Candidate& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    if (const int c = a.key.compare(b.key); c != 0) return c < 0;
    return a.seen < b.seen;
  };
  std::vector<Candidate> kept;  // a max-heap under `before`: its front is the first to drop
  kept.reserve(static_cast<std::size_t>(cap));
  Candidate next{false, 0, {}, {}};
  for (std::uint64_t seen = 0;; ++seen) {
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
    if (cap == 0) continue;
    // A file can never displace a folder: no key is needed to turn it away.
    if (kept.size() == cap && !is_dir && kept.front().is_dir) continue;
    next.is_dir = is_dir;
    next.seen = seen;
    lower_case_key(raw_name, next.key);
    if (kept.size() == cap) {
      if (!before(next, kept.front())) continue;
      std::pop_heap(kept.begin(), kept.end(), before);
      kept.pop_back();
    }
    next.raw_name.assign(raw_name);
    kept.push_back(std::move(next));
    std::push_heap(kept.begin(), kept.end(), before);
    next = Candidate{false, 0, {}, {}};
  }
  std::sort_heap(kept.begin(), kept.end(), before);
  std::vector<DirEntry> out;
  out.reserve(kept.size());
  for (const Candidate& c : kept)
    out.push_back(DirEntry{utf8_lossy(c.raw_name), utf8_lossy((dir / c.raw_name).native()), c.is_dir});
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
