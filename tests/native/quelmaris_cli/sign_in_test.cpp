#include "quelmaris_cli/sign_in.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "cli_fixture.hpp"
#include "quelmaris_cli/session_files.hpp"
#include "support/files.hpp"

namespace qd::cli::test {
namespace {

using namespace std::chrono_literals;

using SignIn = CliTest;

TEST_F(SignIn, LoginSendsThePasswordOnlyOnStandardInput) {
  auto agent = FakeProgram::agent(dir("bin"), "1.13.45");
  agent.read_stdin("login", "all").out("login", "\n  Logged in successfully as ada\n\n");
  set_path({agent.folder()});
  struct Case {
    const char* email;
    const char* password;
    std::string sent;
  } cases[] = {{"  ada@example.com ", "pw", "pw\n"}, {"ada@example.com", " ", " \n"}};
  for (const auto& c : cases) {
    auto r = cli_login(std::nullopt, c.email, c.password, cache_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "Logged in successfully as ada");
    auto call = agent.calls().back();
    EXPECT_EQ(call.argv, args({"login", "-e", "ada@example.com"}));
    EXPECT_EQ(call.stdin_bytes, c.sent);
    EXPECT_EQ(call.env, identity_env());
  }
  // Checks before anything runs: the e-mail first.
  const std::size_t runs = agent.call_count();
  EXPECT_EQ(error_of(cli_login(std::nullopt, " \t", "", cache_)), "Email is required.");
  EXPECT_EQ(error_of(cli_login(std::nullopt, "a@b", "", cache_)), "Password is required.");
  EXPECT_EQ(agent.call_count(), runs);
}

TEST_F(SignIn, LoginOutcomes) {
  auto agent = FakeProgram::agent(dir("bin"), "1.13.45");
  agent.read_stdin("login", "all");
  const std::string program = agent.path().string();
  struct Case {
    const char* name;
    const char* out;
    int status;
    std::string failure;  // empty: success
  } cases[] = {
      {"success phrase, exit 1", "\n  Logged in successfully  \nbut saving failed\n", 1, "Logged in successfully"},
      {"wrong password", "  \nInvalid credentials.\nTry again.\n", 1, "Invalid credentials."},
      {"silent failure", " \n\n", 1, "Login failed. Check your email and password and try again."},
      {"exit 0 without the phrase", "Welcome\n", 0, "Welcome"},
  };
  for (const auto& c : cases) {
    agent.out("login", c.out).exit_status("login", c.status);
    EXPECT_EQ(error_of(cli_login(program, "a@b", "pw", cache_)), c.failure) << c.name;
  }
}

TEST_F(SignIn, LoginTimeOutKillsTheGroup) {
  auto agent = FakeProgram::agent(dir("bin"), "1.13.45");
  // Reads the password, then waits (in a child "sleep") for input that never comes.
  agent.read_stdin("login", "line").delay("login", "30");
  auto r = cli_login(agent.path().string(), "a@b", "pw", cache_, 1s);
  EXPECT_EQ(error_of(r), "Login timed out after 1s. Check your network connection and try again.");
  auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(process_group_gone(calls[0].pid));
}

TEST_F(SignIn, AgentThatExitsUnreadDoesNotEndTheProcess) {
  auto agent = FakeProgram::agent(dir("bin"), "1.13.45");
  agent.out("login", "Usage: quelmaris login\n").exit_status("login", 2);
  // More than a pipe holds, so the write meets a reader that has gone.
  const std::string password(1 << 20, 'p');
  auto r = cli_login(agent.path().string(), "a@b", password, cache_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == "Failed to send credentials: Broken pipe (os error 32)" || r.error() == "Usage: quelmaris login")
      << r.error();
  EXPECT_EQ(r.error().find("ppp"), std::string::npos);
}

TEST_F(SignIn, MissingAgentByBareName) {
  set_path({dir("empty")});
  const std::string missing = "Quelmaris CLI not found. Install it from: " + std::string(build::cli_download_page_url);
  EXPECT_TRUE(missing.ends_with("#product-cli"));
  EXPECT_EQ(error_of(cli_login(std::nullopt, "a@b", "pw", cache_)), missing);
  EXPECT_EQ(error_of(open_login_terminal(std::nullopt, cache_)), missing);
}

TEST_F(SignIn, TerminalLogin) {
  // The agent lives in a folder whose name needs quoting.
  auto agent = FakeProgram::agent(dir("it's dir"), "1.13.45");
  agent.out("login", "Logged in successfully\n");
  FakeProgram terminal(dir("term"), "x-terminal-emulator");
  // The signals the terminal started with: this process ignores SIGPIPE, the terminal must not.
  terminal.run("-e", "grep '^SigIgn:' /proc/$$/status > \"$rec/sigign\"\n");
  set_path({terminal.folder()});
  EXPECT_EQ(error_of(open_login_terminal(agent.path().string(), cache_)), "");
  // The terminal starts detached; its record is whole only once the call has ended.
  auto ended = [&] {
    auto c = terminal.calls();
    return !c.empty() && c[0].end_ns != 0;
  };
  for (int i = 0; i < 200 && !ended(); ++i) std::this_thread::sleep_for(50ms);
  auto calls = terminal.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_NE(calls[0].end_ns, 0) << "the terminal never finished its run";
  const std::string script = login_terminal_script(agent.path().string());
  EXPECT_EQ(calls[0].argv, std::vector<std::string>({"-e", "sh", "-lc", script}));
  // No identification variables for the terminal.
  EXPECT_EQ(calls[0].env.at("QUELMARIS_SOURCE_PRODUCT_ID"), "<unset>");
  const std::string ignored = qd::test::read_file(terminal.path().string() + ".fake/calls/1/sigign");
  ASSERT_TRUE(ignored.starts_with("SigIgn:")) << ignored;
  const unsigned long long mask = std::stoull(ignored.substr(7), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << ignored;

  // The script itself, as the terminal would run it, with Enter pressed at the end.
  qd::test::put_file(env_.root() / "enter", "\n");
  ProcessCommand sh{"/bin/sh", {"-c", "/bin/sh -lc \"$0\" < '" + (env_.root() / "enter").string() + "'", script}, {}, {}};
  auto ran = run_checked(sh, 20);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_NE(ran->find("Return to Quelmaris Drelvaunt and click Refresh status."), std::string::npos) << *ran;
  ASSERT_EQ(agent.call_count(), 1u);
  EXPECT_EQ(agent.calls()[0].argv, args({"login"}));

  // No terminal at all.
  set_path({dir("empty")});
  EXPECT_EQ(error_of(open_login_terminal(agent.path().string(), cache_)),
            "Could not find a desktop terminal to run quelmaris login. Open a terminal and run: quelmaris login");
}

TEST(ShellQuote, SingleQuotes) {
  EXPECT_EQ(quote_for_shell("/opt/it's/q"), "'/opt/it'\\''s/q'");
  EXPECT_EQ(quote_for_shell(""), "''");
}

TEST_F(SignIn, Logout) {
  const fs::path session = env_.home() / ".quelmaris/auth.json";
  set_path({dir("empty")});
  // The agent missing, one session file: success, and the file is gone.
  qd::test::put_file(session, R"({"token":"t"})");
  auto cleared = cli_logout(std::nullopt, cache_);
  EXPECT_EQ(cleared.value_or(""), "Logged out (cleared local session; CLI logout reported: Quelmaris CLI not found on PATH.).");
  EXPECT_FALSE(fs::exists(session));
  // None left: the agent's failure.
  EXPECT_EQ(error_of(cli_logout(std::nullopt, cache_)), "Quelmaris CLI not found on PATH.");

  auto agent = FakeProgram::agent(dir("bin"), "1.13.45");
  set_path({agent.folder()});
  cache_.clear();
  EXPECT_EQ(cli_logout(std::nullopt, cache_).value_or(""), "Logged out.");
  agent.out("logout", "Bye.\n");
  EXPECT_EQ(cli_logout(std::nullopt, cache_).value_or(""), "Bye.\n");
  EXPECT_EQ(agent.calls().back().argv, args({"logout"}));
  agent.out("logout", "network down\n").exit_status("logout", 1);
  EXPECT_EQ(error_of(cli_logout(std::nullopt, cache_)), "network down\n");
}

TEST_F(SignIn, Update) {
  auto agent = FakeProgram::agent(dir("bin"), "1.13.45");
  agent.out("update", "updated\n");
  set_path({agent.folder()});
  EXPECT_EQ(cli_update(std::nullopt, cache_).value_or(""),
            "updated\n\nActive CLI verified: 1.13.45 at " + agent.path().string());
  // Afterwards the agent prints no version: the update ran, yet nothing can be executed.
  agent.run("update", "printf '' > \"$conf/--version.out\"\n");
  EXPECT_EQ(error_of(cli_update(std::nullopt, cache_)), "Update completed, but Drelvaunt could not execute the updated CLI");
  agent.exit_status("update", 3).out("update", "update failed\n");
  EXPECT_EQ(error_of(cli_update(agent.path().string(), cache_)), "update failed\n");
}

// ---- session files ----

void touch(const fs::path& p, long long sec, long nsec = 0) {
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

class SessionFiles : public CliTest {
 protected:
  fs::path home_file(const char* name) const { return env_.home() / ".quelmaris" / name; }
  fs::path config_file() const { return env_.home() / ".config/quelmaris-cli/config.json"; }
  void put(const fs::path& p, std::string_view text, long long sec, long nsec = 0) {
    qd::test::put_file(p, text);
    touch(p, sec, nsec);
  }
  std::string chosen() {
    auto v = read_cli_config();
    return v ? v->value("tag", std::string("?")) : std::string("none");
  }
};

TEST_F(SessionFiles, CandidateList) {
  env_.set("APPDATA", "/appdata");
  const fs::path h = env_.home(), c = env_.home() / ".config";
  const std::vector<fs::path> expected = {
      h / ".quelmaris/config.json", h / ".quelmaris/auth.json", h / ".quelmaris/session.json",
      c / "quelmaris-cli/config.json", c / "quelmaris-cli-nodejs/Config/config.json", c / "quelmaris-cli-nodejs/config.json",
      "/appdata/quelmaris-cli-nodejs/Config/config.json", "/appdata/quelmaris-cli/config.json"};
  EXPECT_EQ(cli_config_paths(), expected);
  env_.set("APPDATA", std::nullopt);
  env_.set("XDG_CONFIG_HOME", "relative/not/used");
  auto without = cli_config_paths();
  ASSERT_EQ(without.size(), 6u);
  EXPECT_EQ(without[3], c / "quelmaris-cli/config.json");
}

TEST_F(SessionFiles, Choice) {
  // The data object is the session.
  put(home_file("config.json"), R"({"data":{"tag":"inner","token":"t"},"tag":"outer"})", 1000);
  EXPECT_EQ(chosen(), "inner");
  // The newest file is retired (at the top or in its data): the next choice is made.
  put(home_file("auth.json"), R"({"tag":"retired","token":"t","credentialsRetired":true})", 2000);
  put(home_file("session.json"), R"({"data":{"tag":"retired2","token":"t","credentialsRetired":true}})", 3000);
  EXPECT_EQ(chosen(), "inner");
  // A newer configuration-folder file without a token loses to an older home file.
  put(config_file(), R"({"tag":"config-no-token"})", 5000);
  EXPECT_EQ(chosen(), "inner");
  // With a token it competes, and the newest wins.
  put(config_file(), R"({"tag":"config-token","accessToken":"x"})", 5000);
  EXPECT_EQ(chosen(), "config-token");
  fs::remove(config_file());
  // The newest home file has no token: it wins, and holds no token.
  put(home_file("auth.json"), R"({"tag":"newer-no-token"})", 4000);
  EXPECT_EQ(chosen(), "newer-no-token");
  EXPECT_FALSE(has_cli_token(*read_cli_config()));
  // The same time: a token beats none; both with one, the lower index.
  put(home_file("auth.json"), R"({"tag":"auth-no-token"})", 1000);
  EXPECT_EQ(chosen(), "inner");
  put(home_file("auth.json"), R"({"tag":"auth-token","authToken":"y"})", 1000);
  EXPECT_EQ(chosen(), "inner");
  put(home_file("auth.json"), R"({"tag":"auth-token","authToken":"y"})", 1000, 1);
  EXPECT_EQ(chosen(), "auth-token");  // one nanosecond newer
  // Unreadable, not JSON, or refused by the strict reader: passed over.
  for (const std::string& text : {std::string("not json"), std::string(R"({"tag":"twice","tag":"again","token":"t"})"),
                                 R"({"tag":"deep","token":"t","x":)" + std::string(600, '[') + std::string(600, ']') + "}"}) {
    put(home_file("auth.json"), text, 9000);
    EXPECT_EQ(chosen(), "inner") << text.substr(0, 40);
  }
  fs::remove(home_file("auth.json"));
  fs::create_directories(home_file("auth.json"));
  EXPECT_EQ(chosen(), "inner");
}

TEST(SessionFields, Lookups) {
  const json v = json::parse(R"({"token":7,"accessToken":"  a  ","user":{"email":"u@x","id":5,"user_id":"u9"},"email":null})");
  EXPECT_EQ(first_string_field(v, {"authToken", "token", "accessToken"}), "  a  ");
  EXPECT_EQ(first_string_field(v, {"email"}), std::nullopt);
  EXPECT_EQ(user_string_field(v, {"email"}), "u@x");
  EXPECT_EQ(user_string_field(v, {"id", "userId", "user_id"}), "u9");
  EXPECT_TRUE(has_cli_token(v));
  EXPECT_EQ(session_token(v), "a");
  EXPECT_FALSE(has_cli_token(json::parse(R"({"authToken":"  "})")));
  EXPECT_EQ(session_token(json::parse(R"({"authToken":"a\u0001b"})")), std::nullopt);
  EXPECT_EQ(normalize_base_url("  https://x.example///  ", "d"), "https://x.example");
  EXPECT_EQ(normalize_base_url(" / ", "d"), "d");
}

}  // namespace
}  // namespace qd::cli::test
