#include "quelmaris_cli/bundled_package.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bundled_cli_config.hpp"
#include "cli_fixture.hpp"
#include "support/files.hpp"
#include "support/fresh_process.hpp"

namespace qd::cli::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The test build always packs the stand-in.
PackedAgent packed() { return build_packed_agent().value(); }
fs::path built_package() { return fs::path(build::bundled_cli_dev_dir) / packed().file_name; }

class BundledPackage : public CliTest {
 protected:
  // A copy of the built package, and the settings that expect its digest and version.
  fs::path package_copy(const std::string& folder) {
    fs::path p = dir(folder) / packed().file_name;
    fs::copy_file(built_package(), p, fs::copy_options::overwrite_existing);
    return p;
  }
  InstallSettings settings() const { return InstallSettings{packed().sha256, packed().version, prefix(), 20}; }
  fs::path prefix() const { return agent_install_prefix().value(); }
  // A fake npm whose install puts a fake agent of that version into the application's prefix.
  FakeProgram fake_npm(std::string_view version) {
    const fs::path bin = prefix() / "bin";
    FakeProgram npm(dir("npmbin"), "npm");
    FakeProgram::agent(bin, version);  // configured once, installed by the hook
    fs::rename(bin / "quelmaris", bin / "quelmaris.staged");
    npm.out("install", "added 1 package\n")
        .run("install", "mv '" + (bin / "quelmaris.staged").string() + "' '" + (bin / "quelmaris").string() + "'\n");
    return npm;
  }
  std::vector<std::string> npm_args(const fs::path& package) const {
    return {"install", "--global", "--prefix", prefix().string(), "--no-audit", "--no-fund", package.string()};
  }
};

// What the test build packs is the stand-in under a name and version of its own: no real agent
// can be mistaken for it, and detection ranks every release above it.
TEST_F(BundledPackage, TestBuildPacksTheStandInUnderItsOwnNameAndVersion) {
  ASSERT_TRUE(build_packed_agent());
  ASSERT_TRUE(fs::is_regular_file(built_package())) << built_package();
  auto digest = file_sha256_hex(built_package());
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(*digest, packed().sha256);
  EXPECT_EQ(digest->size(), 64u);

  env_.set("PATH", "/usr/bin:/bin");
  auto manifest_text = run_checked(ProcessCommand{"tar", {"-xzOf", built_package().string(), "package/package.json"},
                                                  std::nullopt, {}},
                                   20);
  ASSERT_TRUE(manifest_text) << manifest_text.error();
  const auto manifest = nlohmann::json::parse(*manifest_text);
  const std::string name = manifest.at("name"), version = manifest.at("version");
  EXPECT_EQ(packed().file_name, name + "-" + version + ".tgz");
  EXPECT_EQ(packed().version, version);
  EXPECT_NE(name, "quelmaris-cli") << "the maker's package name";
  auto key = version_key(version);
  ASSERT_TRUE(key) << version;
  EXPECT_EQ(key->key, VersionKey({0, 0, 0})) << "the lowest version there is";
}

TEST_F(BundledPackage, LookupOrder) {
  const fs::path res = dir("res"), exe = dir("exe"), dev = dir("dev");
  const std::string name = "agent-1.2.3.tgz";
  const std::vector<fs::path> places = {res / "_up_/resources" / name, res / "resources" / name, res / name,
                                        exe / "resources" / name,       exe / name,               dev / name};
  BundledPackageLocations where{res, exe, dev};
  EXPECT_FALSE(find_bundled_cli_package(where, name));
  // From the last place to the first: each newly placed file is the one found.
  for (auto it = places.rbegin(); it != places.rend(); ++it) {
    qd::test::put_file(*it, "x");
    EXPECT_EQ(find_bundled_cli_package(where, name), *it);
  }
  // A folder of the package's name is no package; an unknown resource folder skips its places.
  fs::remove(places[0]);
  fs::create_directories(places[0]);
  EXPECT_EQ(find_bundled_cli_package(where, name), places[1]);
  EXPECT_EQ(find_bundled_cli_package(BundledPackageLocations{std::nullopt, exe, dev}, name), places[3]);
  EXPECT_EQ(find_bundled_cli_package(BundledPackageLocations{std::nullopt, std::nullopt, dev}, name), places[5]);
  // Another name is another package; no name (a build that packs none) finds nothing, though
  // the folders themselves exist; a name cannot reach out of the folders.
  EXPECT_FALSE(find_bundled_cli_package(where, "agent-1.2.4.tgz"));
  EXPECT_FALSE(find_bundled_cli_package(where, ""));
  qd::test::put_file(res / "elsewhere" / name, "x");
  EXPECT_FALSE(find_bundled_cli_package(BundledPackageLocations{std::nullopt, std::nullopt, res / "resources"},
                                        "../elsewhere/" + name));
}

TEST_F(BundledPackage, InstalledProgramFindsThePackageInItsLibraryFolder) {
  const std::string name = packed().file_name;
  const fs::path prefix = dir("usr"), dev = dir("dev");
  // As the installable package lays it out: the program in bin, its resources in lib.
  qd::test::put_file(prefix / "bin/quelmaris-drelvaunt", "");
  qd::test::put_file(prefix / "lib/quelmaris-drelvaunt/resources" / name, "x");
  auto installed = package_locations_for(prefix / "bin/quelmaris-drelvaunt", dev);
  EXPECT_EQ(installed.resource_dir, prefix / "lib/quelmaris-drelvaunt");
  EXPECT_EQ(installed.executable_dir, prefix / "bin");
  EXPECT_EQ(find_bundled_cli_package(installed, name), prefix / "lib/quelmaris-drelvaunt/resources" / name);
  // A build tree (not named bin, or no library folder): the executable's folder is the resource folder.
  const fs::path tree = dir("tree");
  for (const fs::path& exe : {tree / "quelmaris-drelvaunt", dir("other/bin") / "quelmaris-drelvaunt"}) {
    auto where = package_locations_for(exe, dev);
    EXPECT_EQ(where.resource_dir, exe.parent_path()) << exe;
  }
}

TEST_F(BundledPackage, StatusKeyOrderAndStates) {
  const PackedAgent agent_pack{"agent-2.0.0.tgz", "2.0.0", std::string(64, 'a')};
  const fs::path package = dir("pkg") / agent_pack.file_name;
  qd::test::put_file(package, "x");
  auto same = FakeProgram::agent(dir("same"), "2.0.0");
  auto older = FakeProgram::agent(dir("older"), "1.13.45");
  const std::string same_path = same.path().string(), older_path = older.path().string();
  struct Case {
    const char* name;
    std::optional<PackedAgent> packed;
    std::optional<fs::path> package;
    std::vector<fs::path> path;
    std::string json;
  };
  const Case cases[] = {
      {"packed, no file, no agent", agent_pack, std::nullopt, {},
       R"({"version":"2.0.0","available":false,"installed":false,"installedVersion":null,)"
       R"("installedPath":null,"current":false,"packagePath":null})"},
      {"packed, no file, the same version installed", agent_pack, std::nullopt, {same.folder()},
       R"({"version":"2.0.0","available":false,"installed":true,"installedVersion":"2.0.0",)"
       R"("installedPath":")" + same_path + R"(","current":true,"packagePath":null})"},
      {"packed with its file, an older agent", agent_pack, package, {older.folder()},
       R"({"version":"2.0.0","available":true,"installed":true,"installedVersion":"1.13.45",)"
       R"("installedPath":")" + older_path + R"(","current":false,"packagePath":")" + package.string() + R"("})"},
      {"a file that is gone", agent_pack, dir("gone") / agent_pack.file_name, {},
       R"({"version":"2.0.0","available":false,"installed":false,"installedVersion":null,)"
       R"("installedPath":null,"current":false,"packagePath":null})"},
      // A build that packs nothing: no version to be current with, nothing available.
      {"nothing packed, an agent installed", std::nullopt, std::nullopt, {same.folder()},
       R"({"version":null,"available":false,"installed":true,"installedVersion":"2.0.0",)"
       R"("installedPath":")" + same_path + R"(","current":false,"packagePath":null})"},
      {"nothing packed, a stray file", std::nullopt, package, {},
       R"({"version":null,"available":false,"installed":false,"installedVersion":null,)"
       R"("installedPath":null,"current":false,"packagePath":null})"},
  };
  for (const auto& c : cases) {
    set_path(c.path);
    cache_.clear();
    EXPECT_EQ(write_bundled_cli_status(bundled_cli_status(c.packed, c.package, cache_)).dump(), c.json) << c.name;
  }
}

TEST_F(BundledPackage, RefusalsBeforeNpmRuns) {
  FakeProgram npm = fake_npm(packed().version);
  set_path({npm.folder()});
  const fs::path package = package_copy("pkg");

  // No package.
  auto missing = install_cli_package(dir("none") / packed().file_name, settings(), cache_);
  EXPECT_EQ(error_of(missing), "Bundled Quelmaris CLI package was not found.");

  // One changed byte.
  fs::path changed = package_copy("changed");
  {
    std::fstream f(changed, std::ios::in | std::ios::out | std::ios::binary);
    char c = 0;
    f.seekg(100);
    f.read(&c, 1);
    f.seekp(100);
    c = static_cast<char>(c ^ 0x01);
    f.write(&c, 1);
  }
  const std::string actual = file_sha256_hex(changed).value();
  EXPECT_EQ(error_of(install_cli_package(changed, settings(), cache_)),
            "Bundled CLI checksum mismatch (expected " + packed().sha256 + ", got " + actual + ")");

  // A folder where the package should be.
  EXPECT_EQ(error_of(install_cli_package(dir("folder"), settings(), cache_)),
            "Bundled Quelmaris CLI package was not found.");

  // A file where the prefix should be.
  InstallSettings blocked = settings();
  blocked.prefix = dir("blocked") / "prefix";
  qd::test::put_file(blocked.prefix, "");
  EXPECT_THAT(error_of(install_cli_package(package, blocked, cache_)),
              StartsWith("Could not create the agent folder " + blocked.prefix.string() + ": "));

  // npm missing.
  set_path({});
  EXPECT_EQ(error_of(install_cli_package(package, settings(), cache_)),
            "Node.js/npm is required to install the bundled CLI.");
  EXPECT_EQ(npm.call_count(), 0u);
}

TEST_F(BundledPackage, InstallsIntoTheApplicationsPrefixWhichDetectionFinds) {
  FakeProgram npm = fake_npm(packed().version);
  // PATH names npm's folder only: the agent is found in the prefix, not on PATH.
  set_path({npm.folder()});
  const fs::path package = package_copy("pkg");
  // The expected digest in upper case matches the computed lower-case one.
  InstallSettings upper = settings();
  for (char& c : upper.expected_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper.expected_sha256, packed().sha256);
  auto done = install_cli_package(package, upper, cache_);
  ASSERT_TRUE(done) << done.error();
  const fs::path program = env_.home() / ".local/share/io.quelmaris.drelvaunt/agent-cli/bin/quelmaris";
  EXPECT_EQ(prefix() / "bin/quelmaris", program);
  EXPECT_EQ(*done, "Installed and verified Quelmaris CLI " + packed().version + " at " + program.string() +
                       ".\nadded 1 package\n");
  auto calls = npm.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, npm_args(package));
  EXPECT_EQ(calls[0].env, identity_env());
  auto status = bundled_cli_status(packed(), package, cache_);
  EXPECT_TRUE(status.current);
  EXPECT_EQ(status.installed_path, program.string());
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
  // The user's own agent on PATH, newer than the packed one, stays the active one, untouched.
  {
    FakeProgram npm = fake_npm(packed().version);
    auto own = FakeProgram::agent(dir("own"), "1.13.45");
    set_path({own.folder(), npm.folder()});
    cache_.clear();
    EXPECT_EQ(error_of(install_cli_package(package, settings(), cache_)),
              "npm completed, but the active CLI is still 1.13.45 at " + own.path().string() + "; expected " +
                  packed().version);
    EXPECT_FALSE(bundled_cli_status(packed(), package, cache_).current);
    EXPECT_TRUE(fs::exists(prefix() / "bin/quelmaris"));
    EXPECT_EQ(own.calls().back().argv, args({"--version"})) << "the user's agent only answered probes";
  }
}

TEST_F(BundledPackage, TwoInstallsAtOnceRunNpmOneAfterTheOther) {
  FakeProgram npm(dir("npmbin"), "npm");
  FakeProgram::agent(prefix() / "bin", packed().version);
  npm.delay("install", "0.7").out("install", "added 1 package\n");
  set_path({npm.folder()});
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

// Everything of `root` handed to `uid`, so that user can work in the test's folders.
void give_to(const fs::path& root, uid_t uid, gid_t gid) {
  ASSERT_EQ(::chown(root.c_str(), uid, gid), 0) << root;
  for (const auto& e : fs::recursive_directory_iterator(root))
    ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
}

// The real npm, offline, run as an ordinary user that cannot write npm's global prefix (/usr on
// Debian): the install lands in the application's prefix under that user's data folder, detection
// finds it there without PATH naming it, and its version is the packed one.
TEST_F(BundledPackage, RealNpmInstallsThePackedAgentAsAnOrdinaryUser) {
  ASSERT_EQ(::geteuid(), 0u) << "the tests run as root, to run this one as another user";
  ASSERT_TRUE(fs::exists("/usr/bin/npm")) << "npm comes with Node.js (scripts/install-deps)";
  const passwd* user = ::getpwnam("nobody");
  ASSERT_NE(user, nullptr);
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  env_.set("npm_config_cache", dir("npm-cache").string());
  env_.set("npm_config_offline", "true");
  // Without it npm asks the registry for a newer npm even offline, and its notice joins the output.
  env_.set("npm_config_update_notifier", "false");
  env_.set("npm_config_userconfig", (env_.home() / ".npmrc").string());
  // npm's own global prefix, as on a Debian desktop; the user's PATH has none of the test's folders.
  env_.set("npm_config_prefix", std::nullopt);
  env_.set("PATH", "/usr/local/bin:/usr/bin:/bin");
  const fs::path package = package_copy("pkg");
  fs::permissions(env_.root(), fs::perms(0755));
  give_to(env_.root(), uid, gid);
  // What npm's global prefix holds before: the install must add nothing there.
  const auto global_before = qd::test::names_in("/usr/lib/node_modules");
  ASSERT_FALSE(fs::exists("/usr/bin/quelmaris"));

  qd::test::in_fresh_process([&] {
    struct RemoveRoot {
      fs::path root;
      ~RemoveRoot() {
        std::error_code ec;
        fs::remove_all(root, ec);
      }
    } remove_root{env_.root()};
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setgid(gid), 0);
    ASSERT_EQ(::setuid(uid), 0);
    ASSERT_NE(::access("/usr/lib", W_OK), 0) << "the user can write npm's global prefix";
    CliDetectionCache cache;
    auto done = install_cli_package(package, settings(), cache);
    ASSERT_TRUE(done) << done.error();
    const fs::path program = prefix() / "bin/quelmaris";
    const std::string head =
        "Installed and verified Quelmaris CLI " + packed().version + " at " + program.string() + ".\n";
    EXPECT_THAT(*done, StartsWith(head));
    EXPECT_THAT(done->substr(head.size()), HasSubstr("added 1 package"));
    EXPECT_THAT(program.string(), StartsWith(env_.home().string()));
    // A new detection, as at the next start, finds it again and checks its version.
    CliDetectionCache fresh;
    auto status = bundled_cli_status(packed(), package, fresh);
    EXPECT_TRUE(status.installed);
    EXPECT_TRUE(status.current);
    EXPECT_EQ(status.installed_path, program.string());
    EXPECT_FALSE(fs::exists("/usr/bin/quelmaris"));
    EXPECT_EQ(qd::test::names_in("/usr/lib/node_modules"), global_before);
    // The stand-in does nothing else.
    auto other = run_checked(cli_command(program.string(), {"login"}), 20);
    EXPECT_EQ(error_of(other), "This is the test stand-in of the Quelmaris CLI: it only reports its version.\n");
  });
}

}  // namespace
}  // namespace qd::cli::test
