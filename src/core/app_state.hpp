#pragma once
// The state the shell hands to every command that asks for it. Each part is owned by the module
// that defines it and carries its own lock; no operation holds two of them at once.
#include <memory>

namespace qd {

struct SessionRegistry;  // terminal sessions (pty module)
struct WorkspaceStore;   // workspace list (workspace module)
struct SettingsSlot;     // current settings (core settings)
namespace social {
struct NativeSocialState;  // campaign worker (native_social module)
}

struct AppState {
  std::shared_ptr<SessionRegistry> sessions;
  std::shared_ptr<WorkspaceStore> workspaces;
  std::shared_ptr<SettingsSlot> settings;
  std::shared_ptr<social::NativeSocialState> social;
};

}  // namespace qd
