// The page's half of the bridge: the packed script, filled in with what only this process knows.
#include <string>
#include <string_view>

#include "shell/bridge_internal.hpp"

namespace qd::shell {

// The script keeps a mark, "$name$", where each value goes: this process's token, and the sizes
// the native side takes messages in, so that those are set once, on this side. The script is read
// once from start to end: a value filled in is never searched for marks itself.
std::string page_shim(const std::string& token) {
  struct Fill {
    std::string_view mark;
    std::string value;
  };
  const Fill fills[] = {
      {"$token$", token},
      {"$partChars$", std::to_string(kMessagePartChars)},
      {"$sketchTextChars$", std::to_string(kSketchTextChars)},
      {"$sketchChars$", std::to_string(kSketchChars)},
  };
  std::string shim;
  std::string_view rest = bridge_page_script;
  for (;;) {
    const Fill* next = nullptr;
    std::size_t at = std::string_view::npos;
    for (const Fill& fill : fills) {
      const std::size_t found = rest.find(fill.mark);
      if (found < at) {
        at = found;
        next = &fill;
      }
    }
    if (!next) return shim.append(rest);
    shim.append(rest.substr(0, at)).append(next->value);
    rest.remove_prefix(at + next->mark.size());
  }
}

}  // namespace qd::shell
