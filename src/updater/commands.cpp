/*
 * Puts the three updater commands into the dispatcher's table, each wrapped by the main-window
 * guard. The handlers share one read-only bundle of services and hand the first failure back as
 * the command's result. Data runs from one command to the next through the caller: the check
 * reports URLs and a digest, the download takes those and answers a path, and the install takes
 * that path.
 */
#include "updater/commands.hpp"

#include <memory>

#include "core/app_info.hpp"
#include "core/dispatcher.hpp"
#include "core/window_guard.hpp"
#include "updater/download.hpp"
#include "updater/manifest.hpp"

namespace qd::updater {

void register_updater_commands(Dispatcher& table, UpdaterServices services) {
  // An update replaces the program the user runs: only the application's own pages in `main` may
  // look for, fetch or install one.
  struct Guarded {
    Dispatcher& table;
    void add(Command command) { table.add(main_window_only(std::move(command))); }
  } d{table};
  // The handlers outlive this call, so each holds a reference to the bundle instead of pointing at
  // the parameter.
  auto s = std::make_shared<const UpdaterServices>(std::move(services));
  d.add(Command("check_drelvaunt_update", [s](const Args&) -> Result<CommandValue> {
          net::HttpsClient client(s->net);
          TRY(UpdateInfo info, check_for_update(client, s->manifest_urls, app_version_text));
          return write_update_info(info);
        }).failing_with(check_task_failed));
  d.add(Command("download_drelvaunt_update", [s](const Args& a) -> Result<CommandValue> {
          DownloadRequest request;
          TRY(request.url, a.text("url"));
          TRY(request.sha256, a.text("sha256"));
          TRY(request.signature_url, a.text("signatureUrl"));
          net::HttpsClient client(s->net);
          // Taken from the install settings, so that download and install prove signatures against
          // the same key.
          TRY(std::string path, download_update(client, request, s->install.key));
          return json(std::move(path));
        }).failing_with(download_task_failed));
  d.add(Command("install_drelvaunt_update", [s](const Args& a) -> Result<CommandValue> {
          TRY(std::string path, a.text("path"));
          TRY_VOID(install_update(path, s->install));
          return nullptr;
        }).failing_with(install_task_failed));
}

}  // namespace qd::updater
