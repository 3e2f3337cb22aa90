#include "app/commands.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <future>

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
  // An empty HOME falls back to the user database.
  env.set("HOME", "");
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(call(d, "home_directory").json_text, json(std::string(pw->pw_dir)).dump());
  // Names that are no command stay unhandled, whatever their case or blanks.
  for (const char* name : {"Platform", "platform ", "app", "app_versio"})
    EXPECT_FALSE(d.invoke(name, json::object(), {}, [](Reply) {})) << name;
}

}  // namespace
}  // namespace qd
