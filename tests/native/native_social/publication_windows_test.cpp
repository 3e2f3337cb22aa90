/*
 * Checks how publication windows are opened, registered, looked up, moved and handed to the
 * devtools actions. Most tests call the action functions directly with the fake window host and
 * the worker's state; a few go through the dispatcher to cover the caller rules and action names.
 * A tab is an entry in state_.tabs from id to window label, while the window itself lives in the
 * host, so the two can disagree once a window closes. Tests therefore create a tab first, change
 * the host behind the worker's back, and then see what the lookups report.
 */
#include "native_social/publication_windows.hpp"

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "fixture.hpp"
#include "native_social/devtools.hpp"
#include "native_social/uploads.hpp"

namespace qd::social {
namespace {

using nlohmann::json;
using testing::SocialTest;
using testing::failure;

TEST(ApprovedDestinations, Table) {
  // Built from the configured origin, so the row follows whatever host the build uses.
  const std::string ostrel = std::string(build::ostrel_origin) + "/connect";
  struct Case {
    std::string url;
    bool approved;
  };
  const Case cases[] = {
      {"https://www.tiktok.com/upload", true},
      {"https://www.tiktok.com:443/upload", true},
      {"https://WWW.TikTok.COM/upload", true},
      {"HTTPS://x.com/compose", true},
      {"https://studio.youtube.com/", true},
      {"https://web.facebook.com", true},
      {ostrel, true},
      {"https://www.tiktok.com:8443/upload", false},
      {"http://www.tiktok.com/upload", false},
      {"https://user@www.tiktok.com/", false},
      {"https://user:pw@www.tiktok.com/", false},
      {"https://:pw@www.tiktok.com/", false},
      {"https://evil.example\\@www.tiktok.com/", false},
      {"https://www.tiktok.com\\.evil.example/", false},
      // A page's URL parser reads a backslash as a slash; this check must not read it otherwise.
      {"https://x.com/a\\b", false},
      {"https://x.com\\/", false},
      {"https://x.com/?q=a b", false},
      {"https://upload.tiktok.com/", false},
      {"https://youtube.com/", false},
      {"https://x.com./", false},
      {"https://x.com.evil.example/", false},
      {"https://x.com /", false},
      {" https://x.com/", false},
      {"https://x.com/\tpath", false},
      {"https://x.com/\npath", false},
      {"https://x.com/\x7f", false},
      {"wss://x.com/", false},
      {"//x.com/", false},
      {"x.com", false},
      {"", false},
      {"https://127.0.0.1/", false},
      {"https://[::1]/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_approved_destination(c.url), c.approved) << c.url;
}

class Tabs : public SocialTest {
 protected:
  // Takes extra by value because it writes the url into it. The check is EXPECT and not ASSERT
  // because a fatal assertion cannot be used in a function that returns a value; after a failure
  // the caller goes on with id 0.
  std::uint64_t create(const std::string& url = "https://www.tiktok.com/upload", json extra = json::object()) {
    extra["url"] = url;
    auto made = tabs_create(host_, state_, extra);
    EXPECT_TRUE(made) << failure(made);
    return made ? (*made)["id"].get<std::uint64_t>() : 0;
  }
  // Must match the label the worker gives its windows, since the tests use it to find, close and
  // move them in the host.
  static std::string label(std::uint64_t id) { return "social-tab-" + std::to_string(id); }
};

// The console holds the focus first, so "active":true in the reply shows that the new window took
// it. No active key is passed, which makes focusing the default.
TEST_F(Tabs, CreateOpensAFocusedRemoteWindowAndRegistersIt) {
  host_.add_window("social-console", {});
  host_.set_focus("social-console");
  auto made = tabs_create(host_, state_, {{"url", "https://www.tiktok.com/upload"}});
  ASSERT_TRUE(made) << failure(made);
  const std::uint64_t id = (*made)["id"];
  // Compared as text to pin the key order. The tab and its window share one id.
  EXPECT_EQ(made->dump(), R"({"id":)" + std::to_string(id) + R"(,"windowId":)" + std::to_string(id) +
                              R"(,"url":"https://www.tiktok.com/upload","active":true,"status":"complete"})");
  auto window = host_.window(label(id)).value();
  EXPECT_TRUE(window.remote);
  EXPECT_EQ(window.title, tab_title);
  EXPECT_EQ(window.width, 1280);
  EXPECT_EQ(window.height, 900);
  // The registry stores the label, not a window handle, so each later call has to ask the host
  // whether that window still exists.
  EXPECT_EQ(state_.tabs.lock().value()->at(id), label(id));
  EXPECT_EQ(state_.next_id.load(), 1u);
}

// Only the boolean false keeps the focus in place. The text "false" and null both count as a
// request for focus, just as a missing key does.
TEST_F(Tabs, ActiveFalseLeavesTheFocusWhereItWas) {
  host_.add_window("social-console", {});
  for (const json& active : {json(false)}) {
    // Focus is put back before each creation, because the window made in the previous round may
    // have taken it.
    host_.set_focus("social-console");
    const std::uint64_t id = create("https://x.com/", {{"active", active}});
    EXPECT_EQ(host_.focused(), "social-console");
    EXPECT_EQ(tabs_get(host_, state_, {{"tabId", id}}).value()["active"], false);
  }
  for (const json& active : {json(true), json("false"), json(nullptr)}) {
    host_.set_focus("social-console");
    const std::uint64_t id = create("https://x.com/", {{"active", active}});
    EXPECT_EQ(host_.focused(), label(id)) << active;
  }
}

TEST_F(Tabs, IdsGrowAndNeverRepeat) {
  const std::uint64_t a = create();
  const std::uint64_t b = create();
  EXPECT_GT(b, a);
  EXPECT_EQ(state_.next_id.load(), 2u);
}

// A missing url, a url that is not text and data that is not an object all give the same message;
// a readable url that is not approved gives another.
TEST_F(Tabs, CreateRefusals) {
  struct Case {
    json data;
    std::string_view message;
  };
  const Case cases[] = {
      {json::object(), missing_destination_message},
      {{{"url", 5}}, missing_destination_message},
      {json::array(), missing_destination_message},
      {{{"url", "https://evil.example/"}}, unapproved_create_message},
      {{{"url", "http://x.com/"}}, unapproved_create_message},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(tabs_create(host_, state_, c.data)), c.message) << c.data;
  // The destination below is approved, so the refusal can only come from the host. Registration
  // must follow a successful build, or the list of tabs would hold an id that never had a window.
  host_.refuse_requests(true);
  EXPECT_FALSE(tabs_create(host_, state_, {{"url", "https://x.com/"}}));
  EXPECT_TRUE(state_.tabs.lock().value()->empty()) << "a window that was not built is not registered";
  EXPECT_EQ(host_.opened(), 0u);
}

// Unknown means the id is not in the registry; closed means it is there but its window is gone.
// The two have separate messages, which works only because closing a window does not erase its
// entry.
TEST_F(Tabs, LookupsTellUnknownFromClosed) {
  const std::uint64_t id = create();
  // An id of the wrong type, a negative one and a fractional one are reported as unknown and not
  // as a decoding error. The text form of a real id is not converted either.
  for (const json& data : {json{{"tabId", id + 1}}, json::object(), json{{"tabId", std::to_string(id)}},
                           json{{"tabId", -1}}, json{{"tabId", 1.5}}}) {
    EXPECT_EQ(failure(tabs_get(host_, state_, data)), tab_unknown_message) << data;
    EXPECT_EQ(failure(window_get(host_, state_, data)), tab_unknown_message) << data;
  }
  host_.close(label(id));
  // The four actions share one signature, so a single loop can call them through pointers.
  for (auto* action : {&tabs_get, &tabs_update, &window_get, &window_update})
    EXPECT_EQ(failure((*action)(host_, state_, {{"tabId", id}})), tab_closed_message);
  EXPECT_EQ(state_.tabs.lock().value()->size(), 1u) << "the entry outlives its window";
}

TEST_F(Tabs, UpdateWithOnlyTheTabChangesNothing) {
  host_.add_window("social-console", {});
  host_.set_focus("social-console");
  // Opened without focus, so that an update which wrongly focused the tab would move the focus
  // away from the console and be caught.
  const std::uint64_t id = create("https://x.com/home", {{"active", false}});
  auto info = tabs_update(host_, state_, {{"tabId", id}});
  ASSERT_TRUE(info) << failure(info);
  EXPECT_EQ((*info)["url"], "https://x.com/home");
  EXPECT_EQ((*info)["active"], false);
  EXPECT_EQ(host_.navigations(), 0u);
  EXPECT_EQ(host_.focused(), "social-console");
  // active false and a non-text url are not requests either.
  ASSERT_TRUE(tabs_update(host_, state_, {{"tabId", id}, {"active", false}, {"url", nullptr}}));
  EXPECT_EQ(host_.navigations(), 0u);
  EXPECT_EQ(host_.focused(), "social-console");
}

// The same site list guards navigation as creation, but with its own message. A refused url must
// leave the window on its old page, and the reply to an accepted update already shows the new url
// and focus.
TEST_F(Tabs, UpdateNavigatesOnlyToApprovedSitesAndFocusesOnRequest) {
  const std::uint64_t id = create("https://x.com/home", {{"active", false}});
  EXPECT_EQ(failure(tabs_update(host_, state_, {{"tabId", id}, {"url", "https://evil.example/"}})),
            unapproved_update_message);
  EXPECT_EQ(host_.window(label(id))->url, "https://x.com/home");
  auto info = tabs_update(host_, state_, {{"tabId", id}, {"url", "https://www.instagram.com/"}, {"active", true}});
  ASSERT_TRUE(info) << failure(info);
  EXPECT_EQ((*info)["url"], "https://www.instagram.com/");
  EXPECT_EQ((*info)["active"], true);
}

// The list is filtered against the host's open windows, since closed tabs stay registered. With
// both closed the answer is an empty array, not null or an error.
TEST_F(Tabs, ListLeavesClosedWindowsOut) {
  const std::uint64_t a = create("https://x.com/a");
  const std::uint64_t b = create("https://x.com/b");
  host_.close(label(a));
  auto list = tabs_list(host_, state_);
  ASSERT_TRUE(list) << failure(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], b);
  host_.close(label(b));
  EXPECT_EQ(tabs_list(host_, state_).value(), ordered_json::array());
}

// Sizes are reported in physical pixels: at scale 2 the 1280 by 900 window reads as 2560 by 1800.
TEST_F(Tabs, WindowGetAndUpdateRestoreToTheFixedSize) {
  host_.set_scale(2);
  const std::uint64_t id = create();
  EXPECT_EQ(window_get(host_, state_, {{"tabId", id}}).value().dump(),
            R"({"id":)" + std::to_string(id) + R"(,"width":2560,"height":1800,"state":"normal"})");
  // Minimized and shrunk as well, so the update has to undo both. Asking for the normal state
  // restores the fixed size and not the last one, 300 by 200.
  host_.minimize(label(id));
  host_.resize_window(label(id), 300, 200);
  EXPECT_EQ(window_get(host_, state_, {{"tabId", id}}).value()["state"], "minimized");
  auto updated = window_update(host_, state_, {{"tabId", id}, {"state", "normal"}, {"focused", true}});
  ASSERT_TRUE(updated) << failure(updated);
  // The update replies with the id alone, so the resulting state has to be read with window_get.
  EXPECT_EQ(updated->dump(), R"({"id":)" + std::to_string(id) + "}");
  auto after = window_get(host_, state_, {{"tabId", id}}).value();
  EXPECT_EQ(after["state"], "normal");
  EXPECT_EQ(after["width"], 2560);
  EXPECT_EQ(after["height"], 1800);
}

TEST_F(Tabs, ConsoleOpensOnceAndIsNeverReloaded) {
  ASSERT_TRUE(show_social_console(host_, true));
  auto console = host_.window("social-console").value();
  EXPECT_EQ(console.url, "drelvaunt://localhost/social/index.html");
  EXPECT_EQ(console.title, console_title);
  EXPECT_EQ(console.width, 760);
  EXPECT_EQ(console.height, 860);
  // The fragment serves as a marker: a reload or a second window at the start address would lose
  // it.
  host_.set_url("social-console", "drelvaunt://localhost/social/index.html#worker");
  // Another window takes the focus, so the second call has to bring the console forward to pass.
  host_.add_window("main", {});
  host_.set_focus("main");
  ASSERT_TRUE(show_social_console(host_, true));
  EXPECT_EQ(host_.opened(), 1u);
  EXPECT_EQ(host_.focused(), "social-console");
  EXPECT_EQ(host_.window("social-console")->url, "drelvaunt://localhost/social/index.html#worker") << "not reloaded";
  // The console already exists, yet a host that refuses requests still makes the call fail; the
  // error is passed on and not swallowed.
  host_.refuse_requests(true);
  EXPECT_FALSE(show_social_console(host_, true));
}

// The first call opens the console and the second, made from the console's own label, finds it
// there, so the count of opened windows stays at one.
TEST_F(Tabs, OpenSocialConsoleOnlyFromTheAppsWindows) {
  for (const char* label : {"main", "social-console"}) {
    Reply r = call("open_social_console", json::object(), label, "drelvaunt://localhost/index.html");
    EXPECT_TRUE(r.ok) << label << ": " << r.message;
    EXPECT_EQ(r.json_text, "null");
  }
  EXPECT_EQ(host_.opened(), 1u);
  // These calls use the fixture's default page, which is the console's own, so the label alone
  // causes the refusal. "Main" shows that case counts.
  for (const char* label : {"social-tab-1", "ecosystem-sign-in", "Main"}) {
    Reply r = call("open_social_console", json::object(), label);
    EXPECT_EQ(r.message, open_from_app_message) << label;
  }
}

// Adds real uploads to the tab helpers, because file input commands are accepted only for paths
// the worker wrote itself.
class DevTools : public Tabs {
 protected:
  // Returns the full path under the cache folder, the form in which a page script names the file
  // in "files". Each call needs a different uuid to get a separate file.
  std::string upload(const std::string& uuid) {
    const std::string name = std::string(upload_folder_prefix) + uuid + ".png";
    EXPECT_TRUE(save_upload(state_, {{"filename", name}, {"url", "data:image/png;base64,aGk="}}));
    return (app_cache_dir().value() / name).string();
  }
};

// The order is: a method given as text, a method on the list, an owned upload for file inputs, the
// tab, and last the devtools connection. Rows with two faults prove it: an unlisted method on an
// unknown tab reports the method, while an owned upload on an unknown tab reports the tab.
TEST_F(DevTools, ChecksComeInTheirOrder) {
  const std::uint64_t id = create();
  const std::string own = upload("3b1f8c2e-9d4a-4e6b-8f7c-0123456789ab");
  const std::string other = upload("3b1f8c2e-9d4a-4e6b-8f7c-00000000000b");
  // Uploads are ordered by id, so the last entry is the newest, here the file behind other. The id
  // is copied out so that the lock is released before remove_upload runs.
  const std::uint64_t removed_id = state_.uploads.lock().value()->rbegin()->first;
  ASSERT_TRUE(remove_upload(state_, {{"id", removed_id}}));
  struct Case {
    const char* name;
    json data;
    std::string_view message;
  };
  const Case cases[] = {
      {"no method", {{"tabId", id}}, missing_method_message},
      {"method a number", {{"tabId", id}, {"method", 1}}, missing_method_message},
      {"direct evaluation", {{"tabId", id}, {"method", "Runtime.evaluate"}}, unsupported_native_action_message},
      {"case of a method", {{"tabId", id}, {"method", "dom.focus"}}, unsupported_native_action_message},
      {"outside the thirteen, unknown tab", {{"tabId", id + 9}, {"method", "Network.enable"}},
       unsupported_native_action_message},
      {"files missing", {{"tabId", id}, {"method", "DOM.setFileInputFiles"}, {"params", {{"nodeId", 1}}}},
       missing_owned_upload_message},
      {"params not an object", {{"tabId", id}, {"method", "DOM.setFileInputFiles"}, {"params", json::array({own})}},
       missing_owned_upload_message},
      {"two files", {{"tabId", id}, {"method", "DOM.setFileInputFiles"}, {"params", {{"files", {own, own}}}}},
       not_owned_upload_message},
      {"never written", {{"tabId", id}, {"method", "DOM.setFileInputFiles"}, {"params", {{"files", {"/etc/passwd"}}}}},
       not_owned_upload_message},
      {"removed upload", {{"tabId", id}, {"method", "DOM.setFileInputFiles"}, {"params", {{"files", {other}}}}},
       not_owned_upload_message},
      {"own upload, unknown tab", {{"tabId", id + 9}, {"method", "DOM.setFileInputFiles"}, {"params", {{"files", {own}}}}},
       tab_unknown_message},
      {"open approved window", {{"tabId", id}, {"method", "DOM.getDocument"}}, devtools_unavailable_message},
      {"own upload into it", {{"tabId", id}, {"method", "DOM.setFileInputFiles"}, {"params", {{"files", {own}}}}},
       devtools_unavailable_message},
  };
  // The last two rows pass every earlier check and end at the unavailable connection, which is the
  // furthest a command gets in these tests.
  for (const auto& c : cases) EXPECT_EQ(failure(devtools_command(host_, state_, c.data)), c.message) << c.name;
}

// The site is checked against the window's current address at the time of the command, not the one
// it was opened with, because a page can navigate without tabs_update.
TEST_F(DevTools, AWindowThatLeftTheApprovedSitesOrClosedIsRefused) {
  const std::uint64_t id = create();
  host_.set_url(label(id), "https://elsewhere.example/phish");
  EXPECT_EQ(failure(devtools_command(host_, state_, {{"tabId", id}, {"method", "DOM.getDocument"}})),
            unapproved_site_message);
  host_.close(label(id));
  EXPECT_EQ(failure(devtools_command(host_, state_, {{"tabId", id}, {"method", "DOM.getDocument"}})), tab_closed_message);
}

// A failed attach must not leave the id in the set. If it did, the next attach would take the
// early success shown below and claim events that never arrive.
TEST_F(DevTools, AttachFailsAndLeavesTheSetAsItWas) {
  const std::uint64_t id = create();
  EXPECT_EQ(failure(debugger_attach(host_, state_, {{"tabId", id}, {"version", "1.3"}})), events_unavailable_message);
  EXPECT_TRUE(state_.debugger_tabs.lock().value()->empty());
  EXPECT_EQ(failure(debugger_attach(host_, state_, {{"tabId", id + 1}})), tab_unknown_message);
  // A tab already in the set answers at once.
  state_.debugger_tabs.lock().value()->insert(id);
  EXPECT_TRUE(debugger_attach(host_, state_, {{"tabId", id}}));
  EXPECT_EQ(drain_devtools_events(state_).value(), json::array());
  // Events are queued by hand, since no attach succeeds here. Draining returns the queue and
  // empties it, so each event is delivered once.
  state_.events->lock().value()->push_back({{"tabId", id}, {"method", "Page.loadEventFired"}, {"params", {}}});
  EXPECT_EQ(drain_devtools_events(state_).value().size(), 1u);
  EXPECT_EQ(drain_devtools_events(state_).value(), json::array()) << "drained";
}

// Checks that every action name reaches its function and its result comes back through the bridge.
// The tab is created first because the later calls need its id, and events is empty since the
// attach before it failed.
TEST_F(DevTools, TheNineActionsThroughTheBridge) {
  Reply made = host("tabs_create", {{"url", "https://www.tiktok.com/upload"}, {"active", false}});
  ASSERT_TRUE(made.ok) << made.message;
  const std::uint64_t id = json::parse(made.json_text)["id"];
  EXPECT_TRUE(host("tabs_get", {{"tabId", id}}).ok);
  EXPECT_TRUE(host("tabs_update", {{"tabId", id}}).ok);
  EXPECT_EQ(json::parse(host("tabs_list").json_text).size(), 1u);
  EXPECT_TRUE(host("window_get", {{"tabId", id}}).ok);
  EXPECT_TRUE(host("window_update", {{"tabId", id}}).ok);
  EXPECT_EQ(host("cdp", {{"tabId", id}, {"method", "DOM.getDocument"}}).message, devtools_unavailable_message);
  EXPECT_EQ(host("debugger_attach", {{"tabId", id}}).message, events_unavailable_message);
  Reply events = host("events");
  EXPECT_EQ(events.json_text, "[]");
}

}  // namespace
}  // namespace qd::social
