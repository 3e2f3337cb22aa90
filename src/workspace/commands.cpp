#include "workspace/commands.hpp"

#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "workspace/directory_listing.hpp"
#include "workspace/file_access.hpp"
#include "workspace/workspace_store.hpp"

namespace qd {

namespace {

Result<WorkspaceStore*> store_of(const Args& a) {
  WorkspaceStore* store = a.state().workspaces.get();
  if (!store) return fail("The workspace list is not available; restart Drelvaunt");
  return store;
}

constexpr const char* workspaces_lane = "workspaces";

Command sync(std::string name, CommandBody body) {
  return Command{std::move(name), CommandKind::Sync, std::move(body), {}};
}

}  // namespace

void register_workspace_commands(Dispatcher& d) {
  d.add(sync("default_shell", [](const Args&) -> Result<json> { return default_shell(); }));

  d.add(sync("delete_workspace_file", [](const Args& a) -> Result<json> {
    TRY(auto root, a.text("workspaceRoot"));
    TRY(auto rel, a.text("relativePath"));
    TRY(bool deleted, delete_workspace_file(root, rel));
    return deleted;
  }));

  d.add(sync("is_valid_project_root", [](const Args& a) -> Result<json> {
    TRY(auto path, a.text("path"));
    return is_valid_project_root(path);
  }));

  d.add(sync("list_directory", [](const Args& a) -> Result<CommandValue> {
    TRY(auto path, a.text("path"));
    TRY(auto limit, a.opt_uint("limit"));
    TRY(auto entries, list_directory(path, limit));
    ordered_json out = ordered_json::array();
    for (const auto& e : entries) out.push_back(encode_dir_entry(e));
    return out;
  }));

  d.add(sync("package_start_command", [](const Args& a) -> Result<json> {
    TRY(auto root, a.text("rootPath"));
    TRY(auto command, package_start_command(root));
    return command ? json(*command) : json(nullptr);
  }));

  d.add(sync("path_exists", [](const Args& a) -> Result<json> {
    TRY(auto path, a.text("path"));
    return path_exists(path);
  }));

  d.add(sync("read_workspace_file", [](const Args& a) -> Result<json> {
    TRY(auto root, a.text("workspaceRoot"));
    TRY(auto rel, a.text("relativePath"));
    TRY(auto content, read_workspace_file(root, rel));
    return content;
  }));

  // Saves and deletes write the file off the GTK thread; the list shares their lane so that it
  // answers after every change called before it.
  d.add(Command::blocking(
      "workspace_delete",
      [](const Args& a) -> Result<CommandValue> {
        TRY(WorkspaceStore * store, store_of(a));
        TRY(auto id, a.text("id"));
        TRY_VOID(workspace_delete(*store, id));
        return nullptr;
      },
      workspaces_lane));

  d.add(Command::blocking(
      "workspace_list",
      [](const Args& a) -> Result<CommandValue> {
        TRY(WorkspaceStore * store, store_of(a));
        ordered_json out = ordered_json::array();
        for (const auto& w : workspace_list(*store)) out.push_back(encode_workspace(w));
        return out;
      },
      workspaces_lane));

  d.add(Command::blocking(
      "workspace_save",
      [](const Args& a) -> Result<CommandValue> {
        TRY(WorkspaceStore * store, store_of(a));
        TRY(auto workspace, a.record<WorkspaceDefinition>("workspace", decode_workspace));
        TRY(auto stored, workspace_save(*store, std::move(workspace)));
        return encode_workspace(stored);
      },
      workspaces_lane));

  d.add(sync("write_workspace_file", [](const Args& a) -> Result<CommandValue> {
    TRY(auto payload, a.record<WriteWorkspaceFilePayload>("payload", decode_write_workspace_file_payload));
    TRY(auto written, write_workspace_file(payload));
    return encode_write_result(written);
  }));
}

}  // namespace qd
