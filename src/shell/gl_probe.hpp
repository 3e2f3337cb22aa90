#pragma once
// Whether OpenGL on this machine is drawn by the processor. The page cannot tell: the web view
// names a graphics device either way. Where GL is rendered in software, the terminal's WebGL
// renderer costs more than it saves, so the shell finds out here and tells the page.
#include <string_view>

namespace qd::shell {

enum class GlRendering { Hardware, Software, Unknown };

// A GL_RENDERER text of a software rasteriser (llvmpipe, softpipe, swrast and the like).
bool is_software_renderer(std::string_view renderer);

// Makes a throwaway GL context and reads its renderer. The display is the one without a window
// system, which takes a GPU's render node where there is one and the software rasteriser where
// there is none, as the web process's own GL does; the environment's overrides (a forced software
// renderer) apply the same way. Unknown when there is no EGL or any step fails.
// Blocking: loading a GL driver takes tens to hundreds of milliseconds, so never on the GTK thread.
GlRendering probe_gl_rendering();

// The script that gives the page the answer: window.__QD_GL__ = {software}, read-only, defined
// once (a later definition of the same value is ignored). Empty for Unknown.
std::string_view gl_rendering_script(GlRendering rendering);

}  // namespace qd::shell
