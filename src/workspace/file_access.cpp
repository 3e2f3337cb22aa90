#include "workspace/file_access.hpp"
#include "core/utf8_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/atomic_write.hpp"
#include "core/beneath.hpp"
#include "core/file_modes.hpp"
#include "core/file_read.hpp"
#include "core/unique_fd.hpp"
#include "core/text_cut.hpp"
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
constexpr const char* kNoOpenat2 =
    "This system's kernel cannot open a file strictly inside a folder (openat2, Linux 5.6 or later); "
    "Drelvaunt does not touch project files without it";
constexpr const char* kMoved = "The file changed while Drelvaunt was working on it; try again";

std::string io_text(const std::error_code& ec) { return os_error_text(ec.value()); }

std::string display(const fs::path& p) { return utf8_lossy(p.native()); }

bool stat_path(const fs::path& p, struct stat* st) { return ::stat(p.c_str(), st) == 0; }

bool is_folder(const fs::path& p) {
  struct stat st{};
  return stat_path(p, &st) && S_ISDIR(st.st_mode);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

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

// The project folder, opened once. Every target is reached beneath this descriptor, never by
// its path again, so a folder inside the project that is swapped for a link between a check and
// a use cannot lead the use elsewhere.
struct Root {
  fs::path path;  // canonical
  UniqueFd fd;    // O_PATH
};

struct Target {
  Root root;
  std::string rel;  // cleaned: names joined with "/", no "." or ".."
  fs::path joined;  // the trimmed project folder joined with rel, for results and messages
};

// One lookup beneath dirfd: the kernel refuses (EXDEV) every step that would leave it, through
// "..", an absolute link or a link that climbs out, at the moment of the lookup itself.
int openat_beneath(int dirfd, const char* path, int flags) { return open_beneath(dirfd, path, flags); }

struct OpenFailure {
  enum Kind { Os, Escapes, Unresolved } kind;
  int err = 0;       // Os and Unresolved: the errno
  std::string text;  // Unresolved: why the path could not be made canonical
};

using Opened = std::expected<UniqueFd, OpenFailure>;

// Opens rel beneath the root. An absolute link is refused by the kernel even where it points back
// inside the project; such a path is made canonical once, and when that lies inside, the
// canonical form is opened beneath the root again. Only descriptors reached beneath the root are
// ever used, so the canonical form serves to find the way, never to vouch for it.
Opened open_in_root(const Root& root, const std::string& rel, int flags) {
  int fd = openat_beneath(root.fd.get(), rel.c_str(), flags);
  if (fd >= 0) return UniqueFd(fd);
  if (-fd != EXDEV) return std::unexpected(OpenFailure{OpenFailure::Os, -fd, {}});
  std::error_code ec;
  const fs::path c = fs::canonical(root.path / rel, ec);
  if (ec) return std::unexpected(OpenFailure{OpenFailure::Unresolved, ec.value(), io_text(ec)});
  if (!lies_inside(root.path, c)) return std::unexpected(OpenFailure{OpenFailure::Escapes, 0, {}});
  const fs::path inner = c.lexically_relative(root.path);
  fd = openat_beneath(root.fd.get(), inner.empty() ? "." : inner.c_str(), flags);
  if (fd >= 0) return UniqueFd(fd);
  // The tree changed again between the two looks: refuse rather than chase it.
  if (-fd == EXDEV) return std::unexpected(OpenFailure{OpenFailure::Escapes, 0, {}});
  return std::unexpected(OpenFailure{OpenFailure::Os, -fd, {}});
}

Result<Target> resolve_target(std::string_view workspace_root, std::string_view relative_path) {
  const std::string_view trimmed = trim_white_space(workspace_root);
  if (!is_valid_project_root(trimmed)) return fail(kInvalidRoot);
  auto canonical = canonical_path(fs::path(std::string(trimmed)));
  if (!canonical) return fail(std::string(kInvalidRoot) + ": " + canonical.error());
  UniqueFd fd(::open(canonical->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOTDIR || errno == ENOENT) return fail(kInvalidRoot);
    return fail(std::string(kInvalidRoot) + ": " + os_error_text(errno));
  }
  TRY(std::string rel, clean_relative_path(relative_path));
  fs::path joined = fs::path(std::string(trimmed)) / rel;
  return Target{Root{std::move(*canonical), std::move(fd)}, std::move(rel), std::move(joined)};
}

// An entry named inside a folder reached beneath the root: what renameat and unlinkat act on.
struct Place {
  UniqueFd dir;
  std::string name;
};

// Where the file behind fd lives now, as a folder beneath the root and a name in it: a link's
// destination is written or removed, not the link. The kernel names the open file; the name is
// then looked up beneath the root again and must still be that very file.
Result<Place> place_of(const Root& root, int fd) {
  char buf[PATH_MAX + 1];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), buf, PATH_MAX);
  if (n < 0) return fail(os_error_text(errno));
  if (n >= PATH_MAX) return fail(os_error_text(ENAMETOOLONG));
  const fs::path where(std::string(buf, static_cast<std::size_t>(n)));
  if (!lies_inside(root.path, where)) return fail(kEscapes);
  const fs::path inner = where.lexically_relative(root.path);
  if (inner.empty() || inner == ".") return fail(kMoved);
  const fs::path parent = inner.parent_path();
  auto dir = open_in_root(root, parent.empty() ? std::string(".") : parent.string(), O_PATH | O_DIRECTORY);
  if (!dir) return fail(dir.error().kind == OpenFailure::Escapes ? kEscapes : kMoved);
  struct stat opened{}, named{};
  const std::string name = inner.filename().string();
  if (::fstat(fd, &opened) != 0 || ::fstatat(dir->get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(opened, named))
    return fail(kMoved);
  return Place{std::move(*dir), name};
}

// The folder that is to hold rel's last name, reached beneath the root, with every missing
// folder on the way made there (0777 less the user's mask). A folder is only ever made inside one that
// was itself reached beneath the root, and mkdirat never follows a link in the new name.
Result<Place> open_parent(const Target& t) {
  std::vector<std::string> names;
  for (std::size_t from = 0;;) {
    const auto slash = t.rel.find('/', from);
    names.push_back(t.rel.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  std::string last = std::move(names.back());
  names.pop_back();

  auto here = open_in_root(t.root, ".", O_PATH | O_DIRECTORY);
  if (!here) return fail(here.error().err == ENOSYS ? kNoOpenat2 : os_error_text(here.error().err));
  UniqueFd dir = std::move(*here);
  std::string prefix;
  for (const std::string& name : names) {
    prefix += prefix.empty() ? name : "/" + name;
    auto next = open_in_root(t.root, prefix, O_PATH | O_DIRECTORY);
    int made_err = 0;
    const bool missing = !next && (next.error().kind == OpenFailure::Unresolved ||
                                   (next.error().kind == OpenFailure::Os && next.error().err == ENOENT));
    if (missing) {
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0) made_err = errno;
      if (made_err == 0 || made_err == EEXIST) next = open_in_root(t.root, prefix, O_PATH | O_DIRECTORY);
      // A project folder is the user's: the mode their own mask gives, not the app's private one.
      // Changed through the folder reached beneath the root, never by name.
      if (made_err == 0 && next) give_user_creation_mode(next->get(), 0777);
    }
    if (!next) {
      const OpenFailure& f = next.error();
      if (f.kind == OpenFailure::Escapes) return fail(kEscapes);
      if (f.err == ENOSYS) return fail(kNoOpenat2);
      if (made_err != 0) return fail(os_error_text(made_err));
      if (f.kind == OpenFailure::Unresolved || f.err == ENOENT || f.err == ENOTDIR) return fail(os_error_text(f.err));
      return fail("Invalid target directory: " + os_error_text(f.err));
    }
    dir = std::move(*next);
  }
  return Place{std::move(dir), std::move(last)};
}

// Opened without waiting (a FIFO's open would wait for a writer) and refused unless it is a
// regular file, then read through the shared reader, never past the limit: a file that grows
// while it is read is refused as soon as it passes it.
Result<std::string> read_project_file(int fd, const std::string& not_regular) {
  auto bytes = read_opened_file(fd, workspace_file_max_bytes);
  if (!bytes) {
    if (bytes.error().kind == ReadFailureKind::NotRegular) return fail(not_regular);
    if (bytes.error().kind == ReadFailureKind::TooLarge) return fail(std::string(workspace_file_too_large));
    return fail(bytes.error().message);
  }
  if (!is_valid_utf8(*bytes)) return fail(kNotUtf8);
  return std::move(*bytes);
}

constexpr int kReadFlags = small_file_open_flags;

// A project file is replaced as a whole through the shared atomic writer, so a failure or a
// crash leaves the old file or the new one, never a truncated one; the temporary name is hidden,
// so a listing or a dev server's watcher taking a look meanwhile passes it by. These options let
// an existing file keep its permission bits (and owner, where the process may set it).
ReplaceOptions project_file_options(const struct stat* existing) {
  ReplaceOptions options;
  // A new file gets 0666 less the user's mask, as the user's own tools would make it (the app's
  // mask is a private one); an existing one starts owner-only and then takes over the old
  // file's bits.
  options.mode = existing ? 0600 : 0666;
  options.prepare = [existing](int fd) -> int {
    if (!existing) return give_user_creation_mode(fd, 0666);
    if (::fchown(fd, existing->st_uid, existing->st_gid) != 0) {
      // Not permitted for another user's file; the content still belongs in place.
    }
    return ::fchmod(fd, existing->st_mode & 0777) != 0 ? errno : 0;
  };
  return options;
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

Result<std::string> clean_relative_path(std::string_view raw) {
  std::string_view s = trim_white_space(raw);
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
  TRY(Target t, resolve_target(workspace_root, relative_path));
  const std::string not_found = "File not found: " + display(t.joined);
  auto fd = open_in_root(t.root, t.rel, kReadFlags);
  if (!fd) {
    const OpenFailure& f = fd.error();
    if (f.kind == OpenFailure::Escapes) {
      // Which refusal to give follows the landed order: a missing or non-file target is "not
      // found" before it is "outside". The outside entry is looked at, never opened.
      struct stat st{};
      if (!stat_path(t.joined, &st) || !S_ISREG(st.st_mode)) return fail(not_found);
      return fail(kEscapes);
    }
    if (f.kind == OpenFailure::Unresolved) return fail(not_found);
    if (f.err == ENOSYS) return fail(kNoOpenat2);
    if (f.err == ENOENT || f.err == ENOTDIR || f.err == ELOOP) return fail(not_found);
    return fail(os_error_text(f.err));
  }
  return read_project_file(fd->get(), not_found);
}

Result<WriteResult> write_workspace_file(const WriteWorkspaceFilePayload& payload) {
  TRY(Target t, resolve_target(payload.workspace_root, payload.relative_path));
  const std::string mode = text::unicode_lower(payload.merge_mode.value_or("overwrite"));
  WriteResult result{display(t.joined), false, false, false};

  TRY(Place parent, open_parent(t));
  Place dest{UniqueFd(), parent.name};
  int dest_dir = parent.dir.get();
  struct stat existing{};
  const bool exists = ::fstatat(parent.dir.get(), parent.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISLNK(existing.st_mode)) {
    // Through a link the file it points to is written, once it is known to lie inside.
    auto target = open_in_root(t.root, t.rel, O_PATH);
    if (!target) {
      const OpenFailure& f = target.error();
      if (f.kind == OpenFailure::Escapes) return fail(kEscapes);
      if (f.kind == OpenFailure::Unresolved) return fail("Invalid file path: " + f.text);
      if (f.err == ENOSYS) return fail(kNoOpenat2);
      return fail("Invalid file path: " + os_error_text(f.err));
    }
    if (::fstat(target->get(), &existing) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(existing.st_mode)) return fail(kRefuseWrite);
    TRY(dest, place_of(t.root, target->get()));
    dest_dir = dest.dir.get();
  } else if (exists && !S_ISREG(existing.st_mode)) {
    // A folder, FIFO, device or socket is never written: opening a FIFO would wait for a reader
    // and a device would take the content.
    return fail(kRefuseWrite);
  }

  if (exists && mode == "skip_if_exists") {
    result.skipped = true;
    return result;
  }
  std::string merged;
  if (exists && mode == "merge_html_body") {
    UniqueFd fd(::openat(dest_dir, dest.name.c_str(), kReadFlags | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(errno == ELOOP ? std::string(kMoved) : os_error_text(errno));
    TRY(std::string current, read_project_file(fd.get(), kRefuseWrite));
    merged = merge_html_documents(current, payload.content);
    result.merged = true;
  }
  // Both names are single names in a folder reached beneath the root; a rename never follows a link.
  const std::string_view content = result.merged ? std::string_view(merged) : std::string_view(payload.content);
  auto written = replace_file_at(dest_dir, dest.name, content, project_file_options(exists ? &existing : nullptr));
  if (!written) return fail(os_error_text(written.error().err));
  result.written = true;
  return result;
}

Result<bool> delete_workspace_file(std::string_view workspace_root, std::string_view relative_path) {
  TRY(Target t, resolve_target(workspace_root, relative_path));
  auto fd = open_in_root(t.root, t.rel, O_PATH);
  if (!fd) {
    const OpenFailure& f = fd.error();
    if (f.kind == OpenFailure::Escapes) {
      // As in reading: nothing there, or no file, is told before "outside"; nothing is removed.
      struct stat st{};
      if (!stat_path(t.joined, &st)) return false;
      if (!S_ISREG(st.st_mode)) return fail(kRefuseDelete);
      return fail(kEscapes);
    }
    if (f.kind == OpenFailure::Unresolved) return false;
    if (f.err == ENOSYS) return fail(kNoOpenat2);
    if (f.err == ENOENT || f.err == ENOTDIR || f.err == ELOOP) return false;
    return fail(os_error_text(f.err));
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(kRefuseDelete);
  // For a link the file it points to is removed; the name removed is the one that was checked.
  TRY(Place place, place_of(t.root, fd->get()));
  if (::unlinkat(place.dir.get(), place.name.c_str(), 0) != 0) return fail(os_error_text(errno));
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
      body = trim_white_space(incoming.substr(gt + 1, close - gt - 1));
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
