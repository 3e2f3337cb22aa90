// Tells the app's pages whether GL is rendered in software (gl_probe.hpp). The probe loads a GL
// driver, which takes too long for the GTK thread and for the first paint to wait on, so it runs
// on a thread of its own, and only once the first app page has loaded: started beside start-up,
// the web view's processes were started about 100 ms later than without it (timed from the
// program's exec to theirs), although the probe's thread is not one the GTK thread waits for.
// Only a terminal needs the answer, and none is made before the page is up. A page that loads
// after the answer has it at document start; one that loaded before gets it as soon as it comes,
// and a terminal made before that keeps the renderer it chose.
#include <chrono>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "shell/gl_probe.hpp"
#include "shell/internal.hpp"

namespace qd::shell {

namespace {

// How long exit handling lets a probe still under way finish, so that the process does not end
// while the thread is inside the GL driver.
constexpr std::chrono::seconds kExitWait{3};

void add_document_script(WebKitUserContentManager* ucm, std::string_view text) {
  const std::string script(text);
  UserScriptPtr user_script(webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(ucm, user_script.get());
}

}  // namespace

void Shell::Impl::start_gl_probe() {
  if (gl_probe) return;
  gl_probe = std::make_shared<GlProbeState>();
  log_line("GL probe started");
  gl_probe->owner = this;
  auto probe = gl_probe;
  try {
    std::thread([probe] {
      GlRendering rendering = GlRendering::Unknown;
      try {
        rendering = probe_gl_rendering();
      } catch (...) {
      }
      {
        std::lock_guard lock(probe->mutex);
        probe->finished = true;
      }
      probe->cv.notify_all();
      post_main([probe, rendering] {
        if (probe->owner) probe->owner->on_gl_probed(rendering);
      });
    }).detach();
  } catch (const std::system_error& e) {
    // Without the answer the pages keep their default renderer.
    log_line(std::string("GL probe not started: ") + e.what());
    gl_probe->finished = true;
  }
}

void Shell::Impl::on_gl_probed(GlRendering rendering) {
  gl_rendering = rendering;
  log_line(std::string("GL rendering: ") +
           (rendering == GlRendering::Software ? "software" : rendering == GlRendering::Hardware ? "hardware" : "unknown"));
  const std::string_view script = gl_rendering_script(rendering);
  if (script.empty()) return;
  for (auto& [label, rec] : windows) {
    if (!rec->app_context) continue;
    add_document_script(webkit_web_view_get_user_content_manager(rec->view), script);
    if (!shows_app_page(*rec)) continue;
    const std::string text(script);
    webkit_web_view_evaluate_javascript(
        rec->view, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer) {
          GError* raw = nullptr;
          GPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &raw));
          ErrorPtr error(raw);
        },
        nullptr);
  }
}

void Shell::Impl::add_gl_hint(WebKitUserContentManager* ucm) {
  if (!gl_rendering) return;  // on_gl_probed adds it once known
  const std::string_view script = gl_rendering_script(*gl_rendering);
  if (!script.empty()) add_document_script(ucm, script);
}

void Shell::Impl::finish_gl_probe() {
  if (!gl_probe) return;
  gl_probe->owner = nullptr;
  std::unique_lock lock(gl_probe->mutex);
  gl_probe->cv.wait_for(lock, kExitWait, [&] { return gl_probe->finished; });
}

}  // namespace qd::shell
