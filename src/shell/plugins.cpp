// The shell's plugins: events, native dialogs, the desktop opener and the small queries.
#include <fstream>
#include <regex>
#include <sstream>

#include "build_config.hpp"
#include "core/log.hpp"
#include "shell/internal.hpp"

namespace qd::shell {

namespace {

// End-to-end runs answer dialogs from a file, one line per dialog, instead of a person.
std::optional<std::string> next_test_answer() {
  if constexpr (!build::test_hooks) return std::nullopt;
  const char* file = std::getenv("QUELMARIS_DRELVAUNT_TEST_DIALOG_ANSWERS");
  if (!file || !*file) return std::nullopt;
  std::ifstream in(file);
  std::string first, line;
  std::ostringstream rest;
  if (!std::getline(in, first)) return std::nullopt;
  while (std::getline(in, line)) rest << line << "\n";
  in.close();
  std::ofstream out(file, std::ios::trunc);
  out << rest.str();
  return first;
}

Reply ok(const json& v) { return Reply::success(v.dump()); }

GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

struct DialogDone {
  std::function<void(bool)> done;
};

// A message dialog shown without nesting the main loop; done gets whether the user confirmed.
void show_message(GtkWindow* parent, const std::string& title, const std::string& message, const std::string& kind,
                  bool with_cancel, std::function<void(bool)> done) {
  if (auto answer = next_test_answer()) {
    // Answered from the main loop, as a person's click would be, never inside the request.
    bool accepted = *answer == "accept" || *answer == "ok" || *answer == "yes";
    auto* pending = new std::function<void()>([done = std::move(done), accepted] { done(accepted); });
    g_timeout_add_full(G_PRIORITY_DEFAULT, 50, [](gpointer data) -> gboolean {
      std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
      (*fn)();
      return G_SOURCE_REMOVE;
    }, pending, nullptr);
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             message_type(kind), with_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK,
                                             "%s", message.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* ctx = new DialogDone{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<DialogDone> ctx(static_cast<DialogDone*>(data));
                     gtk_widget_destroy(GTK_WIDGET(d));
                     ctx->done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES ||
                               response == GTK_RESPONSE_ACCEPT);
                   }),
                   ctx);
  gtk_widget_show(dialog);
}

struct ChooserDone {
  GtkFileChooserNative* chooser;
  bool multiple;
  std::function<void(json)> done;
};

void show_chooser(GtkWindow* parent, GtkFileChooserAction action, const json& options,
                  std::function<void(json)> done) {
  const bool multiple = options.value("multiple", false) && action != GTK_FILE_CHOOSER_ACTION_SAVE;
  if (auto answer = next_test_answer()) {
    if (answer->empty() || *answer == "cancel") done(nullptr);
    else done(multiple ? json::array({*answer}) : json(*answer));
    return;
  }
  std::string title = options.value("title", std::string());
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent, action,
                                                              nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  if (auto dp = options.value("defaultPath", std::string()); !dp.empty()) {
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE && !std::filesystem::is_directory(dp))
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), dp.c_str());
    else
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dp.c_str());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  auto* ctx = new ChooserDone{chooser, multiple, std::move(done)};
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog*, gint response, gpointer data) {
                     std::unique_ptr<ChooserDone> ctx(static_cast<ChooserDone*>(data));
                     json result = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(ctx->chooser));
                       json list = json::array();
                       for (GSList* l = files; l; l = l->next) {
                         list.push_back(static_cast<char*>(l->data));
                         g_free(l->data);
                       }
                       g_slist_free(files);
                       if (!list.empty()) result = ctx->multiple ? list : list[0];
                     }
                     g_object_unref(ctx->chooser);
                     ctx->done(std::move(result));
                   }),
                   ctx);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

gboolean Shell::Impl::on_script_dialog(WindowRec& rec, WebKitScriptDialog* dialog) {
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  // Answered later: WebKit keeps the page waiting, our main loop keeps running.
  webkit_script_dialog_ref(dialog);
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  show_message(rec.window, config.product_name, webkit_script_dialog_get_message(dialog), "info", confirm,
               [dialog, confirm](bool accepted) {
                 if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, accepted);
                 webkit_script_dialog_close(dialog);
                 webkit_script_dialog_unref(dialog);
               });
  return TRUE;
}

void Shell::Impl::call_plugin(WindowRec& rec, std::string_view module, std::string_view command,
                              const std::string& full_name, const json& args, std::shared_ptr<PendingReply> reply) {
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
    return std::nullopt;
  };
  if (module == "event") {
    if (command == "listen" || command == "unlisten") {
      auto event = text_arg("event");
      if (!event) return reply->send(Reply::failure("invalid args `event` for command `" + std::string(command) + "`"));
      int& count = rec.listens[*event];
      count = command == "listen" ? count + 1 : std::max(0, count - 1);
      return reply->send(ok(nullptr));
    }
    if (command == "emit" || command == "emit_to") {
      auto event = text_arg("event");
      if (!event) return reply->send(Reply::failure("invalid args `event` for command `" + std::string(command) + "`"));
      std::optional<std::string> target;
      if (command == "emit_to") target = text_arg("target");
      self->emit(*event, args.value("payload", json(nullptr)), target);
      return reply->send(ok(nullptr));
    }
  }
  if (module == "dialog") {
    GtkWindow* parent = rec.window;
    const json options = args.is_object() && args.contains("options") ? args["options"] : args;
    Shell::Impl* impl = this;
    if (command == "open" || command == "save") {
      const bool directory = options.is_object() && options.value("directory", false);
      auto action = command == "save" ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
      show_chooser(parent, action, options.is_object() ? options : json::object(), [impl, reply](json result) {
        // What the user picked may be shown by the page over the local-file scheme.
        if (result.is_string()) impl->self->allow_asset_file(result.get<std::string>());
        if (result.is_array())
          for (auto& p : result) impl->self->allow_asset_file(p.get<std::string>());
        reply->send(ok(result));
      });
      return;
    }
    if (command == "message") {
      std::string message = text_arg("message").value_or("");
      std::string title = text_arg("title").value_or(config.product_name);
      std::string kind = text_arg("kind").value_or("info");
      std::string buttons = text_arg("buttons").value_or("Ok");
      show_message(parent, title, message, kind, buttons != "Ok",
                   [reply](bool accepted) { reply->send(ok(accepted)); });
      return;
    }
  }
  if (module == "shell" && command == "open") {
    auto target = text_arg("path");
    static const std::regex allowed(config.opener_pattern, std::regex::ECMAScript);
    if (!target || !std::regex_search(*target, allowed) || target->find('\n') != std::string::npos)
      return reply->send(Reply::failure("Scoped command argument at position 0 was found, but failed regex validation " +
                                        config.opener_pattern));
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(target->c_str()), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
      std::string msg = error ? error->message : "could not start the desktop opener";
      if (error) g_error_free(error);
      return reply->send(Reply::failure(msg));
    }
    return reply->send(ok(nullptr));
  }
  if (module == "store") return reply->send(call_store(command, args));
  // Nothing on Linux serves these; the call passes the check and says so.
  if (module == "menu" || module == "tray" || module == "image" || module == "resources")
    return reply->send(Reply::failure("Command " + full_name + " not supported on this platform"));
  reply->send(call_query(rec, module, command, args));
}

}  // namespace qd::shell
