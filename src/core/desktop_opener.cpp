#include "core/desktop_opener.hpp"

#include <glib.h>

#include <string>

#include "core/file_modes.hpp"
#include "core/glib_holders.hpp"

namespace qd {

Result<void> open_with_desktop_opener(std::string_view target) {
  const std::string arg(target);
  if (arg.empty() || arg.find('\0') != std::string::npos) return fail("Nothing to open");
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(arg.c_str()), nullptr};
  GError* raw = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD glib starts the opener through an intermediate child, so
  // no zombie is left behind for this process to collect.
  // What the opener starts (a browser, a file manager) creates with the user's own mask.
  auto user_mask = [](gpointer) { restore_user_creation_mask(); };
  const bool started = g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, user_mask, nullptr, nullptr, &raw);
  ErrorPtr error(raw);
  if (!started) return fail(error ? error->message : "Could not start the desktop opener");
  return {};
}

}  // namespace qd
