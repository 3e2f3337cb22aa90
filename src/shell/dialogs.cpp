/*
 * Shows GTK message boxes and file choosers and hands the answer to a callback after the showing
 * function has returned. A response and the loss of the parent both go through a Once, so
 * whichever comes first is the answer. A message dialog carries its Once as object data, while a
 * chooser has a separate heap state that ChooserState::finish frees. With QD_TEST_HOOKS, a line
 * from an answers file can take the dialog's place.
 */
#include "shell/dialogs.hpp"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>

#include "build_config.hpp"
#include "core/glib_holders.hpp"
#include "core/panic.hpp"

#if QD_TEST_HOOKS
#include <fstream>
#include <sstream>
#endif

namespace qd::shell {

namespace {

#if QD_TEST_HOOKS
// End-to-end runs answer dialogs from a file, one line per dialog, instead of a person.
std::optional<std::string> next_test_answer() {
  // With no variable set, or no line left in the file, there is no answer and the real dialog is
  // shown. An empty line does count as one: show_message takes it as not accepted, show_chooser as
  // cancelled.
  const char* file = std::getenv("QUELMARIS_DRELVAUNT_TEST_DIALOG_ANSWERS");
  if (!file || !*file) return std::nullopt;
  std::ifstream in(file);
  std::string first, line;
  std::ostringstream rest;
  if (!std::getline(in, first)) return std::nullopt;
  while (std::getline(in, line)) rest << line << "\n";
  in.close();
  // Opening with trunc empties the file, so the remaining lines must have been read by now. From
  // "ok" and "cancel", this call returns "ok" and leaves "cancel" for the next dialog.
  std::ofstream out(file, std::ios::trunc);
  out << rest.str();
  return first;
}
#endif

// A done that runs once at most, and whose exceptions stay out of GTK's signal emission.
template <class... A>
class Once {
 public:
  explicit Once(std::function<void(A...)> fn) : fn_(std::move(fn)) {}
  void operator()(A... args) {
    if (!fn_) return;
    // Emptied before the call, so that a second answer arriving while fn runs finds nothing to do.
    // The explicit nullptr matters because a moved-from std::function is left in an unspecified
    // state.
    auto fn = std::move(fn_);
    fn_ = nullptr;
    try {
      fn(std::move(args)...);
    } catch (const std::exception& e) {
      report_panic(std::string("dialog answer: ") + e.what());
    } catch (...) {
      report_panic("dialog answer");
    }
  }

 private:
  std::function<void(A...)> fn_;
};

GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// Lives on the heap from show_chooser until finish, and is passed to the signal handlers as a raw
// pointer, so no handler may run with it after that.
struct ChooserState {
  GPtr<GtkFileChooserNative> chooser;  // ours until the answer
  GtkWindow* parent = nullptr;
  gulong parent_destroyed = 0;
  Once<std::vector<std::string>> done;

  // Answers, lets go of the chooser and of this state. Nothing may touch the state afterwards.
  static void finish(ChooserState* self, std::vector<std::string> picked) {
    std::unique_ptr<ChooserState> owned(self);
    // Zero means there is no parent, or that it is being destroyed right now. Otherwise the parent
    // lives on, and its later "destroy" would reach freed memory.
    if (owned->parent_destroyed) g_signal_handler_disconnect(owned->parent, owned->parent_destroyed);
    g_signal_handlers_disconnect_by_data(owned->chooser.get(), owned.get());
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(owned->chooser.get()));
    owned->chooser.reset();
    // Comes last, with the chooser and its handlers already gone, so the callback is free to open
    // another dialog.
    owned->done(std::move(picked));
  }
};

}  // namespace

void show_message(GtkWindow* parent, const MessageRequest& request, std::function<void(bool)> done) {
#if QD_TEST_HOOKS
  if (auto answer = next_test_answer()) {
    // Answered from the main loop, as a person's click would be, never inside the request.
    bool accepted = *answer == "accept" || *answer == "ok" || *answer == "yes";
    // On the heap because the caller has returned when the timer fires; GLib's destroy notify
    // deletes it once the source is removed.
    auto* pending = new std::function<void()>([done = std::move(done), accepted] { done(accepted); });
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        pending, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return;
  }
#endif
  // The label counts only together with with_cancel: "Delete" then gives Cancel and Delete, but
  // without with_cancel a lone OK.
  const bool own_buttons = request.with_cancel && !request.confirm_label.empty();
  // The texts go in through "%s", so a percent sign in them is shown rather than read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), message_type(request.kind),
      own_buttons ? GTK_BUTTONS_NONE : request.with_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
      request.message.c_str());
  if (!request.secondary.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", request.secondary.c_str());
  if (own_buttons) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.confirm_label.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  }
  if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  // The dialog owns its answer; "destroy" comes before the data goes, whether the person answered
  // or the parent took the dialog with it.
  auto* once = new Once<bool>(std::move(done));
  g_object_set_data_full(G_OBJECT(dialog), "qd-answer", once, [](gpointer p) { delete static_cast<Once<bool>*>(p); });
  // Closing the window arrives as another response and counts as false. The answer is given before
  // the destroy, whose handler then calls the spent Once to no effect.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     (*static_cast<Once<bool>*>(data))(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES ||
                                                       response == GTK_RESPONSE_ACCEPT);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   once);
  g_signal_connect(dialog, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer data) { (*static_cast<Once<bool>*>(data))(false); }), once);
  gtk_widget_show(dialog);
}

void show_chooser(GtkWindow* parent, ChooserKind kind, const FileDialog& options, bool default_is_folder,
                  std::function<void(std::vector<std::string>)> done) {
  const bool multiple = options.multiple && kind != ChooserKind::Save;
#if QD_TEST_HOOKS
  if (auto answer = next_test_answer()) {
    if (answer->empty() || *answer == "cancel") done({});
    else done({*answer});
    return;
  }
#endif
  const GtkFileChooserAction action = kind == ChooserKind::Save         ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : kind == ChooserKind::OpenFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                        : GTK_FILE_CHOOSER_ACTION_OPEN;
  // Without a title of its own the chooser is named after the application's id, which says
  // nothing of what it is for.
  const char* fallback = kind == ChooserKind::Save         ? "Save as"
                         : kind == ChooserKind::OpenFolder ? "Choose a folder"
                                                           : "Choose a file";
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(options.title.empty() ? fallback : options.title.c_str(), parent, action, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  // For Save, /tmp/a.txt is proposed as the file unless default_is_folder is set; the other kinds
  // take the path as a folder whatever the flag says.
  if (const auto& dp = options.default_path; !dp.empty()) {
    if (kind == ChooserKind::Save && !default_is_folder)
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), dp.c_str());
    else
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dp.c_str());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  auto* state = new ChooserState{GPtr<GtkFileChooserNative>(chooser), parent, 0,
                                 Once<std::vector<std::string>>(std::move(done))};
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::vector<std::string> picked;
                     // Any other response leaves the list empty, which is how the callback learns
                     // of a cancel.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       StringSListPtr files(gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog)));
                       for (GSList* l = files.get(); l; l = l->next) picked.emplace_back(static_cast<char*>(l->data));
                     }
                     ChooserState::finish(static_cast<ChooserState*>(data), std::move(picked));
                   }),
                   state);
  if (parent)
    state->parent_destroyed = g_signal_connect(parent, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                                 auto* state = static_cast<ChooserState*>(data);
                                                 state->parent_destroyed = 0;  // going with its window
                                                 ChooserState::finish(state, {});
                                               }),
                                               state);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace qd::shell
