#include "quelmaris_cli/bundled_package.hpp"

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_config.hpp"
#include "cli_fixture.hpp"
#include "support/files.hpp"

namespace qd::cli::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

fs::path built_package() { return fs::path(build::bundled_cli_dev_dir) / std::string(bundled_cli_file_name); }

class BundledPackage : public CliTest {
 protected:
  // A copy of the built package, and the settings that expect its digest.
  fs::path package_copy(const std::string& folder) {
    fs::path p = dir(folder) / std::string(bundled_cli_file_name);
    fs::copy_file(built_package(), p, fs::copy_options::overwrite_existing);
    return p;
  }
  InstallSettings settings() const { return InstallSettings{build::bundled_cli_sha256, 20}; }
  // A fake npm whose install puts a fake agent of that version into prefix/bin.
  FakeProgram fake_npm(const fs::path& prefix_bin, std::string_view version) {
    FakeProgram npm(dir("npmbin"), "npm");
    FakeProgram::agent(prefix_bin, version);  // configured once, installed by the hook
    fs::rename(prefix_bin / "quelmaris", prefix_bin / "quelmaris.staged");
    npm.out("install", "added 1 package\n")
        .run("install", "mv '" + (prefix_bin / "quelmaris.staged").string() + "' '" +
                            (prefix_bin / "quelmaris").string() + "'\n");
    return npm;
  }
};

TEST_F(BundledPackage, BuiltPackageHasTheBuiltInDigest) {
  ASSERT_TRUE(fs::is_regular_file(built_package())) << built_package();
  auto digest = file_sha256_hex(built_package());
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(*digest, build::bundled_cli_sha256);
  EXPECT_EQ(digest->size(), 64u);
}

TEST_F(BundledPackage, LookupOrder) {
  const fs::path res = dir("res"), exe = dir("exe"), dev = dir("dev");
  const std::string name(bundled_cli_file_name);
  const std::vector<fs::path> places = {res / "_up_/resources" / name, res / "resources" / name, res / name,
                                        exe / "resources" / name,       exe / name,               dev / name};
  BundledPackageLocations where{res, exe, dev};
  EXPECT_FALSE(find_bundled_cli_package(where));
  // From the last place to the first: each newly placed file is the one found.
  for (auto it = places.rbegin(); it != places.rend(); ++it) {
    qd::test::put_file(*it, "x");
    EXPECT_EQ(find_bundled_cli_package(where), *it);
  }
  // A folder of the package's name is no package; an unknown resource folder skips its places.
  fs::remove(places[0]);
  fs::create_directories(places[0]);
  EXPECT_EQ(find_bundled_cli_package(where), places[1]);
  EXPECT_EQ(find_bundled_cli_package(BundledPackageLocations{std::nullopt, exe, dev}), places[3]);
  EXPECT_EQ(find_bundled_cli_package(BundledPackageLocations{std::nullopt, std::nullopt, dev}), places[5]);
}

TEST_F(BundledPackage, InstalledProgramFindsThePackageInItsLibraryFolder) {
  const std::string name(bundled_cli_file_name);
  const fs::path prefix = dir("usr"), dev = dir("dev");
  // As the installable package lays it out: the program in bin, its resources in lib.
  qd::test::put_file(prefix / "bin/quelmaris-drelvaunt", "");
  qd::test::put_file(prefix / "lib/quelmaris-drelvaunt/resources" / name, "x");
  auto installed = package_locations_for(prefix / "bin/quelmaris-drelvaunt", dev);
  EXPECT_EQ(installed.resource_dir, prefix / "lib/quelmaris-drelvaunt");
  EXPECT_EQ(installed.executable_dir, prefix / "bin");
  EXPECT_EQ(find_bundled_cli_package(installed), prefix / "lib/quelmaris-drelvaunt/resources" / name);
  // A build tree (not named bin, or no library folder): the executable's folder is the resource folder.
  const fs::path tree = dir("tree");
  for (const fs::path& exe : {tree / "quelmaris-drelvaunt", dir("other/bin") / "quelmaris-drelvaunt"}) {
    auto where = package_locations_for(exe, dev);
    EXPECT_EQ(where.resource_dir, exe.parent_path()) << exe;
  }
}

TEST_F(BundledPackage, StatusKeyOrderAndStates) {
  // No package, no agent.
  EXPECT_EQ(write_bundled_cli_status(bundled_cli_status(std::nullopt, cache_)).dump(),
            R"({"version":"1.13.45","available":false,"installed":false,"installedVersion":null,)"
            R"("installedPath":null,"current":false,"packagePath":null})");
  // An installed 1.13.45 without a package: installed and current, not available.
  auto agent = FakeProgram::agent(dir("a"), "1.13.45");
  set_path({agent.folder()});
  cache_.clear();
  EXPECT_EQ(write_bundled_cli_status(bundled_cli_status(std::nullopt, cache_)).dump(),
            R"({"version":"1.13.45","available":false,"installed":true,"installedVersion":"1.13.45",)"
            R"("installedPath":")" + agent.path().string() + R"(","current":true,"packagePath":null})");
  // Another version beside a package.
  auto newer = FakeProgram::agent(dir("b"), "1.14.0");
  set_path({agent.folder(), newer.folder()});
  cache_.clear();
  const fs::path package = package_copy("pkg");
  auto status = bundled_cli_status(package, cache_);
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.package_path, package.string());
  EXPECT_EQ(status.installed_version, "1.14.0");
  EXPECT_FALSE(status.current);
}

TEST_F(BundledPackage, RefusalsBeforeNpmRuns) {
  const fs::path prefix_bin = dir("prefix/bin");
  FakeProgram npm = fake_npm(prefix_bin, "1.13.45");
  set_path({prefix_bin, npm.folder()});
  const fs::path package = package_copy("pkg");

  // No package.
  auto missing = install_cli_package(dir("none") / "quelmaris-cli-1.13.45.tgz", settings(), cache_);
  EXPECT_EQ(error_of(missing), "Bundled Quelmaris CLI package was not found.");

  // One changed byte.
  fs::path changed = package_copy("changed");
  {
    std::fstream f(changed, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    char c = 0;
    f.seekg(100);
    f.read(&c, 1);
    f.seekp(100);
    c = static_cast<char>(c ^ 0x01);
    f.write(&c, 1);
  }
  const std::string actual = file_sha256_hex(changed).value();
  EXPECT_EQ(error_of(install_cli_package(changed, settings(), cache_)),
            "Bundled CLI checksum mismatch (expected " + std::string(build::bundled_cli_sha256) + ", got " + actual + ")");

  // A folder where the package should be.
  EXPECT_EQ(error_of(install_cli_package(dir("folder"), settings(), cache_)),
            "Bundled Quelmaris CLI package was not found.");

  // npm missing.
  set_path({prefix_bin});
  EXPECT_EQ(error_of(install_cli_package(package, settings(), cache_)),
            "Node.js/npm is required to install the bundled CLI.");
  EXPECT_EQ(npm.call_count(), 0u);
}

TEST_F(BundledPackage, UpperCaseExpectedDigestMatches) {
  const fs::path prefix_bin = dir("prefix/bin");
  FakeProgram npm = fake_npm(prefix_bin, "1.13.45");
  set_path({prefix_bin, npm.folder()});
  const fs::path package = package_copy("pkg");
  InstallSettings upper = settings();
  for (char& c : upper.expected_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper.expected_sha256, build::bundled_cli_sha256);
  auto done = install_cli_package(package, upper, cache_);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "Installed and verified Quelmaris CLI 1.13.45 at " + (prefix_bin / "quelmaris").string() +
                       ".\nadded 1 package\n");
  auto calls = npm.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, std::vector<std::string>({"install", "--global", "--no-audit", "--no-fund", package.string()}));
  EXPECT_EQ(calls[0].env, identity_env());
}

TEST_F(BundledPackage, NpmOutcomes) {
  const fs::path package = package_copy("pkg");
  // npm fails: its output is the message.
  {
    FakeProgram npm(dir("failing"), "npm");
    npm.out("install", "npm ERR! code E404\n").err("install", "npm ERR! not found\n").exit_status("install", 1);
    set_path({npm.folder()});
    cache_.clear();
    EXPECT_EQ(error_of(install_cli_package(package, settings(), cache_)), "npm ERR! code E404\nnpm ERR! not found\n");
  }
  // npm succeeds but installs nothing that runs.
  {
    FakeProgram npm(dir("idle"), "npm");
    set_path({npm.folder()});
    cache_.clear();
    EXPECT_EQ(error_of(install_cli_package(package, settings(), cache_)),
              "npm completed, but Drelvaunt could not execute any Quelmaris CLI installation");
  }
  // A newer agent elsewhere on PATH stays the active one.
  {
    const fs::path prefix_bin = dir("prefix/bin");
    FakeProgram npm = fake_npm(prefix_bin, "1.13.45");
    auto newer = FakeProgram::agent(dir("newer"), "1.14.0");
    set_path({prefix_bin, newer.folder(), npm.folder()});
    cache_.clear();
    EXPECT_EQ(error_of(install_cli_package(package, settings(), cache_)),
              "npm completed, but the active CLI is still 1.14.0 at " + newer.path().string() + "; expected 1.13.45");
    EXPECT_FALSE(bundled_cli_status(package, cache_).current);
  }
}

TEST_F(BundledPackage, TwoInstallsAtOnceRunNpmOneAfterTheOther) {
  const fs::path prefix_bin = dir("prefix/bin");
  FakeProgram npm(dir("npmbin"), "npm");
  FakeProgram::agent(prefix_bin, "1.13.45");
  npm.delay("install", "0.7").out("install", "added 1 package\n");
  set_path({prefix_bin, npm.folder()});
  const fs::path package = package_copy("pkg");
  CliDetectionCache other_cache{CliDetectionLimits{}, [this] { return now_; }};
  Result<std::string> first, second;
  std::thread a([&] { first = install_cli_package(package, settings(), cache_); });
  std::thread b([&] { second = install_cli_package(package, settings(), other_cache); });
  a.join();
  b.join();
  EXPECT_TRUE(first) << error_of(first);
  EXPECT_TRUE(second) << error_of(second);
  auto calls = npm.calls();
  ASSERT_EQ(calls.size(), 2u);
  std::sort(calls.begin(), calls.end(), [](const auto& x, const auto& y) { return x.start_ns < y.start_ns; });
  EXPECT_GT(calls[0].end_ns, 0);
  EXPECT_GE(calls[1].start_ns, calls[0].end_ns);
}

// npm itself, offline, into a private prefix: the packed stand-in installs and answers its probe.
TEST_F(BundledPackage, RealNpmInstallsThePackedAgent) {
  auto system_npm = [] {
    for (const char* d : {"/usr/local/bin", "/usr/bin", "/bin"})
      if (fs::exists(fs::path(d) / "npm")) return true;
    return false;
  }();
  if (!system_npm) GTEST_SKIP() << "npm is not installed";
  const fs::path prefix = dir("npm-prefix");
  env_.set("npm_config_prefix", prefix.string());
  env_.set("npm_config_cache", dir("npm-cache").string());
  env_.set("npm_config_offline", "true");
  // Without it npm asks the registry for a newer npm even offline, and its notice joins the output.
  env_.set("npm_config_update_notifier", "false");
  env_.set("npm_config_userconfig", (env_.home() / ".npmrc").string());
  env_.set("PATH", (prefix / "bin").string() + ":/usr/local/bin:/usr/bin:/bin");
  const fs::path package = package_copy("pkg");
  auto done = install_cli_package(package, InstallSettings{build::bundled_cli_sha256, 120}, cache_);
  ASSERT_TRUE(done) << done.error();
  const std::string head = "Installed and verified Quelmaris CLI 1.13.45 at " + (prefix / "bin/quelmaris").string() + ".\n";
  EXPECT_THAT(*done, StartsWith(head));
  EXPECT_THAT(done->substr(head.size()), HasSubstr("added 1 package"));
  auto status = bundled_cli_status(package, cache_);
  EXPECT_TRUE(status.installed);
  EXPECT_TRUE(status.current);
  EXPECT_EQ(status.installed_path, (prefix / "bin/quelmaris").string());
  // The stand-in does nothing else.
  auto other = run_checked(cli_command((prefix / "bin/quelmaris").string(), {"login"}), 20);
  EXPECT_EQ(error_of(other), "This Quelmaris CLI build only reports its version; run quelmaris --version.\n");
}

}  // namespace
}  // namespace qd::cli::test
