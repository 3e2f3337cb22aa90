#pragma once
// A session bus of the test's own, and the Secret Services a test puts on it: one that the bus
// starts on demand and that never takes its name, one that holds the name and never answers, and
// a real keyring that can be stopped and started again over the same stored items.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qd::test {

inline constexpr std::string_view secrets_bus_name = "org.freedesktop.secrets";

class PrivateBus {
 public:
  // Starts dbus-daemon with a configuration of its own: it listens in dir and starts services
  // from dir/services. Fails the test (and returns null) when the daemon does not come up.
  static std::unique_ptr<PrivateBus> start(const std::filesystem::path& dir);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

  // A service file for `name` whose program records its process id and sleeps, never taking the
  // name: the bus keeps every call to that name waiting for the start that never completes.
  void add_stuck_service(std::string_view name);
  // The programs the bus started for a stuck service so far.
  std::vector<pid_t> stuck_pids() const;
  // A service file for the keyring's prompter (gcr-prompter), which the bus starts on the X
  // display given, so that a keyring on this bus can put its questions to a user there. False
  // when the prompter is not installed.
  [[nodiscard]] bool add_prompter(const std::string& display);

  // Ends the daemon and then every stuck program and prompter it started (they outlive it
  // otherwise); returns those still running afterwards. Called by the destructor when not called before.
  std::vector<pid_t> end();

 private:
  PrivateBus() = default;
  std::filesystem::path dir_;
  std::string address_;
  pid_t daemon_ = -1;
  bool ended_ = false;
};

// Whether `name` has an owner on the bus (asked over a connection of its own), waiting up to
// timeout_ms for the answer to become `owned`.
bool wait_for_name(const std::string& address, std::string_view name, bool owned, int timeout_ms);

// Holds a name on the bus and drops every call sent to it, unanswered.
class SilentNameOwner {
 public:
  SilentNameOwner(const std::string& address, std::string_view name);
  ~SilentNameOwner();
  SilentNameOwner(const SilentNameOwner&) = delete;
  SilentNameOwner& operator=(const SilentNameOwner&) = delete;
  bool owns() const { return owns_; }

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
  bool owns_ = false;
};

// How a keyring's folder starts out.
enum class KeyringSetup {
  // A login keyring unlocked with a fixed password, as a desktop sign-in leaves it.
  UnlockedLogin,
  // No keyring at all and no default collection, as on a desktop whose sign-in never unlocks
  // one: the first store has the daemon ask the user for a new keyring's password.
  NeverSetUp,
};

// gnome-keyring-daemon serving secrets on the bus, its keyrings kept in data_dir, so a second
// start finds what the first one stored.
class Keyring {
 public:
  Keyring(const std::string& address, const std::filesystem::path& data_dir,
          KeyringSetup setup = KeyringSetup::UnlockedLogin);
  ~Keyring();  // stop()
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // Starts the daemon and waits until it owns the secrets name; false when it does not.
  bool start();
  // Ends the daemon and waits until the name is free again.
  void stop();

 private:
  std::string address_;
  std::filesystem::path data_dir_;
  KeyringSetup setup_;
  pid_t pid_ = -1;
};

}  // namespace qd::test
