#pragma once
// The workspace module's commands: the workspace list, single-file access inside a project,
// directory listing, the dev-server command, the default shell and validation runs.
namespace qd {

class Dispatcher;

void register_workspace_commands(Dispatcher& dispatcher);

}  // namespace qd
