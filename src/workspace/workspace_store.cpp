#include "workspace/workspace_store.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/app_state.hpp"
#include "core/atomic_write.hpp"
#include "core/file_read.hpp"
#include "core/paths.hpp"
#include "core/uuid.hpp"
#include "core/text_cut.hpp"

namespace qd {

namespace {

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string now_ms_text() {
  const auto ms = now_ms();
  return ms < 0 ? "0" : std::to_string(ms);
}

// Moves an unreadable list aside under a fresh sibling name; never replaces another file.
Result<void> set_aside(const std::filesystem::path& file) {
  const std::string base = file.filename().string() + ".unreadable-" + now_ms_text();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto aside = file.parent_path() / (attempt == 0 ? base : base + "-" + std::to_string(attempt));
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == ENOENT || errno == ENOTDIR) return {};  // gone meanwhile: nothing left to keep
    if (errno != EEXIST) return fail(os_error_text(errno));
  }
  return fail(os_error_text(EEXIST));
}

// Replaces the file whole through the shared atomic writer, so a crash or a full disk mid-write
// never leaves half a list where the old one was. The page shows the file system's own text:
// "No space left on device (os error 28)" says what to do, a generic sentence would not.
Result<void> replace_list_file(const std::filesystem::path& file, std::string_view text) {
  auto written = replace_file(file, text);
  if (!written) return fail(os_error_text(written.error().err));
  return {};
}

// Writes the whole list as it stands; the caller holds the store's lock.
Result<void> persist_locked(WorkspaceStore& store, const std::filesystem::path& file) {
  TRY(std::string text, serialize_workspace_list(store.items));
  if (store.unreadable_file) {
    TRY_VOID(set_aside(*store.unreadable_file));
    store.unreadable_file.reset();
  }
  return replace_list_file(file, text);
}

WorkspaceDefinition upsert_locked(WorkspaceStore& store, WorkspaceDefinition w) {
  w = normalize_workspace(std::move(w));
  if (trim_white_space(w.id).empty()) w.id = new_uuid_v4();
  w.updated_at = now_ms_text();
  for (auto& item : store.items) {
    if (item.id == w.id) {
      item = w;
      return w;
    }
  }
  store.items.push_back(w);
  return w;
}

}  // namespace

std::filesystem::path workspaces_file_path() {
  if (auto dir = app_data_dir()) return *dir / "workspaces.json";
  return "workspaces.json";
}

WorkspaceDefinition normalize_workspace(WorkspaceDefinition w) {
  const std::string_view root = trim_white_space(w.root_path);
  if (root.empty() || root == ".") return w;
  for (auto& pane : w.layout.panes) {
    const std::string_view cwd = trim_white_space(pane.cwd);
    if (cwd.empty() || cwd == ".") pane.cwd = std::string(root);
  }
  return w;
}

// A workspace takes a few KiB (its panes and agent options): thousands of them stay far below
// this, which bounds what a file planted or swapped under the name makes the start read.
constexpr std::uint64_t max_workspace_list_bytes = 16 * 1024 * 1024;

void load_workspaces(WorkspaceStore& store, const std::filesystem::path& file) {
  std::lock_guard lock(store.mutex);
  if (store.loaded) return;
  store.loaded = true;
  auto bytes = read_regular_file(file, FollowLinks::Yes, max_workspace_list_bytes);
  if (!bytes) {
    if (bytes.error().kind != ReadFailureKind::Missing) store.unreadable_file = file;
    return;
  }
  auto list = parse_workspace_list(*bytes);
  if (!list) {
    store.unreadable_file = file;
    return;
  }
  if (list->empty()) return;
  for (auto& w : *list) w = normalize_workspace(std::move(w));
  store.items = std::move(*list);
}

void load_workspaces(WorkspaceStore& store) { load_workspaces(store, workspaces_file_path()); }

void load_workspaces(AppState& state) {
  if (state.workspaces) load_workspaces(*state.workspaces);
}

std::vector<WorkspaceDefinition> workspace_list(WorkspaceStore& store) {
  std::lock_guard lock(store.mutex);
  return store.items;
}

// Change and write happen under one hold of the lock: the file always receives the list as it
// stood right after this change, and a save and a delete on two threads cannot interleave.
Result<WorkspaceDefinition> workspace_save(WorkspaceStore& store, WorkspaceDefinition workspace,
                                           const std::filesystem::path& file) {
  std::lock_guard lock(store.mutex);
  WorkspaceDefinition stored = upsert_locked(store, std::move(workspace));
  TRY_VOID(persist_locked(store, file));
  return stored;
}

Result<WorkspaceDefinition> workspace_save(WorkspaceStore& store, WorkspaceDefinition workspace) {
  return workspace_save(store, std::move(workspace), workspaces_file_path());
}

Result<void> workspace_delete(WorkspaceStore& store, const std::string& id, const std::filesystem::path& file) {
  std::lock_guard lock(store.mutex);
  const auto removed = std::erase_if(store.items, [&](const WorkspaceDefinition& w) { return w.id == id; });
  if (removed == 0) return fail("Workspace not found: " + id);
  return persist_locked(store, file);
}

Result<void> workspace_delete(WorkspaceStore& store, const std::string& id) {
  return workspace_delete(store, id, workspaces_file_path());
}

}  // namespace qd
