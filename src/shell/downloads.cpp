#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_modes.hpp"
#include "core/unique_fd.hpp"
#include "shell/internal.hpp"

namespace qd::shell {

namespace {

// A download a page starts goes where the user keeps downloads (WebKit picks the download folder
// when nobody else does). It is the user's file, not one the app keeps: it gets the mode the
// user's own mask gives rather than the private one WebKit's helper process wrote it with.
void give_download_the_users_mode(WebKitDownload* download, gpointer) {
  const char* destination = webkit_download_get_destination(download);
  if (!destination) return;
  std::string path = destination;
  if (g_str_has_prefix(destination, "file://")) {
    GCharPtr local(g_filename_from_uri(destination, nullptr, nullptr));
    if (!local) return;
    path = local.get();
  }
  UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  give_user_creation_mode(fd.get(), 0666);
}

}  // namespace

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "finished", G_CALLBACK(give_download_the_users_mode), nullptr);
}

}  // namespace qd::shell
