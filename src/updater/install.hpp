#pragma once
// Handing a stored, proven installer to the desktop opener, then leaving so it can replace us.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "updater/signature.hpp"

namespace qd::updater {

inline constexpr std::size_t hash_block_bytes = 65536;
inline constexpr std::chrono::milliseconds hand_over_grace{300};

struct InstallServices {
  std::optional<PublicKey> key;
  // Ends the process once the opener has the file. The default is _exit(0): the terminals'
  // exit handling must not run while the package installer takes over.
  std::function<void()> exit_process;
  std::string opener = "xdg-open";
  // How long an opener that fails at once is waited for before we leave.
  std::chrono::milliseconds grace = hand_over_grace;
};

InstallServices default_install_services();

// Proves the stored installer at `path` against its sidecar once more and hands it over. Returns
// only on failure (or when exit_process returns, as a test's does).
Result<void> install_update(std::string_view path, const InstallServices& services);

}  // namespace qd::updater
