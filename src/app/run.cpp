#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/commands.hpp"
#include "app/manifest.hpp"
#include "core/abandoned_saves.hpp"
#include "core/app_state.hpp"
#include "core/supervised.hpp"
#include "core/dispatcher.hpp"
#include "core/file_modes.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"
#include "core/settings.hpp"
#include "core/task_pool.hpp"
#include "shell/dialogs.hpp"
#include "shell/shell.hpp"

#include "workspace/workspace_store.hpp"
#include "pty/pty.hpp"
#include "net/https_client.hpp"
#include "native_social/device_state.hpp"
#include "native_social/social_state.hpp"

namespace qd::generated {
const shell::AssetTable& asset_table();
std::span<const unsigned char> window_icon();
}  // namespace qd::generated

namespace qd::app {

namespace {

[[noreturn]] void fatal(const std::string& text) {
  report_panic(text);
  std::exit(101);
}

std::string visible_text(const Result<bool>& v) {
  if (!v) return "Err(" + v.error() + ")";
  return std::string("Ok(") + (*v ? "true" : "false") + ")";
}

void setup(shell::Shell& shell, AppState& state) {
  log_line("setup() start");
  load_workspaces(state);
  log_line("workspaces loaded");
  load_settings(*state.settings);
  log_line("settings loaded");
  if (!shell.window_exists("main")) {
    log_line("main window NOT FOUND in setup()");
  } else {
    log_line("main window found, visible=" + visible_text(shell.is_window_visible("main")));
    shell.show_window("main");
    shell.focus_window("main");
    log_line("after show(), visible=" + visible_text(shell.is_window_visible("main")));
  }
  // One small bounded read of the worker's state file; a damaged file is reported, never touched.
  if (auto problem = social::check_worker_recovery()) log_line("Worker recovery: " + *problem);
  log_line("setup() end");
}

void on_second_instance(shell::Shell& shell, const std::vector<std::string>&, const std::string&) {
  shell.show_window("main");
  shell.unminimize_window("main");
  shell.focus_window("main");
}

// Closing main ends every terminal session: while a program other than a pane's shell runs in
// one (an editor with unsaved work, a dev server), the person is asked first, naming them, and
// Cancel keeps everything as it was. Only shells running: the close goes ahead at once.
bool may_close_window(shell::Shell& shell, std::string_view label, AppState& state) {
  if (label != "main") return true;
  static bool asking = false;  // main thread only
  if (asking) return false;
  auto running = pty_running_programs(state);
  if (running.empty()) return true;
  shell::MessageRequest request;
  request.title = "Quit Quelmaris Drelvaunt?";
  request.kind = "warning";
  request.message = running.size() == 1 ? "A program is still running in a terminal" : "Programs are still running in the terminals";
  request.secondary = "Running: " + running_programs_text(running) + ". Quitting ends " +
                      (running.size() == 1 ? "it" : "them") + "; anything not saved in " +
                      (running.size() == 1 ? "it" : "them") + " is lost.";
  request.with_cancel = true;
  request.confirm_label = "_Quit and end programs";
  asking = true;
  shell.ask("main", request, [&shell](bool confirmed) {
    asking = false;
    if (confirmed) shell.request_exit(0);
  });
  return false;
}

void on_main_window_event(shell::Shell& shell, std::string_view label, shell::WindowEvent event) {
  if (label == "main" && event == shell::WindowEvent::CloseRequested) shell.request_exit(0);
}

// At the end of the event loop every terminal session's child is ended.
void on_run_event(shell::Shell&, shell::RunEvent event, AppState& state) {
  if (event != shell::RunEvent::Exit) return;
  kill_all_sessions(state);
}

// The manifest is built on a thread of its own with an 8 MiB stack, as the shell expects of it.
shell::ShellConfig build_manifest_on_big_stack() {
  struct Job {
    shell::ShellConfig config;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        job->config = generate_context(generated::asset_table(), generated::window_icon());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack: " + os_error_text(rc));
  pthread_join(thread, nullptr);
  return std::move(job.config);
}

}  // namespace

int run(int argc, char** argv) {
  // First of all, before any thread or WebKit helper process exists to inherit another mask:
  // what the app writes for itself is the user's alone (core/file_modes.hpp says what keeps the
  // user's own mask), and folders an earlier start left open to others are closed.
  keep_created_files_private();
  make_app_folders_private();
  // Before this process saves anything: what a save killed midway left goes, as nothing else
  // would ever remove it.
  remove_abandoned_app_saves();
  install_panic_hook();
  // Before any thread starts: a password written to an agent that already exited must fail
  // the write, not end the application.
  ignore_broken_pipe_signal();
  log_line("run() start");
  net::global_init();  // libcurl's global set-up, once, before the task pool or any other thread exists

  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;

  // These live until the process ends; tasks and threads may still hold them at exit.
  auto* pool = new TaskPool();
  auto* dispatcher = new Dispatcher(pool);
  auto* state = new AppState();
  state->settings = std::make_shared<SettingsSlot>();
  state->sessions = std::make_shared<SessionRegistry>();
  state->workspaces = std::make_shared<WorkspaceStore>();
  state->social = std::make_shared<social::NativeSocialState>();
  register_all_commands(*dispatcher, pool);

  shell::ShellCallbacks callbacks;
  callbacks.on_second_instance = on_second_instance;
  callbacks.on_window_event = on_main_window_event;
  callbacks.may_close = [state](shell::Shell& s, std::string_view label) { return may_close_window(s, label, *state); };
  callbacks.setup = [state](shell::Shell& s) { setup(s, *state); };
  callbacks.on_run_event = [state](shell::Shell& s, shell::RunEvent e) { on_run_event(s, e, *state); };

  shell::ShellConfig config = build_manifest_on_big_stack();
  auto built = shell::Shell::create(std::move(config), std::move(callbacks), dispatcher, state,
                                    shell::ShellOptions{automation});
  if (!built) fatal("error while building Quelmaris Drelvaunt: " + built.error());
  shell::Shell* app = built->release();
  int code = app->run(argc, argv);
  log_line("run() returned (app exiting)");
  return code;
}

}  // namespace qd::app
