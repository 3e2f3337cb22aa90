// The shell's plugins: events, native dialogs, the desktop opener, the store and the small queries.
// Arguments arrive decoded (call_decode.hpp); this file only acts on them.
#include <filesystem>

#include "core/desktop_opener.hpp"
#include "core/utf8_text.hpp"
#include "shell/dialogs.hpp"
#include "shell/internal.hpp"

namespace qd::shell {

namespace {

json path_list_text(const std::vector<std::string>& paths, bool multiple) {
  if (paths.empty()) return nullptr;
  if (!multiple) return utf8_lossy(paths.front());
  json list = json::array();
  for (const auto& p : paths) list.push_back(utf8_lossy(p));
  return list;
}

}  // namespace

gboolean Shell::Impl::on_script_dialog(WindowRec& rec, WebKitScriptDialog* dialog) {
  // A native dialog carries the app's name. Only the page that may ask questions in that name
  // (the dialog plugin's grant) gets one; every other page, remote or the social console, keeps
  // WebKit's own dialog inside its view, so it cannot pose as the app.
  if (!shows_app_page(rec) || !config.acl.permits("plugin:dialog|message", rec.label, true)) return FALSE;
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  // Answered later: WebKit keeps the page waiting, our main loop keeps running.
  std::shared_ptr<WebKitScriptDialog> held(webkit_script_dialog_ref(dialog), webkit_script_dialog_unref);
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  MessageRequest request;
  request.title = config.product_name;
  request.message = webkit_script_dialog_get_message(dialog);
  request.with_cancel = confirm;
  show_message(rec.window, request, [held, confirm](bool accepted) {
    if (confirm) webkit_script_dialog_confirm_set_confirmed(held.get(), accepted);
    webkit_script_dialog_close(held.get());
  });
  return TRUE;
}

void Shell::Impl::call_plugin(WindowRec& rec, const std::string& full_name, const json& args,
                              std::shared_ptr<PendingReply> reply) {
  auto call = decode_plugin_call(full_name, args);
  if (!call) return reply->send(Reply::failure(call.error()));
  const std::string& module = call->module;
  const std::string& command = call->command;

  if (auto* a = std::get_if<EventSubscription>(&call->args)) {
    int& count = rec.listens[a->event];
    count = command == "listen" ? count + 1 : std::max(0, count - 1);
    return reply->send(reply_value(nullptr));
  }
  if (auto* a = std::get_if<EventEmit>(&call->args)) {
    self->emit(a->event, std::move(a->payload), a->target);
    return reply->send(reply_value(nullptr));
  }
  if (auto* a = std::get_if<FileDialog>(&call->args)) {
    const ChooserKind kind = command == "save" ? ChooserKind::Save
                             : a->directory    ? ChooserKind::OpenFolder
                                               : ChooserKind::Open;
    const bool multiple = a->multiple && kind != ChooserKind::Save;
    Shell::Impl* impl = this;
    auto show = [impl, reply, multiple, full_name, kind, options = *a](GtkWindow* parent, bool default_is_folder) {
      show_chooser(parent, kind, options, default_is_folder,
                   [impl, reply, multiple, full_name](std::vector<std::string> picked) {
                     answer_guarded(full_name, reply, [&] {
                       // What the person picked may be shown by the page over the local-file scheme.
                       for (const auto& p : picked) impl->self->allow_asset_file(p);
                       reply->send(reply_value(path_list_text(picked, multiple)));
                     });
                   });
    };
    if (kind != ChooserKind::Save || a->default_path.empty()) {
      show(rec.window, false);
      return;
    }
    // Whether the default path is a folder is asked of the disk on a worker; the chooser opens
    // back on the GTK thread, or is answered as cancelled when its window went meanwhile.
    parse_pool->post([impl, show, label = rec.label, path = a->default_path, multiple, full_name, reply] {
      std::error_code ec;
      const bool folder = std::filesystem::is_directory(path, ec);
      post_main([impl, show, label, folder, multiple, full_name, reply] {
        WindowRec* parent = impl->find_window(label);
        if (!parent) {
          return answer_guarded(full_name, reply, [&] { reply->send(reply_value(path_list_text({}, multiple))); });
        }
        show(parent->window, folder);
      });
    });
    return;
  }
  if (auto* a = std::get_if<MessageDialog>(&call->args)) {
    MessageRequest request;
    request.title = a->title.value_or(config.product_name);
    request.message = a->message;
    request.kind = a->kind;
    request.with_cancel = a->with_cancel;
    show_message(rec.window, request, [reply, full_name](bool accepted) {
      answer_guarded(full_name, reply, [&] { reply->send(reply_value(accepted)); });
    });
    return;
  }
  if (auto* a = std::get_if<OpenTarget>(&call->args)) {
    const std::string& target = a->target;
    if (!config.opener_allows || !config.opener_allows(target) || target.find('\n') != std::string::npos)
      return reply->send(Reply::failure("Scoped command argument at position 0 was found, but failed regex validation " +
                                        config.opener_pattern));
    if (auto opened = open_with_desktop_opener(target); !opened) return reply->send(Reply::failure(opened.error()));
    return reply->send(reply_value(nullptr));
  }
  if (auto* a = std::get_if<StoreRequest>(&call->args)) {
    store->submit(std::move(*a), [reply](Reply r) { post_main([reply, r = std::move(r)] { reply->send(r); }); });
    return;
  }
  // Nothing on Linux serves these; the call passes the check and says so.
  if (module == "menu" || module == "tray" || module == "image" || module == "resources")
    return reply->send(Reply::failure("Command " + full_name + " not supported on this platform"));
  reply->send(call_query(rec, *call));
}

}  // namespace qd::shell
