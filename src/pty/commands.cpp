#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "pty/pty.hpp"

namespace qd {

void register_pty_commands(Dispatcher& d, ByokKeyLookup byok_key) {
  d.add({"pty_kill", CommandKind::Sync,
         [](const Args& a) -> Result<json> {
           AppState& state = a.state();
           TRY(auto id, a.text("id"));
           pty_kill(state, id);
           return nullptr;
         },
         {}});
  d.add({"pty_resize", CommandKind::Sync,
         [](const Args& a) -> Result<json> {
           AppState& state = a.state();
           TRY(auto id, a.text("id"));
           TRY(auto cols, a.u16("cols"));
           TRY(auto rows, a.u16("rows"));
           TRY_VOID(pty_resize(state, id, cols, rows));
           return nullptr;
         },
         {}});
  d.add({"pty_spawn", CommandKind::Sync,
         [byok_key](const Args& a) -> Result<json> {
           AppHost& app = a.app();
           AppState& state = a.state();
           TRY(auto options, a.record<PtySpawnOptions>("options", decode_pty_spawn_options));
           TRY(auto id, pty_spawn(app, state, options, byok_key));
           return id;
         },
         {}});
  d.add({"pty_write", CommandKind::Sync,
         [](const Args& a) -> Result<json> {
           AppState& state = a.state();
           TRY(auto payload, a.record<PtyWritePayload>("payload", decode_pty_write_payload));
           TRY_VOID(pty_write(state, payload));
           return nullptr;
         },
         {}});
  d.add({"pty_write_agent", CommandKind::Async,
         [](const Args& a) -> Result<json> {
           AppState& state = a.state();
           TRY(auto payload, a.record<PtyWritePayload>("payload", decode_pty_write_payload));
           TRY_VOID(pty_write_agent(state, payload));
           return nullptr;
         },
         "Agent handoff task failed"});
}

}  // namespace qd
