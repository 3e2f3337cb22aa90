#include "app/commands.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "core/task_pool.hpp"

#include "support/temp_env.hpp"

namespace qd {
namespace {

Reply call(const Dispatcher& d, std::string_view name) {
  std::promise<Reply> p;
  EXPECT_TRUE(d.invoke(name, json::object(), {}, [&](Reply r) { p.set_value(std::move(r)); })) << name;
  return p.get_future().get();
}

TEST(StartupCommands, VersionPlatformAndHome) {
  Dispatcher d(nullptr);
  app::register_all_commands(d);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call(d, "app_version").json_text, "\"2.2.2\"");
    EXPECT_EQ(call(d, "platform").json_text, "\"linux\"");
  }
  test::TempEnv env;
  EXPECT_EQ(call(d, "home_directory").json_text, json(env.home().string()).dump());
  // An empty HOME falls back to the user database, and so does one that would name a folder
  // relative to the working folder.
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  for (const char* home : {"", "relative/home", "."}) {
    SCOPED_TRACE(home);
    env.set("HOME", home);
    EXPECT_EQ(call(d, "home_directory").json_text, json(std::string(pw->pw_dir)).dump());
  }
  // A name that is not UTF-8 is shown with U+FFFD in place of each bad byte.
  env.set("HOME", "/tmp/home-\xff");
  EXPECT_EQ(call(d, "home_directory").json_text, "\"/tmp/home-\xef\xbf\xbd\"");
  // Names that are no command stay unhandled, whatever their case or blanks.
  for (const char* name : {"Platform", "platform ", "app", "app_versio"})
    EXPECT_FALSE(d.invoke(name, json::object(), {}, [](Reply) {})) << name;
}

// Without HOME the answer comes from the user database, which may wait on files or a directory
// service; the calling (GTK) thread does not.
TEST(StartupCommands, HomeDirectoryIsAnsweredOffTheCallingThread) {
  TaskPool pool;
  Dispatcher d(&pool);
  app::register_all_commands(d);
  test::TempEnv env;
  env.set("HOME", "");
  std::promise<std::thread::id> answered;
  std::promise<Reply> reply;
  ASSERT_TRUE(d.invoke("home_directory", json::object(), {}, [&](Reply r) {
    answered.set_value(std::this_thread::get_id());
    reply.set_value(std::move(r));
  }));
  EXPECT_NE(answered.get_future().get(), std::this_thread::get_id());
  Reply r = reply.get_future().get();
  EXPECT_TRUE(r.ok) << r.message;
  // What stays on the calling thread touches memory only.
  for (const char* name : {"app_version", "platform"}) {
    std::thread::id on;
    ASSERT_TRUE(d.invoke(name, json::object(), {}, [&](Reply) { on = std::this_thread::get_id(); }));
    EXPECT_EQ(on, std::this_thread::get_id()) << name;
  }
}

}  // namespace
}  // namespace qd
