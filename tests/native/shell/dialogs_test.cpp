/*
 * Drives the message and file dialogs on a real X display and checks what their answer callbacks
 * receive when the user responds or the parent window goes away. The fixture connects GTK once for
 * the suite and keeps the display state and the server's process id in statics that the tests
 * share. Each test opens a parent, shows a dialog, pumps the main context until the dialog has
 * appeared, ends it, then pumps again before it looks at the answer. The pumping matters because
 * GTK handles these steps through its event loop.
 */
#include "shell/dialogs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace qd::shell {
namespace {

// The dialogs need an X server. Without a display the suite starts a private Xvfb of its own and
// ends it afterwards, so the test runs wherever the suite runs.
class DialogTest : public ::testing::Test {
 protected:
  // The order counts: GTK reads DISPLAY when it connects, so the private server must be up and
  // named there first. gtk_init_check reports failure instead of ending the process, which lets
  // SetUp skip the tests.
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) start_xvfb();
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to start for a test's windows
    ready_ = gtk_init_check(nullptr, nullptr);
  }

  static void TearDownTestSuite() {
    // The connection is closed while the server still runs. An X client that loses its server with
    // the connection open is ended by the I/O error handler, which would take the test process
    // with it.
    if (ready_) gdk_display_close(gdk_display_get_default());
    ready_ = false;
    // With a display from outside, xvfb_ stays -1 and nothing is signalled; kill with -1 would
    // reach every process the user may signal. Waiting for the child reaps it.
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      ::waitpid(xvfb_, nullptr, 0);
      xvfb_ = -1;
    }
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no X server could be reached or started";
    ::unsetenv("QUELMARIS_DRELVAUNT_TEST_DIALOG_ANSWERS");  // a person answers here, not the file
  }

  // Drains what is ready without blocking, then sleeps 5 ms, twenty times over: at least 100 ms in
  // all. One drain would not do, since events from the X server arrive later, in answer to
  // requests sent during it.
  static void pump() {
    for (int i = 0; i < 20; ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The shown dialog of this type (the file chooser falls back to a GtkFileChooserDialog on X11).
  static GtkDialog* find_dialog(GType type) {
    // The last visible match wins, and null means that none is shown. Hidden dialogs are passed
    // over.
    GtkDialog* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        found = GTK_DIALOG(l->data);
    // Only the list nodes are the caller's to free; the windows in it belong to GTK.
    g_list_free(all);
    return found;
  }

  // GTK keeps the reference to a toplevel, so each test ends its parent with gtk_widget_destroy.
  static GtkWindow* new_parent() {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(w);
    return GTK_WINDOW(w);
  }

 private:
  // Xvfb picks a free display itself and writes its number and a newline to the -displayfd pipe
  // once it is ready, so reading that line also waits for startup. On failure DISPLAY is left as
  // it was, and the tests are skipped.
  static void start_xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      // The descriptor has no close-on-exec flag, so it is still open under this number after the
      // exec.
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      return;
    }
    // Recorded before the read, so teardown reaps the child even if it never reports a number.
    xvfb_ = pid;
    std::string number;
    // The parent has closed its write end, so a child that exits early gives end of file here
    // instead of a read that hangs. A reported 99 becomes the display ":99".
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) ::setenv("DISPLAY", (":" + number).c_str(), 1);
  }

  static inline bool ready_ = false;
  static inline pid_t xvfb_ = -1;
};

TEST_F(DialogTest, MessageAnswersCancelWhenItsWindowGoes) {
  GtkWindow* parent = new_parent();
  int calls = 0;
  // Starts as the opposite of the expected answer, so only the callback can make the check below
  // pass.
  bool accepted = true;
  show_message(parent, {"Title", "Delete it?", "warning", true}, [&](bool a) {
    ++calls;
    accepted = a;
  });
  pump();
  ASSERT_NE(find_dialog(GTK_TYPE_MESSAGE_DIALOG), nullptr);
  EXPECT_EQ(calls, 0);
  gtk_widget_destroy(GTK_WIDGET(parent));
  pump();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(accepted);
  EXPECT_EQ(find_dialog(GTK_TYPE_MESSAGE_DIALOG), nullptr);
}

// A question with its own buttons: they say what they do, Cancel is the default (Enter keeps
// things as they are), and closing the dialog answers as Cancel does.
TEST_F(DialogTest, QuestionWithItsOwnButtonsDefaultsToCancel) {
  struct Case {
    int response;
    bool accepted;
  } cases[] = {{GTK_RESPONSE_DELETE_EVENT, false}, {GTK_RESPONSE_CANCEL, false}, {GTK_RESPONSE_OK, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    GtkWindow* parent = new_parent();
    // An empty optional equals neither true nor false, so a callback that never ran fails the
    // refusing cases too.
    std::optional<bool> answer;
    MessageRequest request{"Quit?", "Programs are still running", "warning", true};
    request.secondary = "Running: vim in Shell.";
    request.confirm_label = "_Quit and end programs";
    show_message(parent, request, [&](bool a) { answer = a; });
    pump();
    auto* dialog = find_dialog(GTK_TYPE_MESSAGE_DIALOG);
    ASSERT_NE(dialog, nullptr);
    // g_object_get hands back a copy of the string, which the caller frees.
    gchar* secondary = nullptr;
    g_object_get(dialog, "secondary-text", &secondary, nullptr);
    EXPECT_STREQ(secondary, "Running: vim in Shell.");
    g_free(secondary);
    auto* confirm = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_OK);
    auto* cancel = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_CANCEL);
    ASSERT_NE(confirm, nullptr);
    ASSERT_NE(cancel, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(confirm)), "_Quit and end programs");
    EXPECT_TRUE(gtk_widget_has_default(cancel));
    // The custom label sits on the OK response, and the dialog has no Yes button beside it.
    EXPECT_EQ(gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_YES), nullptr);
    gtk_dialog_response(dialog, c.response);
    pump();
    EXPECT_EQ(answer, c.accepted);
    gtk_widget_destroy(GTK_WIDGET(parent));
    pump();
  }
}

TEST_F(DialogTest, MessageAnswersOnceWhenAnsweredFirst) {
  GtkWindow* parent = new_parent();
  int calls = 0;
  bool accepted = false;
  show_message(parent, {"Title", "Go on?", "info", true}, [&](bool a) {
    ++calls;
    accepted = a;
  });
  pump();
  auto* dialog = find_dialog(GTK_TYPE_MESSAGE_DIALOG);
  ASSERT_NE(dialog, nullptr);
  gtk_dialog_response(dialog, GTK_RESPONSE_OK);
  pump();
  // The dialog is already answered; losing the parent afterwards must not bring a second call.
  gtk_widget_destroy(GTK_WIDGET(parent));
  pump();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(accepted);
}

TEST_F(DialogTest, ChooserAnswersNothingWhenItsWindowGoes) {
  GtkWindow* parent = new_parent();
  int calls = 0;
  // Seeded with an entry, so an empty list at the end proves that the callback delivered one.
  std::vector<std::string> picked = {"unset"};
  show_chooser(parent, ChooserKind::Open, FileDialog{}, false, [&](std::vector<std::string> p) {
    ++calls;
    picked = std::move(p);
  });
  pump();
  EXPECT_EQ(calls, 0);
  gtk_widget_destroy(GTK_WIDGET(parent));
  pump();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(picked.empty());
}

TEST_F(DialogTest, ChooserAnswersOnceWhenCancelledFirst) {
  GtkWindow* parent = new_parent();
  int calls = 0;
  show_chooser(parent, ChooserKind::Open, FileDialog{}, false, [&](std::vector<std::string>) { ++calls; });
  pump();
  auto* dialog = find_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(dialog, nullptr);
  gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
  pump();
  EXPECT_EQ(calls, 1);
  // The cancel was already reported, so the count has to stay at one after the parent goes.
  gtk_widget_destroy(GTK_WIDGET(parent));
  pump();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qd::shell
