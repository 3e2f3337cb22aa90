#include "workspace/commands.hpp"

#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/window_guard.hpp"
#include "workspace/directory_listing.hpp"
#include "workspace/file_access.hpp"
#include "workspace/validation.hpp"
#include "workspace/workspace_store.hpp"

namespace qd {

namespace {

Result<WorkspaceStore*> store_of(const Args& a) {
  WorkspaceStore* store = a.state().workspaces.get();
  if (!store) return fail("The workspace list is not available; restart Drelvaunt");
  return store;
}

constexpr const char* workspaces_lane = "workspaces";
// The file commands wait on the disk, so none runs on the GTK thread. They share one lane, so each
// sees every change called before it: writes and deletes land in call order, and reads and the
// small probes of the deck and the file tree start once the changes called before them are done.
// Reads run side by side and hold up no later change, so a 64 MiB read holds up neither a write
// nor a probe.
constexpr const char* files_lane = "workspace-files";

template <class F>
Command file_change(std::string name, F body) {
  return Command(std::move(name), std::move(body)).on(Executor::lane(files_lane, LaneAccess::Exclusive));
}

template <class F>
Command file_read(std::string name, F body) {
  return Command(std::move(name), std::move(body)).on(Executor::lane(files_lane, LaneAccess::Shared));
}

// For answers from the process's own memory (its environment): on the GTK thread, in call order.
template <class F>
Command from_memory(std::string name, F body) {
  return Command(std::move(name), std::move(body)).on(Executor::main_thread());
}

// Validations run npm for minutes, so each is a task of its own: several run side by side, each
// in a run folder of its own, and none holds up a lane.
Command validation_command(std::string name, ValidationMode mode) {
  return Command(std::move(name),
                 [mode](const Args& a) -> Result<CommandValue> {
                   TRY(auto root, a.text("rootPath"));
                   try {
                     TRY(StabilizeResult result, run_workspace_stabilize(root, mode));
                     return encode_stabilize_result(result);
                   } catch (const std::exception& e) {
                     return fail(std::string("Validation task failed: ") + e.what());
                   }
                 })
      .failing_with("Validation task failed: the task ended unexpectedly");
}

}  // namespace

void register_workspace_commands(Dispatcher& table) {
  // Every one of these reads or changes the user's files, runs their project's scripts or keeps
  // their project list: only the application's own pages in `main` may call them. The social
  // console shows content relayed from remote services, and no other window is the app's own.
  struct Guarded {
    Dispatcher& table;
    void add(Command command) { table.add(main_window_only(std::move(command))); }
  } d{table};

  d.add(from_memory("default_shell", [](const Args&) -> Result<json> { return default_shell(); }).touching({}));

  d.add(file_change(
      "delete_workspace_file",
      [](const Args& a) -> Result<CommandValue> {
        TRY(auto root, a.text("workspaceRoot"));
        TRY(auto rel, a.text("relativePath"));
        TRY(bool deleted, delete_workspace_file(root, rel));
        return json(deleted);
      }).touching({Touch::path_in("workspaceRoot", "relativePath")}));

  d.add(file_read(
      "is_valid_project_root",
      [](const Args& a) -> Result<CommandValue> {
        TRY(auto path, a.text("path"));
        return json(is_valid_project_root(path));
      }).touching({Touch::path("path", PathCleaning::UserPath)}));

  d.add(file_read(
      "list_directory",
      [](const Args& a) -> Result<CommandValue> {
        TRY(auto path, a.text("path"));
        TRY(auto limit, a.opt_uint("limit"));
        TRY(auto entries, list_directory(path, limit));
        ordered_json out = ordered_json::array();
        for (const auto& e : entries) out.push_back(encode_dir_entry(e));
        return out;
      }).touching({Touch::path("path", PathCleaning::UserPath)}));

  d.add(file_read(
      "package_start_command",
      [](const Args& a) -> Result<CommandValue> {
        TRY(auto root, a.text("rootPath"));
        TRY(auto command, package_start_command(root));
        return command ? json(*command) : json(nullptr);
      }).touching({Touch::path("rootPath", PathCleaning::Folder)}));

  d.add(file_read(
      "path_exists",
      [](const Args& a) -> Result<CommandValue> {
        TRY(auto path, a.text("path"));
        return json(path_exists(path));
      }).touching({Touch::path("path", PathCleaning::UserPath)}));

  d.add(file_read(
      "read_workspace_file",
      [](const Args& a) -> Result<CommandValue> {
        TRY(auto root, a.text("workspaceRoot"));
        TRY(auto rel, a.text("relativePath"));
        TRY(std::string content, read_workspace_file(root, rel));
        // Moved into the JSON value, not copied, and gone as soon as its JSON text is written.
        return CommandValue(json(std::move(content)));
      }).touching({Touch::path_in("workspaceRoot", "relativePath")}));

  // A validation reads the project's files, and one in place may change them.
  d.add(validation_command("run_workspace_stabilize_cmd", ValidationMode::Direct)
            .touching({Touch::path("rootPath", PathCleaning::Folder)}));
  d.add(validation_command("run_workspace_stabilize_sandbox_cmd", ValidationMode::Sandbox)
            .touching({Touch::path("rootPath", PathCleaning::Folder)}));

  // Saves and deletes write the file off the GTK thread; the list shares their lane so that it
  // answers after every change called before it.
  d.add(Command("workspace_delete", [](const Args& a) -> Result<CommandValue> {
          TRY(WorkspaceStore * store, store_of(a));
          TRY(auto id, a.text("id"));
          TRY_VOID(workspace_delete(*store, id));
          return nullptr;
        }).on(Executor::lane(workspaces_lane)).touching({Touch::store("workspaces")}));

  d.add(Command("workspace_list", [](const Args& a) -> Result<CommandValue> {
          TRY(WorkspaceStore * store, store_of(a));
          ordered_json out = ordered_json::array();
          for (const auto& w : workspace_list(*store)) out.push_back(encode_workspace(w));
          return out;
        }).on(Executor::lane(workspaces_lane)).touching({Touch::store("workspaces")}));

  d.add(Command("workspace_save", [](const Args& a) -> Result<CommandValue> {
          TRY(WorkspaceStore * store, store_of(a));
          TRY(auto workspace, a.record<WorkspaceDefinition>("workspace", decode_workspace));
          TRY(auto stored, workspace_save(*store, std::move(workspace)));
          return encode_workspace(stored);
        }).on(Executor::lane(workspaces_lane)).touching({Touch::store("workspaces")}));

  d.add(file_change(
      "write_workspace_file",
      [](const Args& a) -> Result<CommandValue> {
        TRY(auto payload, a.record<WriteWorkspaceFilePayload>("payload", decode_write_workspace_file_payload));
        TRY(auto written, write_workspace_file(payload));
        return encode_write_result(written);
      }).touching(ReachRecord{"payload", {"workspaceRoot", "relativePath", "content", "mergeMode"}},
                  {Touch::path_in("workspaceRoot", "relativePath")}));
}

}  // namespace qd
