#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/text_provider_key.hpp"
#include "core/window_guard.hpp"
#include "pty/pty.hpp"

namespace qd {

namespace {

// A new session: no call sent before it can name it. It starts in its folder (which a file write
// may have made) and may take the text provider's key into its environment.
std::vector<Touch> spawn_reach() {
  std::vector<Touch> things{Touch::path_or_every_file("cwd", PathCleaning::Blanks)};
  for (Touch& t : text_provider_key_reach()) things.push_back(std::move(t));
  return things;
}

}  // namespace

void register_pty_commands(Dispatcher& table, ByokKeyLookup byok_key) {
  // A terminal runs any program the caller names and types into it: only the application's own
  // pages in `main` may start, drive or end one, never the social console or another window.
  struct Guarded {
    Dispatcher& table;
    void add(Command command) { table.add(main_window_only(std::move(command))); }
  } d{table};
  // Ending a session only asks for it here; the exit watcher spends the grace period. Killing,
  // resizing and queueing keystrokes touch the session in memory (a signal, an ioctl, a queue)
  // and run on the GTK thread, so that keystrokes, resizes and the end of a session reach the
  // terminal in the order the page sent them.
  // With dryRun it ends nothing and names what ending the session would end besides its shell,
  // so that the page can ask before a switch of projects restarts every pane.
  d.add(Command("pty_kill", [](const Args& a) -> Result<json> {
          AppState& state = a.state();
          TRY(auto id, a.text("id"));
          TRY(auto dry_run, a.opt_boolean("dryRun"));
          if (dry_run.value_or(false)) {
            auto program = pty_foreground_program(state, id);
            return program ? json(*program) : json(nullptr);
          }
          pty_kill(state, id);
          return nullptr;
        }).on(Executor::main_thread()).touching({Touch::named_by("pty", "id")}));
  d.add(Command("pty_resize", [](const Args& a) -> Result<json> {
          AppState& state = a.state();
          TRY(auto id, a.text("id"));
          TRY(auto cols, a.u16("cols"));
          TRY(auto rows, a.u16("rows"));
          TRY_VOID(pty_resize(state, id, cols, rows));
          return nullptr;
        }).on(Executor::main_thread()).touching({Touch::named_by("pty", "id")}));
  // The key look-up of an agent pane may wait seconds on the vault; a lane of its own keeps
  // that from holding up the file commands.
  d.add(Command("pty_spawn", [byok_key](const Args& a) -> Result<CommandValue> {
          AppHost& app = a.app();
          AppState& state = a.state();
          TRY(auto options, a.record<PtySpawnOptions>("options", decode_pty_spawn_options));
          TRY(auto id, pty_spawn(app, state, options, byok_key));
          return json(id);
        }).on(Executor::lane("pty-spawn")).touching(ReachRecord{"options", {}}, spawn_reach()));
  // Queued on the GTK thread and answered by the session's writer once the child has taken every
  // byte, which for a paste into a slow reader may be long after this returns.
  d.add(Command("pty_write", [](const Args& a, Responder answer) {
          auto payload = a.record<PtyWritePayload>("payload", decode_pty_write_payload);
          if (!payload) return answer(fail(payload.error()));
          pty_write(a.state(), std::move(*payload), [answer](Result<void> written) {
            if (!written) return answer(fail(written.error()));
            answer(CommandValue(nullptr));
          });
        }).on(Executor::main_thread()).touching(ReachRecord{"payload", {}}, {Touch::named_by("pty", "id")}));
  d.add(Command("pty_write_agent", [](const Args& a) -> Result<json> {
          AppState& state = a.state();
          TRY(auto payload, a.record<PtyWritePayload>("payload", decode_pty_write_payload));
          TRY_VOID(pty_write_agent(state, payload));
          return nullptr;
        })
            .failing_with("Agent handoff task failed")
            .touching(ReachRecord{"payload", {}}, {Touch::named_by("pty", "id")}));
}

}  // namespace qd
