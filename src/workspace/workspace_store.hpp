#pragma once
// The user's workspaces: a list held in AppState and mirrored whole in workspaces.json.
// The file is read once at start-up; afterwards the list in memory is the reference.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "workspace/workspace_model.hpp"

namespace qd {

struct AppState;

struct WorkspaceStore {
  std::mutex mutex;
  std::vector<WorkspaceDefinition> items;
  bool loaded = false;
  // A workspaces.json that was there at start-up but could not be read or parsed. It is moved
  // aside before the first write replaces it, so a hand-edited list with one typo is not lost.
  std::optional<std::filesystem::path> unreadable_file;
};

// workspaces.json in the application data folder, else in the working directory.
std::filesystem::path workspaces_file_path();

// Loads the file once; a missing or unreadable file leaves the list as it is. Never fails.
void load_workspaces(WorkspaceStore& store, const std::filesystem::path& file);
void load_workspaces(WorkspaceStore& store);
void load_workspaces(AppState& state);

std::vector<WorkspaceDefinition> workspace_list(WorkspaceStore& store);

// Stores the record (blank id → new UUID, updatedAt → now), replacing the entry with the same
// id in place or appending, and writes the whole list. On a write failure the change stays in
// memory and the failure text is returned.
Result<WorkspaceDefinition> workspace_save(WorkspaceStore& store, WorkspaceDefinition workspace,
                                           const std::filesystem::path& file);
Result<WorkspaceDefinition> workspace_save(WorkspaceStore& store, WorkspaceDefinition workspace);

// Removes every entry with this id and writes the list; "Workspace not found: {id}" when none.
Result<void> workspace_delete(WorkspaceStore& store, const std::string& id, const std::filesystem::path& file);
Result<void> workspace_delete(WorkspaceStore& store, const std::string& id);

// The pane-folder rule: panes without a folder of their own start in the trimmed root.
WorkspaceDefinition normalize_workspace(WorkspaceDefinition workspace);

}  // namespace qd
