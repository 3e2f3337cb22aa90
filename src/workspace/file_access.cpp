#include "workspace/file_access.hpp"
#include "core/utf8_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/file_read.hpp"
#include "core/uuid.hpp"
#include "workspace/text_util.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInvalidRoot = "Invalid workspace root";
constexpr const char* kInvalidRelative = "Invalid relative path";
constexpr const char* kEscapes = "Target path escapes workspace root";
constexpr const char* kRefuseWrite = "Refusing to write a non-file workspace path";
constexpr const char* kRefuseDelete = "Refusing to delete a non-file workspace path";
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

std::string io_text(const std::error_code& ec) { return os_error_text(ec.value()); }

std::string display(const fs::path& p) { return utf8_lossy(p.native()); }

bool stat_path(const fs::path& p, struct stat* st) { return ::stat(p.c_str(), st) == 0; }

bool is_folder(const fs::path& p) {
  struct stat st{};
  return stat_path(p, &st) && S_ISDIR(st.st_mode);
}

Result<fs::path> canonical_path(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return fail(io_text(ec));
  return c;
}

// Component by component, so /work/app-old is not taken to lie inside /work/app.
bool lies_inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // a trailing separator of the root names no component
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

Result<fs::path> resolve_inside_root(const fs::path& root, const fs::path& target) {
  auto c = canonical_path(target);
  if (!c) return fail("Invalid file path: " + c.error());
  if (!lies_inside(root, *c)) return fail(kEscapes);
  return *c;
}

struct Resolved {
  fs::path root;    // canonical project folder
  fs::path target;  // trimmed project folder joined with the cleaned relative path
};

Result<Resolved> resolve_target(std::string_view workspace_root, std::string_view relative_path) {
  const std::string_view trimmed = text::trim_whitespace(workspace_root);
  if (!is_valid_project_root(trimmed)) return fail(kInvalidRoot);
  auto root = canonical_path(fs::path(std::string(trimmed)));
  if (!root) return fail(std::string(kInvalidRoot) + ": " + root.error());
  if (!is_folder(*root)) return fail(kInvalidRoot);
  TRY(std::string rel, clean_relative_path(relative_path));
  return Resolved{*root, fs::path(std::string(trimmed)) / rel};
}

std::string new_temp_name() {
  // Hidden, so a listing or a dev server's watcher taking a look meanwhile passes it by.
  return "." + new_uuid_v4() + ".tmp";
}

// Replaces dest as a whole: the bytes go to a sibling temporary file that is flushed and renamed
// over dest, so a failure or a crash leaves the old file or the new one, never a truncated one.
// An existing file keeps its permission bits (and owner, where the process may set it).
Result<void> replace_file(const fs::path& dest, std::string_view bytes, const struct stat* existing) {
  const fs::path dir = dest.parent_path();
  const std::string name = dest.filename().native();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(os_error_text(errno));
  struct DirCloser {
    int fd;
    ~DirCloser() { ::close(fd); }
  } dir_closer{dfd};

  const std::string tmp = new_temp_name();
  // A new file gets 0666 less the umask, as a plain create would; an existing one starts
  // owner-only and then takes over the old file's bits.
  const mode_t create_mode = existing ? 0600 : 0666;
  int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
  if (fd < 0) return fail(os_error_text(errno));
  auto abandon = [&](int err) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dfd, tmp.c_str(), 0);
    return fail(os_error_text(err));
  };
  if (existing) {
    if (::fchown(fd, existing->st_uid, existing->st_gid) != 0) {
      // Not permitted for another user's file; the content still belongs in place.
    }
    if (::fchmod(fd, existing->st_mode & 0777) != 0) return abandon(errno);
  }
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return abandon(errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(errno);
  if (::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) return abandon(errno);
  return {};
}

}  // namespace

Result<WriteWorkspaceFilePayload> decode_write_workspace_file_payload(const json& v) {
  WriteWorkspaceFilePayload p;
  if (v.is_array()) {
    if (v.size() != 4)
      return fail("invalid length " + std::to_string(v.size()) +
                  ", expected struct WriteWorkspaceFilePayload with 4 elements");
    auto element = [&](std::size_t i) -> Result<std::string> {
      auto t = decode_text(v[i]);
      if (!t) return fail(t.error() + " at index " + std::to_string(i));
      return t;
    };
    TRY(p.workspace_root, element(0));
    TRY(p.relative_path, element(1));
    TRY(p.content, element(2));
    if (!v[3].is_null()) {
      TRY(p.merge_mode, element(3));
    }
    return p;
  }
  RecordReader r(v, "WriteWorkspaceFilePayload");
  TRY_VOID(r.check_object());
  TRY(p.workspace_root, r.text("workspaceRoot"));
  TRY(p.relative_path, r.text("relativePath"));
  TRY(p.content, r.text("content"));
  TRY(p.merge_mode, r.opt_text("mergeMode"));
  return p;
}

ordered_json encode_write_result(const WriteResult& r) {
  ordered_json o = ordered_json::object();
  o["path"] = r.path;
  o["written"] = r.written;
  o["merged"] = r.merged;
  o["skipped"] = r.skipped;
  return o;
}

std::string clean_user_path(std::string_view raw) {
  const std::string lossy = utf8_lossy(raw);
  std::string_view s = text::trim_whitespace(lossy);
  static constexpr std::string_view quotes[] = {"\"", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9C", "\xE2\x80\x9D"};
  for (bool changed = true; changed;) {
    changed = false;
    for (std::string_view q : quotes) {
      if (s.starts_with(q)) {
        s.remove_prefix(q.size());
        changed = true;
      }
      if (s.ends_with(q)) {
        s.remove_suffix(q.size());
        changed = true;
      }
    }
  }
  if (s.size() >= 4 && (s.back() == '/' || s.back() == '\\')) {
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  }
  return std::string(s);
}

Result<std::string> clean_relative_path(std::string_view raw) {
  std::string_view s = text::trim_whitespace(raw);
  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
  if (s.empty()) return fail(kInvalidRelative);
  std::string out;
  while (!s.empty()) {
    const auto slash = s.find('/');
    const std::string_view part = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(kInvalidRelative);
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty()) return fail(kInvalidRelative);
  return out;
}

bool is_valid_project_root(std::string_view path) {
  const std::string cleaned = clean_user_path(path);
  if (cleaned.empty() || cleaned == ".") return false;
  if (cleaned.front() != '/') return false;
  if (!is_folder(cleaned)) return false;
  // The program's own folder is no project: an agent let loose there would edit the installation.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return true;
  const fs::path program_dir = fs::canonical(exe.parent_path(), ec);
  if (ec) return true;
  const fs::path candidate = fs::canonical(cleaned, ec);
  if (ec) return true;
  return candidate != program_dir;
}

bool path_exists(std::string_view path) {
  const std::string cleaned = clean_user_path(path);
  struct stat st{};
  return !cleaned.empty() && stat_path(cleaned, &st);
}

Result<std::string> read_workspace_file(std::string_view workspace_root, std::string_view relative_path) {
  TRY(Resolved r, resolve_target(workspace_root, relative_path));
  const std::string not_found = "File not found: " + display(r.target);
  struct stat st{};
  if (!stat_path(r.target, &st) || !S_ISREG(st.st_mode)) return fail(not_found);
  TRY(fs::path file, resolve_inside_root(r.root, r.target));
  auto bytes = read_regular_file(file, FollowLinks::No);
  if (!bytes) {
    if (bytes.error().kind == ReadFailureKind::Io) return fail(bytes.error().message);
    return fail(not_found);
  }
  if (!is_valid_utf8(*bytes)) return fail(kNotUtf8);
  return std::move(*bytes);
}

Result<WriteResult> write_workspace_file(const WriteWorkspaceFilePayload& payload) {
  TRY(Resolved r, resolve_target(payload.workspace_root, payload.relative_path));
  const std::string mode = text::unicode_lower(payload.merge_mode.value_or("overwrite"));
  WriteResult result{display(r.target), false, false, false};

  const fs::path parent = r.target.parent_path();
  if (!is_folder(parent)) {
    struct stat st{};
    if (!stat_path(parent, &st)) {
      fs::path ancestor = parent.parent_path();
      while (!ancestor.empty() && !stat_path(ancestor, &st)) {
        if (ancestor == ancestor.parent_path()) break;
        ancestor = ancestor.parent_path();
      }
      auto canonical_ancestor = canonical_path(ancestor);
      if (!canonical_ancestor || !lies_inside(r.root, *canonical_ancestor)) return fail(kEscapes);
    }
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(io_text(ec));
  }
  auto canonical_parent = canonical_path(parent);
  if (!canonical_parent) return fail("Invalid target directory: " + canonical_parent.error());
  if (!lies_inside(r.root, *canonical_parent)) return fail(kEscapes);

  struct stat link_st{};
  const bool exists = ::lstat(r.target.c_str(), &link_st) == 0;
  fs::path dest = *canonical_parent / r.target.filename();
  struct stat existing{};
  if (exists) {
    TRY(dest, resolve_inside_root(r.root, r.target));
    // A folder, FIFO, device or socket is never written: opening a FIFO would hang the main
    // thread and a device would take the content.
    if (!stat_path(dest, &existing) || !S_ISREG(existing.st_mode)) return fail(kRefuseWrite);
  }

  if (exists && mode == "skip_if_exists") {
    result.skipped = true;
    return result;
  }
  if (exists && mode == "merge_html_body") {
    auto current = read_regular_file(dest, FollowLinks::No);
    if (!current) {
      if (current.error().kind == ReadFailureKind::NotRegular) return fail(kRefuseWrite);
      return fail(current.error().message);
    }
    if (!is_valid_utf8(*current)) return fail(kNotUtf8);
    TRY_VOID(replace_file(dest, merge_html_documents(*current, payload.content), &existing));
    result.written = true;
    result.merged = true;
    return result;
  }
  TRY_VOID(replace_file(dest, payload.content, exists ? &existing : nullptr));
  result.written = true;
  return result;
}

Result<bool> delete_workspace_file(std::string_view workspace_root, std::string_view relative_path) {
  TRY(Resolved r, resolve_target(workspace_root, relative_path));
  struct stat st{};
  if (!stat_path(r.target, &st)) return false;
  if (!S_ISREG(st.st_mode)) return fail(kRefuseDelete);
  TRY(fs::path file, resolve_inside_root(r.root, r.target));
  if (::unlink(file.c_str()) != 0) return fail(os_error_text(errno));
  return true;
}

std::string merge_html_documents(std::string_view existing, std::string_view incoming) {
  if (existing.find(orvik_marker) != std::string_view::npos) return std::string(existing);

  std::string lower(incoming);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  std::string_view body = incoming;
  const auto open = lower.find("<body");
  if (open != std::string::npos) {
    const auto gt = lower.find('>', open);
    const auto close = lower.rfind("</body>");
    if (gt != std::string::npos && close != std::string::npos && gt + 1 < close)
      body = text::trim_whitespace(incoming.substr(gt + 1, close - gt - 1));
  }

  std::string block;
  block.reserve(body.size() + 96);
  block += '\n';
  block += orvik_marker;
  block += '\n';
  block += orvik_wrapper_open;
  block += '\n';
  block += body;
  block += "\n</div>\n";

  std::string out(existing);
  auto at = out.rfind("</body>");
  if (at == std::string::npos) at = out.rfind("</html>");
  if (at == std::string::npos) return out + "\n" + block;
  out.insert(at, block);
  return out;
}

}  // namespace qd
