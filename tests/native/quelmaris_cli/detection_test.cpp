/*
 * Drives detection of the command-line agent with fake programs that record how they were called.
 * The first tests take version text apart without running anything: a token becomes its trimmed
 * word plus a list of numbers, and the lists decide which version is higher. The fixture tests
 * then put fakes into folders, point PATH at them and ask the fixture's cache for the best copy,
 * checking both the answer and the number of probes. Time in the cache tests comes from a clock
 * moved by hand, so each expiry is stepped over exactly. Since found and not-found answers are
 * remembered, a test that changes PATH must clear the cache or advance the clock before asking
 * again.
 */
#include "quelmaris_cli/detection.hpp"

#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_fixture.hpp"

namespace qd::cli::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// An empty word means the token must be refused; the key of such a case is never compared.
struct KeyCase {
  const char* token;
  std::optional<std::string> word;
  VersionKey key;
};

// Letters and brackets are trimmed from both ends, then what is left must be at least three
// numbers joined by dots. "v2.0.1-beta" trims to "2.0.1", but "1.2.3-rc.1" ends in a digit, so
// nothing is cut and the piece "3-rc" refuses it. A leading dot is not trimmed either: ".1.2.3"
// keeps an empty first piece. One plus sign before digits is accepted, while a plus alone is not a
// number.
TEST(VersionKey, TokensAndTheirKeys) {
  const KeyCase cases[] = {
      {"1.13.45", "1.13.45", {1, 13, 45}},
      {"v2.0.1-beta", "2.0.1", {2, 0, 1}},
      {"(1.2.3)", "1.2.3", {1, 2, 3}},
      {"1.2", std::nullopt, {}},
      {"1.2.3-rc.1", std::nullopt, {}},  // the piece "3-rc" is no number
      {"1.2.3.4", "1.2.3.4", {1, 2, 3, 4}},
      {"01.2.3", "01.2.3", {1, 2, 3}},
      {"1.+2.3", "1.+2.3", {1, 2, 3}},
      {"1.+.3", std::nullopt, {}},
      {"1..3", std::nullopt, {}},
      {".1.2.3", std::nullopt, {}},
      {"18446744073709551615.0.0", "18446744073709551615.0.0", {18446744073709551615ull, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt, {}},  // one above 2^64 - 1
      {"quelmaris", std::nullopt, {}},
      {"", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto v = version_key(c.token);
    if (!c.word) {
      EXPECT_FALSE(v) << c.token;
      // Moves on before the result is dereferenced, because a refused token holds no value.
      continue;
    }
    ASSERT_TRUE(v) << c.token;
    EXPECT_EQ(v->word, *c.word) << c.token;
    EXPECT_EQ(v->key, c.key) << c.token;
  }
}

TEST(VersionKey, Ordering) {
  // value() throws on a refused token, so a mistake in the parser fails this test instead of
  // comparing empty keys.
  auto key = [](const char* t) { return version_key(t).value().key; };
  // Keys compare number by number, and a key that is a prefix of another is the lower one.
  EXPECT_LT(key("1.2.3"), key("1.2.3.4"));
  // As text "9.9.9" would sort above "10.0.0"; as numbers 9 is below 10.
  EXPECT_LT(key("9.9.9"), key("10.0.0"));
  // The word keeps its leading zero, but the key does not, so the two spellings are a tie.
  EXPECT_EQ(key("01.2.3"), key("1.2.3"));
}

TEST(VersionKey, FirstVersionTokenOfOutput) {
  struct Case {
    const char* output;
    std::optional<std::string> word;
  } cases[] = {
      {"quelmaris 1.13.45\n", "1.13.45"},
      {"quelmaris\u00A01.13.45", "1.13.45"},  // no-break space separates
      {"quelmaris\u30001.13.45", "1.13.45"},  // ideographic space
      {"quelmaris\u20281.13.45", "1.13.45"},  // line separator
      {"version 1.2 build 3.4.5", "3.4.5"},
      {"1.2.3-rc.1 only", std::nullopt},
      {"", std::nullopt},
      {"\u00e91.2.3\u00e9", "1.2.3"},  // letters beyond ASCII trim like any other
  };
  for (const auto& c : cases) {
    auto v = find_version(c.output);
    EXPECT_EQ(v ? std::optional<std::string>(v->word) : std::nullopt, c.word) << c.output;
  }
  // The leading space and the trailing tab yield no empty pieces.
  EXPECT_THAT(split_unicode_white_space(" a\u00A0b\u0085c\t"), ElementsAre("a", "b", "c"));
}

using Detection = CliTest;

// 1.10.0 beats 1.2.3 because 10 is above 2 as a number. "v1.10.0" has the same key as "1.10.0", so
// the entry that comes first on PATH is kept.
TEST_F(Detection, HighestVersionWinsAndATieKeepsTheEarlierEntry) {
  auto low = FakeProgram::agent(dir("low"), "1.2.3");
  auto first = FakeProgram::agent(dir("first"), "1.10.0");
  auto second = FakeProgram::agent(dir("second"), "v1.10.0");
  set_path({low.folder(), first.folder(), second.folder()});
  auto found = cache_.detect();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, first.path().string());
  EXPECT_EQ(found->version, "1.10.0");
  // Every probe was "--version" alone, with the agent's identity.
  for (const auto* fake : {&low, &first, &second}) {
    auto calls = fake->calls();
    // One call on every fake also shows that probing does not stop at the first usable copy.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, args({"--version"}));
    EXPECT_EQ(calls[0].env, identity_env());
  }
}

TEST_F(Detection, UnusableCopiesAreSkipped) {
  auto failing = FakeProgram::agent(dir("failing"), "9.0.0");
  // 9.0.0 would be the highest version here, so the test fails if a probe's exit status is
  // ignored.
  failing.exit_status("--version", 1);
  FakeProgram silent(dir("silent"), "quelmaris");
  auto no_version = FakeProgram::agent(dir("noversion"), "1.2");
  auto good = FakeProgram::agent(dir("good"), "1.0.0");
  fs::create_directories(dir("folder") / "quelmaris");  // a folder of that name is no candidate
  set_path({failing.folder(), silent.folder(), no_version.folder(), dir("folder"), good.folder()});
  auto found = cache_.detect();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, good.path().string());
  EXPECT_EQ(failing.call_count(), 1u);
  EXPECT_EQ(silent.call_count(), 1u);

  // Alone, a failing copy leaves nothing.
  set_path({failing.folder(), silent.folder()});
  // Drops the good copy found above, so that the shortened PATH is really probed.
  cache_.clear();
  EXPECT_FALSE(cache_.detect());
}

TEST_F(Detection, ADoubledFolderCountsTowardsTheLimitAndANinthCopyNeverRuns) {
  std::vector<FakeProgram> fakes;
  // Versions rise with the folder number, so the version found tells how far along PATH the
  // probing went.
  for (int i = 0; i < 8; ++i) fakes.push_back(FakeProgram::agent(dir("d" + std::to_string(i)), "1.0." + std::to_string(i)));
  // PATH: d0 d0 d1 ... d6 d7: the repeat is the second entry, so d7 (the highest) is the ninth.
  std::vector<fs::path> path{fakes[0].folder(), fakes[0].folder()};
  for (int i = 1; i < 8; ++i) path.push_back(fakes[i].folder());
  set_path(path);
  auto found = cache_.detect();
  ASSERT_TRUE(found);
  // The eight places go to d0, d0 again, d1, d2, d3, d4, d5 and d6, and d6 carries 1.0.6.
  EXPECT_EQ(found->version, "1.0.6");
  EXPECT_EQ(fakes[0].call_count(), 1u);  // the repeat is not probed again
  EXPECT_EQ(fakes[7].call_count(), 0u);
}

// The application installs its agent into a prefix of its own, which PATH seldom names: detection
// probes that program after PATH's, outside PATH's limit, and a copy on PATH wins a tie.
TEST_F(Detection, TheApplicationsOwnInstallIsProbedAfterPath) {
  const fs::path prefix = env_.home() / ".local/share/io.quelmaris.drelvaunt/agent-cli";
  EXPECT_EQ(agent_install_prefix().value(), prefix);
  EXPECT_EQ(installed_agent_program(), prefix / "bin/quelmaris");
  // 1.5.0 lies above the older copy and above the crowd's 1.0.0 to 1.0.7, and equals the tie, so
  // each case turns on order or limit and not on a stray version.
  auto own = FakeProgram::agent(prefix / "bin", "1.5.0");
  const std::string own_path = own.path().string();
  auto tie = FakeProgram::agent(dir("tie"), "1.5.0");
  auto older = FakeProgram::agent(dir("older"), "1.4.0");
  std::vector<FakeProgram> crowd;
  for (int i = 0; i < 8; ++i) crowd.push_back(FakeProgram::agent(dir("c" + std::to_string(i)), "1.0." + std::to_string(i)));
  std::vector<fs::path> crowded;
  for (const auto& c : crowd) crowded.push_back(c.folder());
  struct Case {
    const char* name;
    std::optional<std::vector<fs::path>> path;  // none: PATH unset
    std::string found;
  };
  // In the crowded case PATH's eight places are used up and the own copy is still probed. In the
  // last case the own copy is reached through PATH first, so it wins the tie as the earlier entry
  // and must not be probed a second time as the installed program.
  const Case cases[] = {
      {"PATH unset", std::nullopt, own_path},
      {"nothing on PATH", std::vector<fs::path>{}, own_path},
      {"an older copy on PATH", std::vector<fs::path>{older.folder()}, own_path},
      {"a tie: PATH's copy", std::vector<fs::path>{tie.folder()}, tie.path().string()},
      {"eight copies on PATH", crowded, own_path},
      {"PATH names the prefix", std::vector<fs::path>{prefix / "bin", tie.folder()}, own_path},
  };
  for (const auto& c : cases) {
    if (c.path) set_path(*c.path);
    else env_.set("PATH", std::nullopt);
    cache_.clear();
    // Calls add up over the cases, so the check is on the difference made by this one.
    const std::size_t probes = own.call_count();
    auto found = cache_.detect();
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->path, c.found) << c.name;
    EXPECT_EQ(own.call_count(), probes + 1) << c.name << ": probed once";
  }
  // Not executable: no candidate.
  fs::permissions(own.path(), fs::perms::owner_read | fs::perms::owner_write);
  env_.set("PATH", std::nullopt);
  cache_.clear();
  EXPECT_FALSE(cache_.detect());
}

TEST_F(Detection, NoPathOrNoCopyFindsNothing) {
  env_.set("PATH", std::nullopt);
  EXPECT_FALSE(cache_.detect());
  EXPECT_FALSE(find_executable_on_path("quelmaris"));
  set_path({dir("empty")});
  // Steps past the time for which "nothing found" is remembered; otherwise the second answer would
  // just repeat the first.
  advance(15s);
  EXPECT_FALSE(cache_.detect());
}

TEST_F(Detection, LookupSkipsEmptyEntriesAndNonExecutables) {
  // A shell reads an empty PATH entry as the current folder. This copy sits there, so it would
  // show up in the result if the lookup did the same.
  FakeProgram here(dir("cwd"), "quelmaris");
  ASSERT_EQ(::chdir(dir("cwd").c_str()), 0);
  fs::path plain = dir("plain") / "quelmaris";
  std::ofstream(plain) << "#!/bin/sh\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  FakeProgram later(dir("later"), "quelmaris");
  // Empty entries stand at the start, in the middle and at the end, and the last real folder
  // carries a trailing slash.
  env_.set("PATH", ":" + dir("plain").string() + "::" + later.folder().string() + "/:");
  auto all = find_executables_on_path("quelmaris");
  ASSERT_TRUE(all);
  EXPECT_THAT(*all, ElementsAre(later.folder() / "quelmaris"));
  // A name with a folder is its own only candidate, relative to the current folder.
  auto relative = find_executables_on_path("./quelmaris");
  ASSERT_TRUE(relative);
  // Paths compare element by element, so this also fixes that the "." stays in the result.
  EXPECT_THAT(*relative, ElementsAre(dir("cwd") / "./quelmaris"));
  // The working folder belongs to the whole process, so later tests must not inherit this one.
  ASSERT_EQ(::chdir("/"), 0);
}

TEST_F(Detection, ProbePastItsLimitIsEndedWithItsGroup) {
  // The one probe that waits for the real limit.
  CliDetectionCache real_limits;
  auto hung = FakeProgram::agent(dir("hung"), "5.0.0");
  // A minute is far beyond the limit, so an early return can only come from the probe being ended.
  hung.delay("--version", "60");
  auto good = FakeProgram::agent(dir("good"), "1.0.0");
  set_path({hung.folder(), good.folder()});
  const auto started = std::chrono::steady_clock::now();
  auto found = real_limits.detect();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, good.path().string());
  // The lower bound shows that the probe was given its full time, the upper one that the 60 s
  // delay was not sat out.
  EXPECT_GE(took, 8s);
  EXPECT_LT(took, 30s);
  auto calls = hung.calls();
  ASSERT_EQ(calls.size(), 1u);
  // An end time of zero means the fake never got as far as recording its own finish.
  EXPECT_EQ(calls[0].end_ns, 0);
  EXPECT_TRUE(process_group_gone(calls[0].pid));
}

// The clock moves only through advance(): 299 s still reuses the found copy, and one second more
// makes 300 s and a second probe.
TEST_F(Detection, CacheReuseFollowsItsClock) {
  auto agent = FakeProgram::agent(dir("a"), "1.0.0");
  set_path({agent.folder()});
  ASSERT_TRUE(cache_.detect());
  EXPECT_EQ(agent.call_count(), 1u);

  advance(299s);
  ASSERT_TRUE(cache_.detect());
  EXPECT_EQ(agent.call_count(), 1u);  // found is reused below 300 s
  advance(1s);
  ASSERT_TRUE(cache_.detect());
  EXPECT_EQ(agent.call_count(), 2u);  // at 300 s it probes again

  // Gone file: probed again at once, even within 300 s.
  fs::remove(agent.path());
  EXPECT_FALSE(cache_.detect());

  // Nothing found is reused below 15 s, though a copy has appeared meanwhile.
  auto fresh = FakeProgram::agent(dir("b"), "2.0.0");
  set_path({agent.folder(), fresh.folder()});
  // Counted from the empty answer just given: 14 s repeats it, and the next second reaches 15 s
  // and probes again.
  advance(14s);
  EXPECT_FALSE(cache_.detect());
  EXPECT_EQ(fresh.call_count(), 0u);
  advance(1s);
  auto found = cache_.detect();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, fresh.path().string());

  // Clearing (a refresh) probes at once.
  cache_.clear();
  ASSERT_TRUE(cache_.detect());
  // One probe came when the 15 s ran out, the other from the clearing.
  EXPECT_EQ(fresh.call_count(), 2u);
}

TEST_F(Detection, ConcurrentCallersShareOneProbe) {
  auto agent = FakeProgram::agent(dir("a"), "1.0.0");
  // Holds the first probe open long enough for the other callers to arrive while it is running.
  agent.delay("--version", "0.5");
  set_path({agent.folder()});
  std::vector<std::thread> callers;
  // Sized before the threads start, and each thread writes its own element, so no lock is needed.
  std::vector<std::optional<DetectedCli>> results(4);
  // The index is captured by value because the loop changes it while the threads run.
  for (int i = 0; i < 4; ++i) callers.emplace_back([&, i] { results[i] = cache_.detect(); });
  for (auto& t : callers) t.join();
  for (const auto& r : results) EXPECT_TRUE(r);
  EXPECT_EQ(agent.call_count(), 1u);
}

// A given path is trimmed and used as it stands, even if no such file exists. A blank or absent
// one falls back to the detected copy, and with none detected to the bare name.
TEST_F(Detection, ProgramRule) {
  auto agent = FakeProgram::agent(dir("a"), "1.0.0");
  set_path({agent.folder()});
  EXPECT_EQ(resolve_cli_program("  /no/such/quelmaris \t", cache_), "/no/such/quelmaris");
  EXPECT_EQ(resolve_cli_program(" \t ", cache_), agent.path().string());
  EXPECT_EQ(resolve_cli_program(std::nullopt, cache_), agent.path().string());
  set_path({dir("empty")});
  // The agent's file still exists, so without this the remembered copy could be served again.
  cache_.clear();
  EXPECT_EQ(resolve_cli_program(std::nullopt, cache_), "quelmaris");
  EXPECT_TRUE(bare_cli_name_missing("quelmaris"));
  set_path({agent.folder()});
  EXPECT_FALSE(bare_cli_name_missing("quelmaris"));
  EXPECT_FALSE(bare_cli_name_missing("/no/such/quelmaris"));  // only the bare name is looked up
}

TEST_F(Detection, CliCommandCarriesTheIdentityOverTheInheritedEnvironment) {
  auto agent = FakeProgram::agent(dir("a"), "1.0.0");
  // The inherited value must give way: the environment recorded by the fake has to equal the plain
  // identity.
  env_.set("QUELMARIS_ACTIVE_SURFACE_ID", "something-else");
  ProcessCommand command = cli_command(agent.path().string(), args({"repo", "list"}));
  EXPECT_EQ(command.program, agent.path().string());
  EXPECT_EQ(command.args, args({"repo", "list"}));
  auto out = run_checked(command, 10);
  ASSERT_TRUE(out) << out.error();
  auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].env, identity_env());
}

}  // namespace
}  // namespace qd::cli::test
