#pragma once
// An X server of the test's own (Xvfb), for programs that put a window in front of the user,
// and the user's side of the keyring's prompt, played with xdotool.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace qd::test {

class XDisplay {
 public:
  // Starts Xvfb on a free display number, listening on no TCP port. Fails the test (and returns
  // null) when it does not come up.
  static std::unique_ptr<XDisplay> start(const std::filesystem::path& dir);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // ":N", as DISPLAY takes it.
  const std::string& name() const { return name_; }

 private:
  XDisplay() = default;
  std::string name_;
  pid_t pid_ = -1;
};

enum class PromptAnswer {
  // Types the password into both fields and presses Enter.
  ChoosePassword,
  // Presses Escape.
  Cancel,
};

// Waits (up to a minute) for the keyring's prompt window on the display, lets `not_before` pass
// since the call (a person reads before typing), answers it and waits for the window to go.
// The empty string when all of that happened, else what went wrong and the script's output.
std::string answer_keyring_prompt(const XDisplay& display, PromptAnswer answer, const std::string& password,
                                  std::chrono::milliseconds not_before);

}  // namespace qd::test
