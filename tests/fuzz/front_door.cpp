#include "front_door.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/json_record.hpp"
#include "core/settings.hpp"
#include "core/task_pool.hpp"
#include "core/window_guard.hpp"
#include "pty/pty.hpp"
#include "shell/acl.hpp"
#include "shell/call_decode.hpp"
#include "shell/path_queries.hpp"
#include "shell/store_plugin.hpp"
#include "support/headless_host.hpp"
#include "workspace/file_access.hpp"
#include "workspace/workspace_model.hpp"
#include "workspace/workspace_store.hpp"

#include "media_byok/commands.hpp"
#include "media_byok/records.hpp"
#include "media_byok/store.hpp"
#include "assistant/commands.hpp"
#include "assistant/conversation.hpp"
#include "assistant/store.hpp"
#include "updater/commands.hpp"
#include "core/window_guard.hpp"
#include "ecosystem_auth/sign_in.hpp"
#include "core/window_guard.hpp"
#include "quelmaris_cli/commands.hpp"
#include "native_social/host_bridge.hpp"
#include "native_social/publication_windows.hpp"
#include "native_social/social_state.hpp"
#include "core/window_guard.hpp"
#include "ecosystem/commands.hpp"
#include "ecosystem/receipts.hpp"


namespace fs = std::filesystem;

namespace qd::fuzz {

namespace {

// The page shim's per-process token; envelopes in the seeds carry it.
constexpr std::string_view kToken = "fuzz-bridge-token";
// How long a call may take to answer; QD_FUZZ_REPLY_SECONDS changes it for a closer look.
std::chrono::seconds g_reply_timeout{10};
constexpr std::string_view kRootMark = "@ROOT@";
constexpr std::string_view kLocalPage = "drelvaunt://localhost/index.html";

std::function<void(std::string_view)> g_failure_hook;
void (*g_answer_hook)() = nullptr;
// The input being run as it was given, root mark and all, so that a saved input replays anywhere.
std::string g_input;

[[noreturn]] void fault(const std::string& what, std::string_view input) {
  std::fprintf(stderr, "\nfuzz fault: %s\n", what.c_str());
  if (g_failure_hook) g_failure_hook(input);
  else std::fprintf(stderr, "input: \"%s\"\n", escaped(input).c_str());
  std::fflush(stderr);
  std::abort();
}

[[noreturn]] void fault(const std::string& what) { fault(what, g_input); }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// ---------------------------------------------------------------------------------------------
// The sandbox. Command bodies take folder paths from the page, so a mutated path can name any
// folder of this machine: with root, the process gets a mount namespace of its own in which
// every mount is read-only and only the sandbox, a size-limited tmpfs, can be written. Without
// that, the two commands that write or delete files at a page-given path only decode.

struct Sandbox {
  fs::path root;
  bool jailed = false;
  std::string jail_note;
};

bool make_read_only_world(const fs::path& root, std::string& note) {
  if (::geteuid() != 0) {
    note = "not root";
    return false;
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    note = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    note = std::string("private mounts: ") + std::strerror(errno);
    return false;
  }
  struct mount_attr attr {};
  attr.attr_set = MOUNT_ATTR_RDONLY;
  if (::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &attr, sizeof attr) != 0) {
    note = std::string("read-only mounts: ") + std::strerror(errno);
    return false;
  }
  // Mounted after the rest went read-only, so this one alone stays writable; the size bounds what
  // a run can write.
  if (::mount("qd-fuzz", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512m,mode=0700") != 0) {
    note = std::string("tmpfs: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A project with the entries that trip file code up, and state files that load cleanly.
void plant_fixture(const fs::path& root) {
  const fs::path project = root / "project";
  write_text(project / "package.json", R"({"name":"site","scripts":{"dev":"vite","start":"node ."}})");
  write_text(project / "index.html", "<html><head></head><body><p>hi</p></body></html>");
  write_text(project / "src" / "a.txt", "one\n");
  write_text(project / "src" / "latin1.txt", "caf\xe9\n");
  write_text(project / ".hidden", "x");
  write_text(project / "deep" / "a" / "b" / "c" / "d.txt", "d");
  write_text(project / std::string("bad-\xff\xfe-name.txt"), "not a UTF-8 name");
  for (int i = 0; i < 600; ++i) write_text(project / "many" / ("f" + std::to_string(i)), "");
  ::mkfifo((project / "pipe").c_str(), 0600);
  std::error_code ec;
  fs::create_symlink("/etc", project / "escape", ec);
  fs::create_symlink("loop", project / "loop", ec);
  fs::create_symlink("src/a.txt", project / "link-in", ec);
  fs::create_directories(root / "home" / "Downloads", ec);
  fs::create_directories(root / "empty", ec);

  const fs::path data = root / "home" / ".local" / "share" / "io.quelmaris.drelvaunt";
  write_text(data / "settings.json",
             R"({"theme":"quelmaris-dark","v4RuntimePath":null,"v4GatewayUrl":null,"v4PythonPath":null,)"
             R"("defaultShell":null,"quelmarisCliPath":null,"showReportPanel":true,"lastWorkspaceId":null,)"
             R"("skyrelUrl":"https://skyrel.quelmaris.example","templateUrl":"https://tarsk.quelmaris.example/api/template-service",)"
             R"("comfortPromptEnabled":true,"orvikAutoRoute":true,"toolsTab":"report"})");
  std::string workspaces =
      R"([{"id":"0b5a3f7e-2f43-4a38-9a3e-6a8a8e1c2d10","name":"Site","rootPath":"@ROOT@/project","preset":"agentDev",)"
      R"("layout":{"direction":"horizontal","panes":[{"id":"p1","role":"mainAgent","title":"Main","cwd":".",)"
      R"("startupCommand":null,"isMain":true,"sizeWeight":1.0}]},)"
      R"("quelmaris":{"debugMode":false,"autoApprove":false,"autoSave":true,"cliPath":null},"updatedAt":"1700000000000"}])";
  replace_all(workspaces, kRootMark, root.string());
  write_text(data / "workspaces.json", workspaces);
}

// A conversation the seeds can name, since a new one gets a random id.
constexpr std::string_view kConversationId = "5f0c1d2e-3b4a-4c5d-8e6f-7a8b9c0d1e2f";

void plant_conversation() {
  assistant::Conversation c;
  c.id = std::string(kConversationId);
  c.title = "Planted";
  c.route = std::string(assistant::route_byok);
  c.owner = std::string(assistant::byok_owner);
  c.updated_at = 1700000000000;
  c.messages.push_back({"0d9b8c7a-6f5e-4d3c-8b2a-1a0f9e8d7c6b", "1e2d3c4b-5a69-4788-9a0b-c1d2e3f4a5b6",
                        std::string(assistant::role_user), "hello", assistant::MessageStatus::Complete, "", {}});
  std::lock_guard lock(assistant::conversation_store_lock());
  if (auto saved = assistant::save_conversation(c); !saved) fault("could not plant a conversation: " + saved.error(), "");
}

// A media connection the seeds can name; it has no key in the vault.
constexpr std::string_view kMediaProfileId = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

void plant_media_profile() {
  std::lock_guard lock(media::media_store_lock());
  if (auto dirs = media::ensure_media_store_dirs(); !dirs) fault("could not make the media store: " + dirs.error(), "");
  media::Profile p{std::string(kMediaProfileId), "Planted", "openrouter", "https://openrouter.example/api/v1"};
  if (auto saved = media::save_profiles({p}); !saved) fault("could not plant a media connection: " + saved.error(), "");
}


// Everything a command may read from the environment points into the sandbox, set before any of
// our code runs. TMPDIR is a sibling of HOME because the runtime area refuses a root inside it.
void point_environment_at(const fs::path& root) {
  const std::string home = (root / "home").string();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
  ::setenv("QUELMARIS_DRELVAUNT_RUNTIME_ROOT", (root / "runtime").c_str(), 1);
  // Nothing here may reach the internet: a client that honours the proxy variables meets a closed
  // loopback port instead.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    ::setenv(name, "http://127.0.0.1:9", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  fs::create_directories(root / "home");
  fs::create_directories(root / "tmp");
  fs::create_directories(root / "runtime");
  fs::current_path(root / "home");
}

Sandbox open_sandbox() {
  Sandbox box;
  if (const char* given = std::getenv("QD_FUZZ_SANDBOX"); given && *given) {
    box.root = given;
  } else {
    std::string tmpl = (fs::temp_directory_path() / "qd-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::exit(2);
    }
    box.root = tmpl;
  }
  box.root = fs::canonical(box.root);
  box.jailed = make_read_only_world(box.root, box.jail_note);
  point_environment_at(box.root);
  plant_fixture(box.root);
  return box;
}

// ---------------------------------------------------------------------------------------------
// The application as the commands see it.

// Windows exist only as labels: opening one records it, so that a second open finds the first,
// and nothing is shown.
class FuzzHost : public test::HeadlessHost {
 public:
  void emit(std::string_view, nlohmann::json, std::optional<std::string>) override { ++events; }
  void emit_with_ack(std::string_view, nlohmann::json, std::optional<std::string>,
                     std::function<void()> delivered) override {
    ++events;
    if (delivered) delivered();
  }
  void request_exit(int) override { ++exits; }
  bool window_exists(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return windows_.contains(label);
  }
  void close_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    windows_.erase(std::string(label));
  }
  bool navigate_window(std::string_view label, std::string_view) override { return window_exists(label); }
  bool try_show_window(std::string_view label) override { return window_exists(label); }
  bool try_focus_window(std::string_view label) override { return window_exists(label); }
  bool try_open_remote_window(RemoteWindowRequest opening) override {
    std::lock_guard lock(mutex_);
    return windows_.insert(std::move(opening.label)).second;
  }
  // The desktop opener is never started; the hand-over counts as done.
  Result<void> open_with_desktop(const std::string&) override {
    ++opened;
    return {};
  }
  std::atomic<std::size_t> events{0};
  std::atomic<std::size_t> exits{0};
  std::atomic<std::size_t> opened{0};

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> windows_{"main", "social-console"};
};

// How the target treats each command it knows. Commands are listed once they have been read:
// a registered command that is not listed here is never called, since its body might start a
// process, open a window or reach the network.
enum class Treatment {
  Run,         // the real body runs
  WritesFiles, // runs only inside the read-only world; outside it only decodes
  DecodeOnly,  // starts processes: its argument records are decoded, its body never runs
};

struct KnownCommand {
  std::string_view name;
  Treatment treatment;
  // The fixed text an async command answers when its body fails instead of returning.
  std::string_view task_failure;
};

constexpr KnownCommand kKnown[] = {
    {"app_version", Treatment::Run, {}},
    {"platform", Treatment::Run, {}},
    {"home_directory", Treatment::Run, {}},
    {"settings_get", Treatment::Run, {}},
    {"settings_save", Treatment::Run, {}},
    {"get_byok_status", Treatment::Run, "BYOK status task failed to complete: the task ended unexpectedly"},
    {"set_byok_config", Treatment::Run, "BYOK save task failed to complete: the task ended unexpectedly"},
    {"export_diagnostics", Treatment::Run, {}},
    {"default_shell", Treatment::Run, {}},
    {"delete_workspace_file", Treatment::WritesFiles, {}},
    {"is_valid_project_root", Treatment::Run, {}},
    {"list_directory", Treatment::Run, {}},
    {"package_start_command", Treatment::Run, {}},
    {"path_exists", Treatment::Run, {}},
    {"read_workspace_file", Treatment::Run, {}},
    {"workspace_delete", Treatment::Run, {}},
    {"workspace_list", Treatment::Run, {}},
    {"workspace_save", Treatment::Run, {}},
    {"write_workspace_file", Treatment::WritesFiles, {}},
    {"pty_kill", Treatment::Run, {}},
    {"pty_resize", Treatment::Run, {}},
    {"pty_spawn", Treatment::DecodeOnly, {}},
    {"pty_write", Treatment::Run, {}},
    {"pty_write_agent", Treatment::DecodeOnly, "Agent handoff task failed"},
    // Validation runs start npm.
    {"run_workspace_stabilize_cmd", Treatment::DecodeOnly, "Validation task failed: the task ended unexpectedly"},
    {"run_workspace_stabilize_sandbox_cmd", Treatment::DecodeOnly, "Validation task failed: the task ended unexpectedly"},
    // Connections live in the sandbox and the vault; the catalogue is fetched through the closed
    // proxy port.
    {"media_profiles", Treatment::Run, media::profiles_task_failed},
    {"media_connect", Treatment::Run, media::connect_task_failed},
    {"media_disconnect", Treatment::Run, media::disconnect_task_failed},
    {"media_models", Treatment::Run, media::models_task_failed},
    // Reads a receipt and a file of the sandbox; the host opens nothing.
    {"media_output", Treatment::Run, {}},
    // The planted connection has no key, so a submission ends before anything is sent; the
    // project folders a page names get media folders, so these two only run in the read-only world.
    {"media_submit", Treatment::WritesFiles, media::submit_task_failed},
    {"media_requests", Treatment::WritesFiles, media::requests_task_failed},
    {"media_refresh", Treatment::Run, media::refresh_task_failed},
    {"media_jobs", Treatment::Run, media::jobs_task_failed},
    // Each runs the agent found on PATH, or npm: decoded only.
    {"detect_quelmaris_cli", Treatment::DecodeOnly, cli::detect_task_failed},
    {"get_bundled_cli_status", Treatment::DecodeOnly, cli::status_task_failed},
    {"install_bundled_cli", Treatment::DecodeOnly, cli::install_task_failed},
    {"run_fenmoor_repo_command", Treatment::DecodeOnly, cli::fenmoor_task_failed},
    {"quelmaris_login", Treatment::DecodeOnly, cli::login_task_failed},
    {"launch_quelmaris_login", Treatment::DecodeOnly, {}},
    {"quelmaris_logout", Treatment::DecodeOnly, cli::logout_task_failed},
    {"run_quelmaris_update", Treatment::DecodeOnly, cli::update_task_failed},
    // Reads the sandbox's session files; the account check ends at the closed proxy port.
    {"quelmaris_auth_status", Treatment::Run, {}},
    {"quelmaris_auth_token", Treatment::Run, {}},
    // Reaches the network, any host without a token: decoded only.
    {"quelmaris_http_proxy", Treatment::DecodeOnly, cli::proxy_task_failed},
    // The account vault holds no session, so Velm is not asked and the wallet ends at its sign-in
    // message; the history lives in the sandbox. Service windows and quitting go to the shell:
    // decoded only.
    {"ecosystem_account", Treatment::Run, ecosystem::account_task_failed_text},
    {"ecosystem_disconnect", Treatment::Run, ecosystem::disconnect_task_failed_text},
    {"ecosystem_activity", Treatment::Run, ecosystem::activity_task_failed_text},
    {"ecosystem_wallet", Treatment::Run, ecosystem::wallet_task_failed_text},
    {"ecosystem_readiness", Treatment::Run, ecosystem::readiness_task_failed_text},
    {"record_local_run", Treatment::WritesFiles, {}},
    {"ecosystem_open", Treatment::DecodeOnly, {}},
    {"ecosystem_quit", Treatment::DecodeOnly, {}},
    // Opens the sign-in window: decoded only.
    {"ecosystem_sign_in", Treatment::DecodeOnly, ecosystem::sign_in_task_failed_text},
    // The release host is reached through the closed proxy port; nothing is stored unless a
    // download was proven. The hand-over starts the desktop opener: decoded only.
    {"check_drelvaunt_update", Treatment::Run, updater::check_task_failed},
    {"download_drelvaunt_update", Treatment::Run, updater::download_task_failed},
    {"install_drelvaunt_update", Treatment::DecodeOnly, updater::install_task_failed},
    // Conversations live in the sandbox, the network ends at the closed proxy port, and the result
    // window goes to the host, which opens nothing.
    {"assistant_create", Treatment::Run, {}},
    {"assistant_disconnect", Treatment::Run, {}},
    {"assistant_list", Treatment::Run, {}},
    {"assistant_login", Treatment::Run, assistant::login_task_failed_message},
    {"assistant_open_asset", Treatment::Run, {}},
    {"assistant_send", Treatment::Run, {}},
    {"assistant_status", Treatment::Run, assistant::status_task_failed_message},
    {"assistant_stop", Treatment::Run, assistant::stop_task_failed_message},
    // The state file and the uploads live in the sandbox, the device relay ends at the closed
    // proxy port, and publication windows go to the host, which opens nothing.
    {"social_host", Treatment::Run, social::host_task_failed_message},
    {"open_social_console", Treatment::Run, social::console_task_failed_message},
};

// Registered only when the harness checks itself (QD_FUZZ_SELFTEST=1): its body throws.
constexpr KnownCommand kSelftestThrow{"fuzz_selftest_throws", Treatment::Run, {}};

// Faults found and reported but not mended yet. Mutants find them again and again, so the inputs
// that would only show them once more are left out, letting a run look for others; each entry
// names its reproducer in pending/. Once the fault is mended, the entry goes and the reproducer
// moves to seeds/. QD_FUZZ_PENDING=1 keeps these inputs in, to see whether a fault is still there.
struct PendingFault {
  std::string_view command;
  std::string_view reproducer;
  bool (*matches)(const json& args);
};

// Empty while no reported fault waits to be mended.
const std::vector<PendingFault> kPending = {};

const PendingFault* pending_fault(std::string_view name, const json& args) {
  if (std::getenv("QD_FUZZ_PENDING")) return nullptr;
  for (const auto& p : kPending)
    if (p.command == name && p.matches(args)) return &p;
  return nullptr;
}

const KnownCommand* known_command(std::string_view name) {
  for (const auto& k : kKnown)
    if (k.name == name) return &k;
  if (name == kSelftestThrow.name) return &kSelftestThrow;
  return nullptr;
}

// Bodies that decode exactly what the real ones decode, in the same order, and stop there.
void add_decoding_stand_ins(Dispatcher& d) {
  // The project and terminal commands check the window before they read anything.
  d.add(main_window_only(Command("pty_spawn", [](const Args& a) -> Result<CommandValue> {
                           TRY(auto options, a.record<PtySpawnOptions>("options", decode_pty_spawn_options));
                           (void)options;
                           return nullptr;
                         }).on(Executor::main_thread())));
  d.add(main_window_only(Command("pty_write_agent", [](const Args& a) -> Result<CommandValue> {
                           TRY(auto payload, a.record<PtyWritePayload>("payload", decode_pty_write_payload));
                           (void)payload;
                           return nullptr;
                         }).failing_with(std::string(known_command("pty_write_agent")->task_failure))));
  d.add(main_window_only(Command("write_workspace_file", [](const Args& a) -> Result<CommandValue> {
                           TRY(auto payload,
                               a.record<WriteWorkspaceFilePayload>("payload", decode_write_workspace_file_payload));
                           (void)payload;
                           return nullptr;
                         }).on(Executor::main_thread())));
  for (const char* name : {"run_workspace_stabilize_cmd", "run_workspace_stabilize_sandbox_cmd"})
    d.add(main_window_only(Command(name, [](const Args& a) -> Result<CommandValue> {
                             TRY(auto root, a.text("rootPath"));
                             return nullptr;
                           }).failing_with(std::string(known_command(name)->task_failure))));
  d.add(main_window_only(Command("delete_workspace_file", [](const Args& a) -> Result<CommandValue> {
                           TRY(auto root, a.text("workspaceRoot"));
                           TRY(auto rel, a.text("relativePath"));
                           return nullptr;
                         }).on(Executor::main_thread())));
  d.add(Command("install_drelvaunt_update", [](const Args& a) -> Result<CommandValue> {
          TRY(auto path, a.text("path"));
          return nullptr;
        }).failing_with(std::string(known_command("install_drelvaunt_update")->task_failure)));
  // The argument is read before the window is checked, as in the real bodies.
  d.add(Command("record_local_run", [](const Args& a) -> Result<CommandValue> {
          TRY(auto run, a.record<ecosystem::LocalRun>("run", ecosystem::decode_local_run));
          TRY_VOID(require_main_window(a.context()));
          TRY_VOID(ecosystem::check_local_run(run));
          return nullptr;
        }).on(Executor::lane("activity")));
  d.add(Command("ecosystem_open", [](const Args& a) -> Result<CommandValue> {
    TRY(auto product, a.text("product"));
    TRY_VOID(require_main_window(a.context()));
    return nullptr;
  }));
  d.add(Command("ecosystem_quit", [](const Args& a) -> Result<CommandValue> {
          TRY_VOID(require_main_window(a.context()));
          return nullptr;
        }).on(Executor::main_thread()));
  d.add(Command("ecosystem_sign_in", [](const Args& a) -> Result<CommandValue> {
          TRY_VOID(require_main_window(a.context()));
          return nullptr;
        }).failing_with(std::string(ecosystem::sign_in_task_failed_text)));
  // The agent commands check the window before they read anything.
  d.add(Command("detect_quelmaris_cli", [](const Args& a) -> Result<CommandValue> {
          TRY_VOID(require_main_window(a.context()));
          TRY(bool refresh, a.boolean("refresh"));
          (void)refresh;
          return nullptr;
        }).failing_with(std::string(known_command("detect_quelmaris_cli")->task_failure)));
  for (const char* name : {"get_bundled_cli_status", "install_bundled_cli"})
    d.add(Command(name, [](const Args& a) -> Result<CommandValue> {
            TRY_VOID(require_main_window(a.context()));
            return nullptr;
          }).failing_with(std::string(known_command(name)->task_failure)));
  d.add(Command("run_fenmoor_repo_command", [](const Args& a) -> Result<CommandValue> {
          TRY_VOID(require_main_window(a.context()));
          TRY(auto cli_path, a.opt_text("cliPath"));
          TRY(auto action, a.text("action"));
          TRY(auto root, a.text("rootPath"));
          TRY(auto name, a.opt_text("repositoryName"));
          TRY(auto visibility, a.opt_text("visibility"));
          return nullptr;
        }).failing_with(std::string(known_command("run_fenmoor_repo_command")->task_failure)));
  d.add(Command("quelmaris_login", [](const Args& a) -> Result<CommandValue> {
          TRY_VOID(require_main_window(a.context()));
          TRY(auto cli_path, a.opt_text("cliPath"));
          TRY(auto email, a.text("email"));
          TRY(auto password, a.text("password"));
          return nullptr;
        }).failing_with(std::string(known_command("quelmaris_login")->task_failure)));
  d.add(Command("launch_quelmaris_login", [](const Args& a) -> Result<CommandValue> {
          TRY_VOID(require_main_window(a.context()));
          TRY(auto cli_path, a.opt_text("cliPath"));
          return nullptr;
        }).on(Executor::lane("io")));
  for (const char* name : {"quelmaris_logout", "run_quelmaris_update"})
    d.add(Command(name, [](const Args& a) -> Result<CommandValue> {
            TRY_VOID(require_main_window(a.context()));
            TRY(auto cli_path, a.opt_text("cliPath"));
            return nullptr;
          }).failing_with(std::string(known_command(name)->task_failure)));
  d.add(Command("quelmaris_http_proxy", [](const Args& a) -> Result<CommandValue> {
          TRY_VOID(require_main_window(a.context()));
          TRY(auto method, a.text("method"));
          TRY(auto url, a.text("url"));
          TRY(auto token, a.opt_text("token"));
          TRY(auto body, a.opt_text("body"));
          return nullptr;
        }).failing_with(std::string(known_command("quelmaris_http_proxy")->task_failure)));
}

struct Stats {
  std::map<std::string, std::pair<std::size_t, std::size_t>> replies;  // name → (resolved, rejected)
  std::map<std::string, std::size_t> inputs;                           // target kind → inputs
  std::size_t not_commands = 0;
  std::size_t unreviewed_calls = 0;
  std::size_t sessions_ended = 0;
  std::size_t plugin_ok = 0, plugin_refused = 0;
  std::map<std::string, std::chrono::steady_clock::duration> slowest;  // name → longest call
  std::map<std::string, std::size_t> pending;                          // reproducer → inputs left out
};

struct World {
  Sandbox sandbox;
  FuzzHost host;
  TaskPool pool;
  Dispatcher real{&pool};
  Dispatcher stand_ins{&pool};
  AppState state;
  fs::path log_file;
  std::uintmax_t log_seen = 0;
  std::vector<std::string> unreviewed;  // registered, not in kKnown
  Stats stats;
  Vocabulary vocabulary;
  bool verbose = false;
  bool selftest = false;
  shell::Acl acl = shell::resolved_permissions();
  // The store plugin's files live in the sandbox, like everything else the target writes.
  std::unique_ptr<shell::StoreService> stores;
};

World* g_world = nullptr;

std::uintmax_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// A body that throws is caught by the dispatcher, which logs a panic; the log is where the target
// learns of it even when the reply text looks ordinary.
bool panic_logged(World& w) {
  const std::uintmax_t size = file_size_or_zero(w.log_file);
  if (size < w.log_seen) w.log_seen = 0;  // rotated
  if (size == w.log_seen) return false;
  std::ifstream in(w.log_file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(w.log_seen));
  std::string added(size - w.log_seen, '\0');
  in.read(added.data(), static_cast<std::streamsize>(added.size()));
  w.log_seen = size;
  return added.find("PANIC: ") != std::string::npos;
}

World& world() {
  if (!g_world) fault("LLVMFuzzerInitialize was not called");
  return *g_world;
}

// ---------------------------------------------------------------------------------------------
// Commands

struct CallFlags {
  std::optional<std::string> window = "main";
  std::string url{kLocalPage};
  bool bytes = false;
};

struct PendingCall {
  std::mutex mutex;
  std::condition_variable cv;
  int answers = 0;
  Reply first;
  std::string command;
  std::string input;
};

void check_reply(const std::string& name, const KnownCommand& known, const Reply& r) {
  if (!r.ok) {
    if (r.message == "Command " + name + " failed unexpectedly") fault("the body of " + name + " threw");
    if (!known.task_failure.empty() && r.message == known.task_failure)
      fault("the task of " + name + " failed: \"" + r.message + "\"");
    // An argument fault names this command and no other.
    if (r.message.starts_with("invalid args `") &&
        r.message.find("` for command `" + name + "`: ") == std::string::npos)
      fault(name + " answered an invalid-args text for another command: " + r.message);
  }
  // The page parses the reply envelope; it has to be JSON, and a rejection a string.
  auto parsed = parse_json_strict(r.json_text);
  if (!parsed) fault(name + " replied with text that is not JSON (" + parsed.error() + "): " + escaped(r.json_text));
  if (!r.ok && !parsed->is_string()) fault(name + " rejected with a value that is not a string: " + r.json_text);
}

void run_command(World& w, const std::string& name, json args, const CallFlags& flags) {
  ++w.stats.inputs["command"];
  const bool registered = w.real.knows(name);
  const KnownCommand* known = registered ? known_command(name) : nullptr;
  if (registered && !known) {
    ++w.stats.unreviewed_calls;
    return;
  }
  if (known) {
    if (const PendingFault* p = pending_fault(name, args)) {
      ++w.stats.pending[std::string(p->reproducer)];
      return;
    }
  }
  const Dispatcher* d = &w.real;
  if (known && (known->treatment == Treatment::DecodeOnly || (known->treatment == Treatment::WritesFiles && !w.sandbox.jailed)))
    d = &w.stand_ins;

  CallContext ctx;
  ctx.app = &w.host;
  ctx.state = &w.state;
  ctx.window_label = flags.window;
  ctx.page_url = flags.url;

  const auto started = std::chrono::steady_clock::now();
  auto call = std::make_shared<PendingCall>();
  call->command = name;
  call->input = g_input;
  const bool handled = d->invoke(name, std::move(args), std::move(ctx), [call](Reply r) {
    if (g_answer_hook) g_answer_hook();
    std::unique_lock lock(call->mutex);
    if (++call->answers == 1) {
      call->first = std::move(r);
      call->cv.notify_all();
      return;
    }
    lock.unlock();
    fault("command " + call->command + " was answered more than once", call->input);
  });

  if (!known) {
    ++w.stats.not_commands;
    if (handled) fault("the name \"" + escaped(name) + "\" is no command but was handled");
    std::lock_guard lock(call->mutex);
    if (call->answers) fault("the name \"" + escaped(name) + "\" is no command but was answered");
    return;
  }
  if (!handled) fault("command " + name + " was not handled");

  Reply reply;
  {
    std::unique_lock lock(call->mutex);
    if (!call->cv.wait_for(lock, g_reply_timeout, [&] { return call->answers > 0; }))
      fault("command " + name + " gave no answer within " + std::to_string(g_reply_timeout.count()) + " s");
    reply = call->first;
  }
  auto& slowest = w.stats.slowest[name];
  slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
  if (w.verbose)
    std::fprintf(stderr, "fuzz: %s %s %s\n", name.c_str(), reply.ok ? "resolved" : "rejected",
                 escaped(reply.json_text.substr(0, 300)).c_str());
  check_reply(name, *known, reply);
  auto& counts = w.stats.replies[name];
  ++(reply.ok ? counts.first : counts.second);
  if (panic_logged(w)) fault("command " + name + " logged a panic");

  // No session may outlive the input that made it.
  bool sessions = false;
  if (w.state.sessions) {
    std::lock_guard lock(w.state.sessions->mutex);
    sessions = !w.state.sessions->sessions.empty();
  }
  if (sessions) {
    kill_all_sessions(w.state);
    ++w.stats.sessions_ended;
  }
}

Result<json> parse_args(std::string_view name, std::string_view body) {
  // Through the real front door, so that the arguments are exactly what a page could deliver.
  std::string text = R"({"t":)" + json(std::string(kToken)).dump() + R"(,"cmd":)" +
                     json(std::string(name)).dump(-1, ' ', false, json::error_handler_t::replace) + R"(,"args":)";
  text += body;
  text += "}";
  auto envelope = shell::parse_call_envelope(text, kToken);
  if (!envelope) return fail("refused");
  return std::move(envelope->args);
}

CallFlags parse_flags(std::string_view rest) {
  CallFlags flags;
  while (!rest.empty()) {
    auto blank = rest.find(' ');
    std::string_view word = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
    if (word == "nowindow") flags.window.reset();
    else if (word == "bytes") flags.bytes = true;
    else if (word.starts_with("window=")) flags.window = std::string(word.substr(7));
    else if (word.starts_with("url=")) flags.url = std::string(word.substr(4));
  }
  return flags;
}

// The name after the header's kind: a bare word, or a JSON string when it holds blanks or bytes
// a bare word cannot ("command \"platform \""). The flags follow.
std::pair<std::string, std::string_view> header_name(std::string_view rest) {
  if (rest.starts_with('"')) {
    for (std::size_t i = 1; i < rest.size(); ++i) {
      if (rest[i] == '\\') {
        ++i;
        continue;
      }
      if (rest[i] != '"') continue;
      auto decoded = json::parse(rest.substr(0, i + 1), nullptr, false);
      if (!decoded.is_string()) break;
      std::string_view after = rest.substr(i + 1);
      if (after.starts_with(' ')) after.remove_prefix(1);
      return {decoded.get<std::string>(), after};
    }
  }
  auto blank = rest.find(' ');
  return {std::string(rest.substr(0, blank)), blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1)};
}

void command_target(World& w, std::string_view rest, std::string_view body) {
  auto [name, flag_text] = header_name(rest);
  CallFlags flags = parse_flags(flag_text);
  auto args = parse_args(name, body);
  if (!args) {
    // The bridge refuses text that is not JSON before any command sees it; a raw-bytes call
    // carries no JSON at all.
    if (!flags.bytes) return;
    args = json(nullptr);
  }
  run_command(w, name, std::move(*args), flags);
}

// ---------------------------------------------------------------------------------------------
// Plugin calls

void check_reply_text(const std::string& what, const std::string& text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) fault(what + " wrote a reply that is not JSON (" + parsed.error() + "): " + escaped(text));
}

void run_plugin(World& w, const std::string& full_name, const json& args, const std::string& window, bool local) {
  ++w.stats.inputs["plugin"];
  const bool permitted = w.acl.permits(full_name, window, local);
  auto call = shell::decode_plugin_call(full_name, args);
  if (!call) {
    ++w.stats.plugin_refused;
    const std::string& m = call.error();
    if (m == "Command " + full_name + " not found") {
      if (full_name.starts_with("plugin:") && full_name.find('|') != std::string::npos)
        fault("a well-formed plugin name was answered as not found: " + m);
      return;
    }
    if (!m.starts_with("invalid args `")) fault("plugin call refused with an unexpected text: " + m);
    const std::string command = full_name.substr(full_name.find('|') + 1);
    if (m.find("` for command `" + command + "`: ") == std::string::npos)
      fault("plugin invalid-args text names another command: " + m);
    return;
  }
  ++w.stats.plugin_ok;
  if ("plugin:" + call->module + "|" + call->command != full_name)
    fault("plugin name decoded to module \"" + escaped(call->module) + "\" and command \"" + escaped(call->command) + "\"");
  // Values the handlers hand back to the page as they came.
  if (auto* emit = std::get_if<shell::EventEmit>(&call->args)) check_reply_text("event payload", shell::reply_text(emit->payload));
  if (auto* store = std::get_if<shell::StoreRequest>(&call->args)) check_reply_text("store value", shell::reply_text(store->value));
  // The handlers that need no display run as the bridge would run them: only once permitted.
  if (!permitted) return;
  std::optional<Reply> reply;
  if (auto* path = std::get_if<shell::PathRequest>(&call->args)) {
    // Found once, as the shell does at start.
    static const shell::PathBases bases = shell::PathBases::find();
    reply = shell::run_path_query(call->command, *path, bases);
  } else if (auto* store = std::get_if<shell::StoreRequest>(&call->args)) reply = w.stores->run(*store);
  if (!reply) return;
  if (w.verbose)
    std::fprintf(stderr, "fuzz: %s %s %s\n", full_name.c_str(), reply->ok ? "resolved" : "rejected",
                 escaped(reply->json_text.substr(0, 300)).c_str());
  check_reply_text(full_name, reply->json_text);
  if (!reply->ok && reply->message.starts_with("Command " + full_name + " failed unexpectedly"))
    fault("the handler of " + full_name + " threw");
  if (panic_logged(w)) fault(full_name + " logged a panic");
}

void plugin_target(World& w, std::string_view rest, std::string_view body) {
  auto [name, flag_text] = header_name(rest);
  CallFlags flags = parse_flags(flag_text);
  auto args = parse_args(name, body);
  if (!args) return;
  run_plugin(w, name, *args, flags.window.value_or(""), flags.url.starts_with("drelvaunt://localhost"));
}

// ---------------------------------------------------------------------------------------------
// Envelopes: the page's message as posted, then on to the command or plugin it names.

void envelope_target(World& w, std::string_view body) {
  ++w.stats.inputs["envelope"];
  auto envelope = shell::parse_call_envelope(body, kToken);
  if (!envelope) return;
  // Accepted only with our token: checked with a reader of its own.
  auto independent = json::parse(body.begin(), body.end(), nullptr, false);
  if (independent.is_discarded() || !independent.is_object() || !independent.contains("t") ||
      independent["t"] != json(std::string(kToken)))
    fault("an envelope without the bridge token was accepted");
  if (envelope->cmd.starts_with("plugin:")) {
    run_plugin(w, envelope->cmd, envelope->args, "main", true);
    return;
  }
  run_command(w, envelope->cmd, std::move(envelope->args), CallFlags{});
}

// ---------------------------------------------------------------------------------------------
// Argument records and state files: what is accepted once must survive being written and read
// back, since the stores write what the commands accepted.

template <class T, class Encode, class Parse>
void check_file_round_trip(const std::string& what, const T& value, Encode encode, Parse parse) {
  auto first_text = encode(value);
  if (!first_text) return;  // refusing to write is the writer's right
  auto first = parse(*first_text);
  if (!first) fault(what + " was accepted but its file does not read back: " + first.error() + "\n" + *first_text);
  auto second_text = encode(*first);
  if (!second_text) fault(what + " read back from its file cannot be written again: " + second_text.error());
  auto second = parse(*second_text);
  if (!second || !(*second == *first)) fault(what + " changes each time it is written and read back");
}

// A media record must read back from the file its writer makes.
template <class T>
void check_media_round_trip(const std::string& what, const json& v, Result<T> (*read)(const json&),
                            ordered_json (*write)(const T&)) {
  auto record = read(v);
  if (!record) return;
  auto encode = [write](const T& r) { return media::pretty_file_text(write(r)); };
  auto parse = [read](const std::string& text) -> Result<T> {
    TRY(json parsed, parse_json_strict(text));
    return read(parsed);
  };
  check_file_round_trip(what, *record, encode, parse);
}

Result<std::string> settings_text(const AppSettings& s) { return encode_settings_file(s); }
Result<std::string> workspaces_text(const std::vector<WorkspaceDefinition>& v) { return serialize_workspace_list(v); }
Result<std::string> conversation_text(const assistant::Conversation& c) {
  return assistant::encode_conversation(c).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

void record_target(World& w, std::string_view name, std::string_view body) {
  ++w.stats.inputs["record"];
  auto v = parse_json_strict(body);
  if (!v) return;
  if (name == "PtySpawnOptions") (void)decode_pty_spawn_options(*v);
  else if (name == "PtyWritePayload") (void)decode_pty_write_payload(*v);
  else if (name == "WriteWorkspaceFilePayload") (void)decode_write_workspace_file_payload(*v);
  else if (name == "PaneDefinition") (void)decode_pane(*v);
  else if (name == "LayoutDefinition") (void)decode_layout(*v);
  else if (name == "QuelmarisSettings") (void)decode_quelmaris_settings(*v);
  else if (name == "WorkspaceDefinition") {
    auto ws = decode_workspace(*v);
    if (ws)
      check_file_round_trip("workspace", std::vector{*ws}, workspaces_text, parse_workspace_list);
  } else if (name == "Conversation") {
    auto c = assistant::decode_conversation(*v);
    if (c) check_file_round_trip("conversation record", *c, conversation_text, assistant::parse_conversation);
  } else if (name == "MediaRequest") {
    check_media_round_trip<media::Request>("media request", *v, media::read_request, media::write_request);
  } else if (name == "MediaProfile") {
    check_media_round_trip<media::Profile>("media connection", *v, media::read_profile, media::write_profile);
  } else if (name == "MediaJob") {
    check_media_round_trip<media::Job>("media job", *v, media::read_job, media::write_job);
  } else if (name == "MediaResultReceipt") {
    check_media_round_trip<media::MediaResultReceipt>("media result receipt", *v, media::read_result_receipt,
                                                      media::write_result_receipt);
  } else if (name == "AppSettings") {
    auto s = decode_settings(*v);
    if (s) check_file_round_trip("settings record", *s, settings_text, parse_settings_file);
  }
}

void file_target(World& w, std::string_view name, std::string_view body) {
  ++w.stats.inputs["file"];
  if (name == "settings.json") {
    auto s = parse_settings_file(body);
    if (s) check_file_round_trip("settings file", *s, settings_text, parse_settings_file);
  } else if (name == "workspaces.json") {
    auto list = parse_workspace_list(body);
    if (list) check_file_round_trip("workspace list", *list, workspaces_text, parse_workspace_list);
  }
  else if (name == "conversation") {
    auto c = assistant::parse_conversation(body);
    if (c) check_file_round_trip("conversation file", *c, conversation_text, assistant::parse_conversation);
  }
}

// Faults made on purpose, so that a run shows each kind of fault ends it the way it should.
void selftest_target(World& w, std::string_view what) {
  if (what == "heap-overflow") {
    std::vector<char> v(8);
    volatile char* p = v.data();
    p[v.size() + (w.stats.inputs.size() & 0)] = 1;
  } else if (what == "throw") {
    throw std::runtime_error("thrown on purpose");
  } else if (what == "hang") {
    std::this_thread::sleep_for(std::chrono::hours(1));
  } else if (what == "body-throws") {
    run_command(w, std::string(kSelftestThrow.name), json::object(), CallFlags{});
  } else if (what == "leak") {
    char* lost = new char[64];
    std::fprintf(stderr, "fuzz: lost 64 bytes at %p on purpose\n", static_cast<void*>(lost));
    lost = nullptr;
  }
}

void build_vocabulary(World& w) {
  auto& v = w.vocabulary;
  for (const auto& k : kKnown) v.headers.push_back("command " + std::string(k.name));
  for (const char* flags : {" window=social-console", " window=ecosystem-sign-in", " nowindow", " bytes",
                            " url=https://account.velm.example/"})
    v.headers.push_back("command settings_get" + std::string(flags));
  for (const char* near : {"command Platform", "command \"platform \"", "command app", "command pty_spawn_",
                           "command \"settings_get\\u0000\"", "command \"\\tplatform\"", "command "})
    v.headers.push_back(near);
  for (const char* r : {"PtySpawnOptions", "PtyWritePayload", "WriteWorkspaceFilePayload", "PaneDefinition",
                        "LayoutDefinition", "QuelmarisSettings", "WorkspaceDefinition", "AppSettings"})
    v.headers.push_back("record " + std::string(r));
  v.headers.push_back("file settings.json");
  v.headers.push_back("file workspaces.json");
  for (const char* r : {"MediaRequest", "MediaProfile", "MediaJob", "MediaResultReceipt"})
    v.headers.push_back("record " + std::string(r));
  v.strings.emplace_back(kMediaProfileId);
  v.headers.push_back("record Conversation");
  v.headers.push_back("file conversation");
  v.strings.emplace_back(kConversationId);
  v.headers.push_back("envelope");
  for (const auto& [name, entries] : w.acl.allowed) v.headers.push_back("plugin " + name);
  for (const char* refused : {"plugin:window|set_title", "plugin:shell|execute", "plugin:store|", "plugin:|", "plugin:",
                              "plugin:event", "plugin:event|listen|x", "plugin:shell|open window=social-console"})
    v.headers.push_back("plugin " + std::string(refused));
  // Names to put where a name goes: the envelope's "cmd", a store's key.
  for (const auto& k : kKnown) v.strings.emplace_back(k.name);
  for (const auto& [name, entries] : w.acl.allowed) v.strings.push_back(name);
  // The mark, not the folder: the folder's name changes from run to run, mutants must not.
  const std::string root(kRootMark);
  for (const char* rel : {"/project", "/project/src", "/project/pipe", "/project/escape", "/project/loop",
                          "/project/many", "/project/index.html", "/empty", "/home", "/nowhere"})
    v.strings.push_back(root + rel);
  for (const char* s : {"src/a.txt", "pipe", "escape/passwd", "loop", "link-in", "../project/src/a.txt", "many/f1",
                        "bad-\xef\xbf\xbd\xef\xbf\xbd-name.txt", "deep/a/b/c/d.txt", "new/dir/file.txt", "index.html",
                        "skip_if_exists", "merge_html_body", "overwrite", "main", "social-console", "/", ".", "..",
                        "/proc/self", "/dev", "/dev/null", "/etc/hostname"})
    v.strings.push_back(s);
}

}  // namespace

const Vocabulary& vocabulary() { return world().vocabulary; }

void set_failure_hook(std::function<void(std::string_view)> hook) { g_failure_hook = std::move(hook); }

void set_answer_hook(void (*hook)()) { g_answer_hook = hook; }

std::string escaped(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string finish() {
  World& w = world();
  if (w.state.sessions) kill_all_sessions(w.state);
  // A send leaves its response running on the pool; it talks to the host until it ends.
  if (!assistant::wait_for_response_tasks(std::chrono::seconds(30))) fault("an assistant response did not end", "");
  std::string out;
  out += "target:";
  for (const auto& [kind, n] : w.stats.inputs) out += " " + kind + " " + std::to_string(n);
  out += "\nreplies (resolved/rejected):";
  for (const auto& [name, counts] : w.stats.replies)
    out += " " + name + " " + std::to_string(counts.first) + "/" + std::to_string(counts.second);
  std::vector<std::pair<std::chrono::steady_clock::duration, std::string>> slow;
  for (const auto& [name, d] : w.stats.slowest) slow.emplace_back(d, name);
  std::sort(slow.rbegin(), slow.rend());
  out += "\nslowest calls:";
  for (std::size_t i = 0; i < slow.size() && i < 5; ++i)
    out += " " + slow[i].second + " " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(slow[i].first).count()) + " ms";
  out += "\nnames that are no command: " + std::to_string(w.stats.not_commands);
  out += "; plugin calls decoded/refused: " + std::to_string(w.stats.plugin_ok) + "/" + std::to_string(w.stats.plugin_refused);
  if (!w.sandbox.jailed)
    out += "\nno read-only world (" + w.sandbox.jail_note + "): write_workspace_file and delete_workspace_file only decoded";
  if (!w.unreviewed.empty()) {
    out += "\nregistered but not fuzzed (add them to the target's table once read):";
    for (const auto& n : w.unreviewed) out += " " + n;
    out += " (" + std::to_string(w.stats.unreviewed_calls) + " calls skipped)";
  }
  for (const auto& [reproducer, n] : w.stats.pending)
    out += "\nleft out as a fault not mended yet (" + reproducer + "): " + std::to_string(n) + " inputs";
  if (w.stats.sessions_ended) out += "\nterminal sessions ended after inputs: " + std::to_string(w.stats.sessions_ended);
  // Everything goes before the process ends, so that what the leak check finds was really lost.
  delete g_world;
  g_world = nullptr;
  return out;
}

}  // namespace qd::fuzz

using namespace qd;
using namespace qd::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (g_world) return 0;
  Sandbox box = open_sandbox();  // before anything reads the environment
  auto* w = new World{};
  w->sandbox = std::move(box);
  w->state.settings = std::make_shared<SettingsSlot>();
  w->state.sessions = std::make_shared<SessionRegistry>();
  w->state.workspaces = std::make_shared<WorkspaceStore>();
  w->state.social = std::make_shared<social::NativeSocialState>();
  load_settings(*w->state.settings);
  load_workspaces(w->state);
  plant_conversation();
  plant_media_profile();
  app::register_all_commands(w->real, &w->pool);
  add_decoding_stand_ins(w->stand_ins);
  w->verbose = std::getenv("QD_FUZZ_VERBOSE") != nullptr;
  if (const char* t = std::getenv("QD_FUZZ_REPLY_SECONDS")) g_reply_timeout = std::chrono::seconds(std::max(1, std::atoi(t)));
  w->selftest = std::getenv("QD_FUZZ_SELFTEST") != nullptr;
  if (w->selftest)
    w->real.add(Command(std::string(kSelftestThrow.name), [](const Args&) -> Result<CommandValue> {
                  throw std::runtime_error("thrown on purpose");
                }).on(Executor::main_thread()));
  // Every registered command the table above does not know is reported instead of silently left
  // out: the names come from the dispatcher the application's own registration filled.
  for (const std::string& name : w->real.names())
    if (!known_command(name)) w->unreviewed.push_back(name);
  w->log_file = w->sandbox.root / "runtime" / "logs" / "drelvaunt.log";
  w->log_seen = file_size_or_zero(w->log_file);
  build_vocabulary(*w);
  const fs::path store_root = w->sandbox.root / "home" / ".local" / "share" / "io.quelmaris.drelvaunt" / "stores";
  w->stores = std::make_unique<shell::StoreService>([store_root]() -> Result<fs::path> { return store_root; });
  g_world = w;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  g_input.assign(reinterpret_cast<const char*>(data), size);
  std::string input = g_input;
  replace_all(input, kRootMark, w.sandbox.root.string());
  std::string_view text(input);
  const auto newline = text.find('\n');
  const std::string_view header = text.substr(0, newline);
  const std::string_view body = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
  const auto blank = header.find(' ');
  const std::string_view kind = header.substr(0, blank);
  const std::string_view rest = blank == std::string_view::npos ? std::string_view{} : header.substr(blank + 1);

  if (kind == "command") command_target(w, rest, body);
  else if (kind == "record") record_target(w, rest, body);
  else if (kind == "file") file_target(w, rest, body);
  else if (kind == "selftest" && w.selftest) selftest_target(w, rest);
  else if (kind == "envelope") envelope_target(w, body);
  else if (kind == "plugin") plugin_target(w, rest, body);
  return 0;
}
