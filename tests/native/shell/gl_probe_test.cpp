#include "shell/gl_probe.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qd::shell {
namespace {

TEST(GlProbe, SoftwareRasterisersAreToldFromGpus) {
  struct Case {
    const char* renderer;
    bool software;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Mesa swrast", true},
      {"SwiftShader Device (Subzero) (0x0000C0DE)", true},
      {"Software Rasterizer", true},
      // A GPU driver built with LLVM names it too; only the rasteriser counts.
      {"AMD Radeon RX 6800 (radeonsi, navi21, LLVM 15.0.6, DRM 3.49, 6.1.0)", false},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"NVIDIA GeForce RTX 3080/PCIe/SSE2", false},
      {"virgl (NVIDIA GeForce GTX 1080)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_software_renderer(c.renderer), c.software) << c.renderer;
}

// Mesa's override for a software renderer holds for the web process's GL, so the probe must see it
// as well, GPU or not.
TEST(GlProbe, ForcedSoftwareRenderingIsSeen) {
  ASSERT_EQ(::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1), 0);
  const GlRendering rendering = probe_gl_rendering();
  ::unsetenv("LIBGL_ALWAYS_SOFTWARE");
  EXPECT_EQ(rendering, GlRendering::Software);
  EXPECT_NE(gl_rendering_script(rendering).find("software:true"), std::string_view::npos);
  EXPECT_TRUE(gl_rendering_script(GlRendering::Unknown).empty());
}

}  // namespace
}  // namespace qd::shell
