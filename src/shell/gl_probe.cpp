/*
 * Finds out what draws OpenGL by creating a short-lived OpenGL ES 2 context and reading its
 * renderer name. EGL is opened at run time into a table of function pointers, and the table must
 * load completely before the context code runs, because that code checks only the optional
 * platform-display pointer. Any failure on the way ends as an empty name, which the probe reports
 * as Unknown. Otherwise the name is matched against known software rasterisers, and the verdict
 * can be turned into a script for the page.
 */
#include "shell/gl_probe.hpp"

#define EGL_NO_PROTOTYPES
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <type_traits>

namespace qd::shell {

namespace {

constexpr unsigned kGlRenderer = 0x1F01;  // GL_RENDERER
using GlGetString = const unsigned char* (*)(unsigned);

// Compares whole words, because one extension name can be the beginning of another. With the list
// "ab abc" and the word "abc", "ab" is compared and dropped with its space, then "abc" matches. A
// null list, which EGL returns when a query fails, counts as holding nothing.
bool has_word(const char* list, std::string_view word) {
  if (!list) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    const auto end = rest.find(' ');
    if (rest.substr(0, end) == word) return true;
    // The last word has no space after it. Going on would add 1 to npos, which wraps to 0, so
    // nothing would be removed and the loop would not end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// The entry points, from the library itself: linking against it would make EGL a requirement of
// starting at all, and a missing entry point here only makes the answer Unknown.
struct Egl {
  PFNEGLGETPROCADDRESSPROC get_proc = nullptr;
  PFNEGLQUERYSTRINGPROC query_string = nullptr;
  PFNEGLGETDISPLAYPROC get_display = nullptr;
  // The one pointer that may stay null after a successful load(); check it before calling.
  PFNEGLGETPLATFORMDISPLAYEXTPROC get_platform_display = nullptr;
  PFNEGLINITIALIZEPROC initialize = nullptr;
  PFNEGLTERMINATEPROC terminate = nullptr;
  PFNEGLBINDAPIPROC bind_api = nullptr;
  PFNEGLCHOOSECONFIGPROC choose_config = nullptr;
  PFNEGLCREATECONTEXTPROC create_context = nullptr;
  PFNEGLDESTROYCONTEXTPROC destroy_context = nullptr;
  PFNEGLCREATEPBUFFERSURFACEPROC create_pbuffer = nullptr;
  PFNEGLDESTROYSURFACEPROC destroy_surface = nullptr;
  PFNEGLMAKECURRENTPROC make_current = nullptr;
  PFNEGLRELEASETHREADPROC release_thread = nullptr;

  bool load() {
    // Never closed: GL libraries do not unload cleanly, and the web view keeps this one loaded.
    void* lib = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    // Takes the pointer type from the field being filled. A symbol that is not found leaves its
    // field null, which the check at the end of load() catches.
    auto sym = [lib](auto& fn, const char* name) { fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name)); };
    sym(get_proc, "eglGetProcAddress");
    sym(query_string, "eglQueryString");
    sym(get_display, "eglGetDisplay");
    sym(initialize, "eglInitialize");
    sym(terminate, "eglTerminate");
    sym(bind_api, "eglBindAPI");
    sym(choose_config, "eglChooseConfig");
    sym(create_context, "eglCreateContext");
    sym(destroy_context, "eglDestroyContext");
    sym(create_pbuffer, "eglCreatePbufferSurface");
    sym(destroy_surface, "eglDestroySurface");
    sym(make_current, "eglMakeCurrent");
    sym(release_thread, "eglReleaseThread");
    // An extension function need not be exported by the library, so it is asked for through EGL. A
    // non-null answer does not prove support, which is why read_renderer also looks for the
    // extension's name.
    if (get_proc)
      get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(get_proc("eglGetPlatformDisplayEXT"));
    // get_platform_display is left out on purpose: without it read_renderer falls back to
    // get_display.
    return get_proc && query_string && get_display && initialize && terminate && bind_api && choose_config &&
           create_context && destroy_context && create_pbuffer && destroy_surface && make_current && release_thread;
  }
};

GlGetString find_get_string(const Egl& egl) {
  if (auto fn = reinterpret_cast<GlGetString>(egl.get_proc("glGetString"))) return fn;
  // Older EGL implementations may return null for core GL functions, so the GLES library is asked
  // next. Its handle stays open because the returned pointer leads into it.
  void* gles = ::dlopen("libGLESv2.so.2", RTLD_NOW | RTLD_LOCAL);
  return gles ? reinterpret_cast<GlGetString>(::dlsym(gles, "glGetString")) : nullptr;
}

std::string read_renderer(const Egl& egl) {
  // Asked without a display, this lists the extensions of EGL itself. It can be null, which
  // has_word accepts.
  const char* client = egl.query_string(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  EGLDisplay display = EGL_NO_DISPLAY;
  if (egl.get_platform_display && has_word(client, "EGL_MESA_platform_surfaceless"))
    display = egl.get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  // Covers both a missing extension and a surfaceless display that could not be had.
  if (display == EGL_NO_DISPLAY) display = egl.get_display(EGL_DEFAULT_DISPLAY);
  if (display == EGL_NO_DISPLAY) return {};
  // A display someone else in this process has set up is theirs to end: EGL counts no references.
  const bool ours = egl.query_string(display, EGL_VENDOR) == nullptr;
  EGLint major = 0, minor = 0;
  if (!egl.initialize(display, &major, &minor)) return {};

  std::string renderer;
  EGLContext context = EGL_NO_CONTEXT;
  EGLSurface surface = EGL_NO_SURFACE;
  const char* extensions = egl.query_string(display, EGL_EXTENSIONS);
  // The bound API is per-thread state and decides what kind of context create_context makes.
  if (egl.bind_api(EGL_OPENGL_ES_API)) {
    const EGLint config_attribs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    // The call can succeed with no matching config, so the count is checked too.
    if (egl.choose_config(display, config_attribs, &config, 1, &configs) && configs > 0) {
      const EGLint context_attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
      context = egl.create_context(display, config, EGL_NO_CONTEXT, context_attribs);
      // Without surfaceless contexts, a context needs a surface to become current. One pixel is
      // enough, since nothing is drawn.
      if (context != EGL_NO_CONTEXT && !has_word(extensions, "EGL_KHR_surfaceless_context")) {
        const EGLint surface_attribs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
        surface = egl.create_pbuffer(display, config, surface_attribs);
      }
      // If the pbuffer was needed but could not be made, surface is still EGL_NO_SURFACE and the
      // context is not used.
      const bool usable = context != EGL_NO_CONTEXT &&
                          (surface != EGL_NO_SURFACE || has_word(extensions, "EGL_KHR_surfaceless_context"));
      if (usable && egl.make_current(display, surface, surface, context)) {
        // glGetString answers only while a context is current. The text belongs to GL, so it is
        // copied before the context is let go.
        if (GlGetString get_string = find_get_string(egl))
          if (const unsigned char* text = get_string(kGlRenderer)) renderer = reinterpret_cast<const char*>(text);
        // EGL puts off destroying a context or surface that is still current, so both are released
        // before the clean-up below.
        egl.make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
    }
  }
  if (surface != EGL_NO_SURFACE) egl.destroy_surface(display, surface);
  if (context != EGL_NO_CONTEXT) egl.destroy_context(display, context);
  egl.release_thread();
  if (ours) egl.terminate(display);
  return renderer;
}

}  // namespace

// Searches a lower-case copy for each name as a substring, so "Software Rasterizer" matches
// "software rasterizer" whatever surrounds it. An empty text gives false, so callers must handle a
// missing name themselves.
bool is_software_renderer(std::string_view renderer) {
  std::string lower(renderer);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  constexpr std::array<std::string_view, 5> software = {"llvmpipe", "softpipe", "swrast", "swiftshader",
                                                        "software rasterizer"};
  return std::any_of(software.begin(), software.end(),
                     [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

GlRendering probe_gl_rendering() {
  Egl egl;
  if (!egl.load()) return GlRendering::Unknown;
  const std::string renderer = read_renderer(egl);
  // Must come before the classification, which would otherwise report a failed probe as Hardware.
  if (renderer.empty()) return GlRendering::Unknown;
  return is_software_renderer(renderer) ? GlRendering::Software : GlRendering::Hardware;
}

// The views point at string literals, so they stay valid for the life of the program. The script
// tests for the property first because defining it again with another frozen object would throw in
// the page.
std::string_view gl_rendering_script(GlRendering rendering) {
  switch (rendering) {
    case GlRendering::Software:
      return "if(!('__QD_GL__' in window))Object.defineProperty(window,'__QD_GL__',"
             "{value:Object.freeze({software:true}),enumerable:false});";
    case GlRendering::Hardware:
      return "if(!('__QD_GL__' in window))Object.defineProperty(window,'__QD_GL__',"
             "{value:Object.freeze({software:false}),enumerable:false});";
    case GlRendering::Unknown:
      break;
  }
  return {};
}

}  // namespace qd::shell
