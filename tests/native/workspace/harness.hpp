#pragma once
// Drives the real workspace commands through a real Dispatcher, with an AppState whose
// workspace part the test owns and a host that records what the commands ask of it.
#include <memory>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "support/dispatch.hpp"
#include "support/recorder_host.hpp"
#include "workspace/commands.hpp"
#include "workspace/workspace_store.hpp"

namespace qd::test {

struct Harness {
  Harness() : dispatcher(nullptr) {
    state.workspaces = std::make_shared<WorkspaceStore>();
    register_workspace_commands(dispatcher);
  }

  // Answers synchronously: every workspace command is sync.
  Reply call(std::string_view name, json args) {
    CallContext ctx;
    ctx.app = &host;
    ctx.state = &state;
    ctx.window_label = "main";
    ctx.page_url = test::main_page_url;
    Reply out = Reply::failure("<not handled>");
    bool answered = false;
    handled = dispatcher.invoke(name, std::move(args), ctx, [&](Reply r) {
      out = std::move(r);
      answered = true;
    });
    if (handled && !answered) out = Reply::failure("<not answered synchronously>");
    return out;
  }
  json value(const Reply& r) const { return json::parse(r.json_text); }

  RecorderHost host;
  AppState state;
  Dispatcher dispatcher;
  bool handled = false;
};

}  // namespace qd::test

namespace qd::test {

inline json workspace_json(std::string id, std::string name, std::string root = "/srv/site") {
  json pane = {{"id", "p-" + name}, {"role", "shell"}, {"title", "Shell"}, {"cwd", ""},
               {"isMain", false},   {"sizeWeight", 0.5}};
  return json{{"id", std::move(id)},
              {"name", std::move(name)},
              {"rootPath", std::move(root)},
              {"layout", {{"direction", "horizontal"}, {"panes", json::array({pane})}}},
              {"quelmaris", {{"debugMode", false}, {"autoApprove", false}, {"autoSave", true}}},
              {"updatedAt", "0"}};
}

}  // namespace qd::test
