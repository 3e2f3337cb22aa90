#include "shell/dropped_files.hpp"
#include "shell/internal.hpp"

namespace qd::shell {

namespace {

// A file dropped onto an app window may be shown by its page on the local-file scheme; the
// navigation WebKit then starts to the file is refused like any other (on_decide_policy). WebKit
// fetches a drag's data while it moves over the view, before the drop, so the paths wait here
// for the drop itself; data that arrives only once the drop is under way is allowed at once.
void allow_dropped(WindowRec& rec, const std::vector<std::string>& paths) {
  auto* impl = static_cast<Shell::Impl*>(g_object_get_data(G_OBJECT(rec.window), "qd-impl"));
  for (const auto& p : paths) impl->self->allow_asset_file(p);
}

}  // namespace

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer user) {
  auto* rec = static_cast<WindowRec*>(user);
  StrvPtr uris(gtk_selection_data_get_uris(data));
  if (!uris) return;
  std::vector<std::string> list;
  for (gchar** u = uris.get(); *u; ++u) list.emplace_back(*u);
  std::vector<std::string> paths = local_paths_from_uris(list);
  if (context == rec->dropping_context) {
    allow_dropped(*rec, paths);
    return;
  }
  rec->drag_paths = std::move(paths);
  rec->drag_context = context;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer user) {
  auto* rec = static_cast<WindowRec*>(user);
  if (context != rec->dropping_context) rec->dropping_context = nullptr;
  return FALSE;  // WebKit goes on with the drag
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer user) {
  auto* rec = static_cast<WindowRec*>(user);
  if (context == rec->drag_context) allow_dropped(*rec, rec->drag_paths);
  rec->drag_paths.clear();
  rec->drag_context = nullptr;
  rec->dropping_context = context;
  return FALSE;  // WebKit takes the drop
}

}  // namespace qd::shell
