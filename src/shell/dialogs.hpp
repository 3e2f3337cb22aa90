#pragma once
// Native dialogs shown without nesting the main loop. Each answers its done exactly once: with the
// person's answer, or as cancelled when its parent window goes away first (GTK destroys a dialog
// with its parent and then never sends the response). Main thread only.
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/call_decode.hpp"

namespace qd::shell {

struct MessageRequest {
  std::string title;
  std::string message;
  std::string kind = "info";
  bool with_cancel = false;
  // A question of its own: the message is its heading, secondary the text below it, and the two
  // buttons say what they do; Cancel is the default, so Enter and Escape both keep things as
  // they are.
  std::string secondary{};
  std::string confirm_label{};
};

// done gets whether the person confirmed.
void show_message(GtkWindow* parent, const MessageRequest& request, std::function<void(bool)> done);

enum class ChooserKind { Open, OpenFolder, Save };

// done gets the picked paths as the file system has them, none when cancelled. A save chooser
// opens in the default path when default_is_folder, else proposes it as the file; the caller finds
// out which off the GTK thread.
void show_chooser(GtkWindow* parent, ChooserKind kind, const FileDialog& options, bool default_is_folder,
                  std::function<void(std::vector<std::string>)> done);

}  // namespace qd::shell
