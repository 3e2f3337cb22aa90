#include <condition_variable>
#include <cstdlib>

#include "build_config.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/uuid.hpp"
#include "shell/internal.hpp"
#include "shell/web_data.hpp"

namespace qd::shell {

void post_main(std::function<void()> fn) {
  auto* f = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

void Shell::Impl::run_setup() {
#if QD_TEST_HOOKS
  open_test_windows();
#endif
  if (callbacks.setup) callbacks.setup(*self);
  if (callbacks.on_run_event) callbacks.on_run_event(*self, RunEvent::Ready);
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

Shell::~Shell() {
  // The application's handlers were given impl_: it goes before anything else of impl_ does.
  impl_->app.reset();
}

Result<std::unique_ptr<Shell>> Shell::create(ShellConfig config, ShellCallbacks callbacks, Dispatcher* dispatcher,
                                             AppState* state, ShellOptions options) {
  if (!config.assets) return fail("no packed front end");
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->callbacks = std::move(callbacks);
  impl->dispatcher = dispatcher;
  impl->state = state;
  impl->options = options;
  impl->bridge_token = new_uuid_v4();
  // The identifier is not the toolkit's application id; single instance still needs a bus name.
  std::string bus_name = impl->config.identifier + ".instance";
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                              (options.automation ? G_APPLICATION_NON_UNIQUE : 0));
  impl->app.reset(gtk_application_new(g_application_id_is_valid(bus_name.c_str()) ? bus_name.c_str() : nullptr, flags));
  if (!impl->app) return fail("could not create the GTK application");
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

namespace {

using ApplicationInfoPtr = Holder<WebKitApplicationInfo, webkit_application_info_unref>;

void on_startup(GApplication*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  // An X11 desktop matches a window to its desktop entry by the window's class. GDK derives the
  // class from the program name when it starts up (capitalised), so it is set after that.
  if (g_application_id_is_valid(impl->config.identifier.c_str())) gdk_set_program_class(impl->config.identifier.c_str());
  // The folders WebKit would choose itself for the program, chosen here so that user folders
  // WebKit cannot name keep its stores in memory rather than in the working folder. Named after
  // the program itself, not the toolkit's program name, which names the desktop entry instead.
  impl->app_context = new_web_context(web_data_folders(program_name), "the application's pages");
  impl->prepare_remote_folders();
  // Everything the app shows is local, so a small memory cache is enough; but not none, which the
  // document-viewer model gives: without one, each picture on a page is loaded and decoded once per
  // element that shows it (the start screen's two logos: twice), and drawn a frame after the rest.
  webkit_web_context_set_cache_model(impl->app_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  g_signal_connect(impl->app_context, "download-started", G_CALLBACK(on_download_started), nullptr);
  impl->register_schemes();
  if (impl->options.automation) {
    webkit_web_context_set_automation_allowed(impl->app_context, TRUE);
    g_signal_connect(impl->app_context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       auto* impl = static_cast<Shell::Impl*>(data);
                       ApplicationInfoPtr info(webkit_application_info_new());
                       webkit_application_info_set_name(info.get(), impl->config.product_name.c_str());
                       webkit_application_info_set_version(info.get(), 2, 2, 2);
                       webkit_automation_session_set_application_info(session, info.get());
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                                          auto* impl = static_cast<Shell::Impl*>(data);
                                          if (impl->find_window("main")) return nullptr;
                                          WindowRec* main = nullptr;
                                          for (const auto& window_options : impl->config.windows) {
                                            auto* rec = impl->create_app_window(window_options);
                                            if (window_options.label == "main") main = rec;
                                          }
                                          impl->run_setup();
                                          return main ? main->view : nullptr;
                                        }),
                                        impl);
                     }),
                     impl);
    g_application_hold(G_APPLICATION(impl->app.get()));
  }
}

int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (!impl->activated) {
    impl->activated = true;
    // Under automation the windows are made when the session asks for its first view.
    if (!impl->options.automation) {
      for (const auto& window_options : impl->config.windows) impl->create_app_window(window_options);
      impl->run_setup();
    }
    return 0;
  }
  std::vector<std::string> args;
  int argc = 0;
  StrvPtr argv(g_application_command_line_get_arguments(cmdline, &argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv.get()[i]);
  const gchar* cwd = g_application_command_line_get_cwd(cmdline);
  if (impl->callbacks.on_second_instance) impl->callbacks.on_second_instance(*impl->self, args, cwd ? cwd : "");
  return 0;
}

}  // namespace

int Shell::run(int argc, char** argv) {
  // A Wayland desktop matches a window to its desktop entry by the app id, which GTK takes from
  // the program name, so that names the entry (<identifier>.desktop) whatever name the program
  // was started under. The X11 class follows at start-up.
  if (g_application_id_is_valid(impl_->config.identifier.c_str())) g_set_prgname(impl_->config.identifier.c_str());
  g_signal_connect(impl_->app.get(), "startup", G_CALLBACK(on_startup), impl_.get());
  g_signal_connect(impl_->app.get(), "command-line", G_CALLBACK(on_command_line), impl_.get());
  int status = g_application_run(G_APPLICATION(impl_->app.get()), argc, argv);
  if (impl_->callbacks.on_run_event) impl_->callbacks.on_run_event(*this, RunEvent::Exit);
  impl_->finish_gl_probe();
  return impl_->activated ? impl_->exit_code : status;
}

void Shell::request_exit(int code) {
  Impl* impl = impl_.get();
  post_main([impl, code] {
    impl->exit_code = code;
    if (impl->callbacks.on_run_event) impl->callbacks.on_run_event(*impl->self, RunEvent::ExitRequested);
    g_application_quit(G_APPLICATION(impl->app.get()));
  });
}

void Shell::allow_asset_file(const std::filesystem::path& path) {
  // Memory only, for it is called on the GTK thread: what the path really names is asked of the
  // file system by the asset scheme's next lookup, off that thread (asset_allowed).
  std::lock_guard lock(impl_->assets_mutex);
  impl_->assets_to_resolve.push_back({++impl_->assets_queued, path});
}

}  // namespace qd::shell
