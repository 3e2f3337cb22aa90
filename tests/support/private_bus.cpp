/*
 * Runs a dbus-daemon in a folder of the test's choosing and puts services on it, starting programs
 * through spawn() and ending its own children through end_child(). PrivateBus::start() writes the
 * configuration, launches the daemon and reads the bus address from a pipe; wait_for_name(),
 * SilentNameOwner and Keyring then connect by such an address. Programs the bus launches append
 * their process ids to stuck.pids in that folder, and end() works through the list once the daemon
 * has gone.
 */
#include "support/private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qd::test {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The current environment with some variables replaced (an empty value removes one).
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : changes) replaced = replaced || k == name;
    if (!replaced) out.push_back(entry);
  }
  // Inherited entries with a changed name were left out above, so nothing is defined twice:
  // {"DISPLAY", ""} drops DISPLAY and adds nothing in its place.
  for (const auto& [k, v] : changes)
    if (!v.empty()) out.push_back(k + "=" + v);
  return out;
}

// Starts argv with the given environment; stdin from in_fd (or /dev/null), stdout to out_fd (or
// out_file), stderr to out_file.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in_fd, int out_fd,
            const fs::path& out_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves the copy without close-on-exec, so a pipe made with O_CLOEXEC reaches the child
  // only as descriptor 0 or 1.
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The child carries out these actions in the order they were added: descriptor 2 has to be open
  // on the log before the last branch copies it to 1.
  posix_spawn_file_actions_addopen(&actions, 2, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else posix_spawn_file_actions_adddup2(&actions, 2, 1);
  std::vector<char*> args, envp;
  // The pointers borrow from argv and env, which outlive the call, and both arrays must end in a
  // null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Sends sig to a child of ours and reaps it, escalating to SIGKILL after timeout_ms.
void end_child(pid_t pid, int sig, int timeout_ms) {
  // kill() takes 0 or -1 as a whole group of processes, so the pid of a child that never started
  // must not get that far.
  if (pid <= 0) return;
  ::kill(pid, sig);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  // waitpid gives 0 only while the child is still running. Its pid ends the loop once it is
  // reaped, and so does -1 when there is no such child.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Running, and not a zombie waiting for a parent that is not us.
bool running(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain ')', so the last one is the real
  // end. In "42 (sleep) S 1" it is at index 9 and the state letter at 11. A process that is gone
  // has no stat file, which reads as empty text and counts as not running.
  const auto close = stat.rfind(')');
  if (stat.empty() || close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// The stuck program of add_stuck_service or the prompter of add_prompter, told apart from an
// unrelated process that took its id.
bool is_stuck_program(pid_t pid) {
  // The kernel ends each argument with a NUL, so "sleep 1000" reads as 5 + 1 + 4 + 1 = 11 bytes.
  // The explicit length keeps the string from stopping at the first NUL, and splitting the literal
  // keeps "\0" from taking the digits after it into an octal escape.
  const std::string cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline == std::string("sleep\0" "1000\0", 11) || cmdline.find("gcr-prompter") != std::string::npos;
}

// Where distributions put the keyring's prompter; it is not on PATH.
std::string prompter_program() {
  for (const char* p : {"/usr/libexec/gcr-prompter", "/usr/lib/gcr/gcr-prompter", "/usr/lib/gcr-prompter"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

struct ConnectionDeleter {
  // Closing explicitly ends the connection even if something else still holds a reference, and the
  // bus then releases the names it owned. unique_ptr does not call this for null, which is what
  // connect() yields on failure.
  void operator()(GDBusConnection* c) const {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ConnectionDeleter>;

ConnectionPtr connect(const std::string& address) {
  GError* error = nullptr;
  // This opens a separate connection rather than the process-wide shared one, so closing it
  // disturbs nobody else. The message bus flag makes GDBus say Hello, which a bus demands before
  // it accepts other calls.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error) g_error_free(error);
  return ConnectionPtr(c);
}

}  // namespace

std::unique_ptr<PrivateBus> PrivateBus::start(const fs::path& dir) {
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  bus->dir_ = dir;
  fs::create_directories(dir / "services");
  const fs::path config = dir / "bus.conf";
  // The temporary stream is flushed and closed at the end of this statement, so the daemon finds a
  // complete file when it starts below.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:dir=" << dir.string() << "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <servicedir>" << (dir / "services").string() << "</servicedir>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return nullptr;
  }
  bus->daemon_ = spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
                       environment_with({}), -1, fds[1], dir / "daemon.log");
  ::close(fds[1]);
  std::string line;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // The address may arrive in pieces, so reading goes on until a newline. Polling in 100 ms slices
  // lets the deadline be checked in between, and because our copy of the write end is closed, a
  // daemon that exits early shows up as end of file instead of using up the ten seconds.
  while (bus->daemon_ > 0 && line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (line.find('\n') == std::string::npos) {
    ADD_FAILURE() << "dbus-daemon did not start: " << read_text(dir / "daemon.log");
    // Dropping bus here runs its destructor, which ends the daemon if it did start.
    return nullptr;
  }
  bus->address_ = line.substr(0, line.find('\n'));
  return bus;
}

PrivateBus::~PrivateBus() { end(); }

// The shell writes its own id and then execs sleep, which keeps that id, so the number recorded is
// that of the sleeping program. Appending lets several services and repeated starts share one
// list.
void PrivateBus::add_stuck_service(std::string_view name) {
  std::ofstream(dir_ / "services" / (std::string(name) + ".service"))
      << "[D-BUS Service]\nName=" << name << "\nExec=/bin/sh -c 'echo $$ >> " << (dir_ / "stuck.pids").string()
      << "; exec sleep 1000'\n";
}

// exec turns the shell into env, and env turns into the prompter, all under the one recorded id;
// is_stuck_program() later recognises it by its command line.
bool PrivateBus::add_prompter(const std::string& display) {
  const std::string program = prompter_program();
  if (program.empty()) return false;
  // The daemon asks for the prompter by this name and the bus starts it; the pid goes into the
  // same list as the stuck services', so that end() finds it.
  std::ofstream(dir_ / "services" / "org.gnome.keyring.SystemPrompter.service")
      << "[D-BUS Service]\nName=org.gnome.keyring.SystemPrompter\nExec=/bin/sh -c 'echo $$ >> "
      << (dir_ / "stuck.pids").string() << "; exec env DISPLAY=" << display << " " << program << "'\n";
  return true;
}

std::vector<pid_t> PrivateBus::stuck_pids() const {
  std::vector<pid_t> out;
  // Until a service has been started the file does not exist, and the result is simply empty.
  std::ifstream in(dir_ / "stuck.pids");
  for (pid_t pid; in >> pid;) out.push_back(pid);
  return out;
}

std::vector<pid_t> PrivateBus::end() {
  // The daemon goes first, so it cannot launch another program while the list is being worked
  // through. A second call skips this step but goes over the list again.
  if (!ended_) {
    ended_ = true;
    end_child(daemon_, SIGTERM, 5000);
  }
  // The bus starts a service through a helper process, so its programs are not our children and
  // stay behind when the daemon goes.
  std::vector<pid_t> left;
  for (pid_t pid : stuck_pids()) {
    if (running(pid) && is_stuck_program(pid)) ::kill(pid, SIGKILL);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // SIGKILL takes effect a little later, so each program gets up to five seconds to disappear; a
    // zombie already counts as gone.
    while (running(pid) && Clock::now() < deadline) {
      ::waitpid(pid, nullptr, WNOHANG);  // reaps it when this process is its subreaper
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (running(pid)) left.push_back(pid);
  }
  return left;
}

bool wait_for_name(const std::string& address, std::string_view name, bool owned, int timeout_ms) {
  auto c = connect(address);
  if (!c) return false;
  const std::string n(name);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // A call that fails or gets no reply within 1000 ms leaves has at FALSE and so reads as "no
    // owner".
    GVariant* reply = g_dbus_connection_call_sync(c.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", n.c_str()),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    gboolean has = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
    }
    if (static_cast<bool>(has) == owned) return true;
    // The deadline is checked after the question, so even a timeout of 0 asks once.
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Defined here so that the header needs no GLib types.
struct SilentNameOwner::Connection {
  ConnectionPtr c;
};

SilentNameOwner::SilentNameOwner(const std::string& address, std::string_view name)
    : connection_(std::make_unique<Connection>()) {
  connection_->c = connect(address);
  if (!connection_->c) return;
  // Every call that arrives is dropped before GDBus could answer it "unknown method".
  g_dbus_connection_add_filter(
      connection_->c.get(),
      [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
        // A filter owns the message it is given: returning null drops it, and then it has to be
        // released here. Replies must pass through, or the RequestName call below would never see
        // its answer. The filter is in place before the name is requested, so no call can arrive
        // ahead of it.
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
          g_object_unref(message);
          return nullptr;
        }
        return message;
      },
      nullptr, nullptr);
  const std::string n(name);
  // With do_not_queue the bus refuses a name that is already taken instead of putting us in line
  // for it, and owns_ stays false.
  constexpr guint32 do_not_queue = 4, primary_owner = 1;
  GVariant* reply = g_dbus_connection_call_sync(connection_->c.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", n.c_str(), do_not_queue), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  owns_ = result == primary_owner;
}

// Has to be defined where Connection is complete. Destroying it closes the connection, which frees
// the name.
SilentNameOwner::~SilentNameOwner() = default;

Keyring::Keyring(const std::string& address, const fs::path& data_dir, KeyringSetup setup)
    : address_(address), data_dir_(data_dir), setup_(setup) {}

Keyring::~Keyring() { stop(); }

bool Keyring::start() {
  // A daemon already started is kept. stop() sets pid_ back to -1, after which start() launches a
  // new one over the same data_dir_.
  if (pid_ > 0) return true;
  fs::create_directories(data_dir_ / "share");
  // This becomes XDG_RUNTIME_DIR, which should be open to its owner only, hence the mode 0700.
  fs::create_directories(data_dir_ / "run");
  ::chmod((data_dir_ / "run").c_str(), 0700);
  const bool unlock = setup_ == KeyringSetup::UnlockedLogin;
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  if (unlock) argv.push_back("--unlock");
  // No display: whatever the daemon asks goes through the prompter the bus starts, if any.
  pid_ = spawn(argv,
               environment_with({{"DBUS_SESSION_BUS_ADDRESS", address_},
                                 {"HOME", data_dir_.string()},
                                 {"XDG_DATA_HOME", (data_dir_ / "share").string()},
                                 {"XDG_CONFIG_HOME", (data_dir_ / "share").string()},
                                 {"XDG_RUNTIME_DIR", (data_dir_ / "run").string()},
                                 {"DISPLAY", ""},
                                 {"WAYLAND_DISPLAY", ""}}),
               in[0], -1, data_dir_ / "keyring.log");
  ::close(in[0]);
  const char password[] = "test-password";
  // With --unlock the daemon takes the password from its standard input up to end of file, which
  // closing in[1] provides. The terminating NUL is left out: 14 - 1 = 13 bytes. Without unlock
  // nothing is written and the pipe is just closed.
  const bool written =
      !unlock || ::write(in[1], password, sizeof password - 1) == static_cast<ssize_t>(sizeof password - 1);
  ::close(in[1]);
  if (pid_ <= 0 || !written) return false;
  return wait_for_name(address_, secrets_bus_name, true, 10000);
}

void Keyring::stop() {
  if (pid_ <= 0) return;
  end_child(pid_, SIGTERM, 5000);
  pid_ = -1;
  // The bus notices the lost connection on its own time; without this wait, a start() right
  // afterwards could take the old owner of the name for the new daemon.
  wait_for_name(address_, secrets_bus_name, false, 5000);
}

}  // namespace qd::test
