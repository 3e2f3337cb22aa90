/*
 * Builds small project trees in a temporary folder, copies them with copy_workspace_sandbox and
 * checks which are refused, with what message, and what arrives in the copy. A table covers size,
 * count, depth and entry type, and separate tests cover names that differ only in case, content
 * and mode, and the byte total. Each copy gets its own SandboxBudget, which collects files, bytes
 * and keys during the walk and can be read afterwards, even after a refusal. Source and
 * destination are rebuilt between cases, so no case sees what another left behind.
 */
#include "workspace/sandbox_copy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::read_file;

constexpr std::uint64_t MiB = 1024 * 1024;

// Resizing an empty file gives it the full size without writing the data, so cases of hundreds of
// MiB stay cheap to set up. The file has to exist first, because resize_file fails on a missing
// path.
void sparse_file(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  put_file(p, "");
  fs::resize_file(p, size);
}

// The files are empty, so only the file count can reach a limit, never the byte total. Names run
// from f0 to f(count - 1), which makes f9999 the last of 10,000.
void many_files(const fs::path& dir, int count) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) put_file(dir / ("f" + std::to_string(i)), "");
}

class SandboxCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project());
    fs::create_directories(dest());
  }
  fs::path project() const { return env_.root() / "project"; }
  fs::path dest() const { return env_.root() / "run"; }
  // The budget is taken by reference so that a test can preset it before the copy and inspect it
  // after.
  Result<void> copy(SandboxBudget& budget) { return copy_workspace_sandbox(project(), dest(), project(), 0, budget); }

  test::TempEnv env_;
};

TEST_F(SandboxCopy, LimitsAndRefusedEntries) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> setup;
    // Expected failure with "{p}" standing for the project folder; none: the copy succeeds.
    std::optional<std::string> error;
    // Does nothing unless a case sets it; it runs only after a copy that succeeded, so refused
    // cases leave it out.
    std::function<void(const fs::path&)> check = [](const fs::path&) {};
  };
  const std::string oversized = "Workspace sandbox rejects oversized file: {p}/";
  // One message serves both the file count and the byte total, so each case must cross just one of
  // the two limits to show which one refused it.
  const std::string contract = "Workspace sandbox exceeds the 10,000-file or 256 MiB contract";
  // Depth counts folders even when they are empty: 1/2/3/4/5/6 passes and one more level is
  // refused.
  const std::string depth = "Workspace sandbox exceeds the maximum directory depth";
  const Case cases[] = {
      {"a file of exactly 32 MiB", [](const fs::path& p) { sparse_file(p / "assets/big.bin", 32 * MiB); },
       std::nullopt, [](const fs::path& d) { EXPECT_EQ(fs::file_size(d / "assets/big.bin"), 32 * MiB); }},
      {"one byte more", [](const fs::path& p) { sparse_file(p / "assets/big.bin", 32 * MiB + 1); },
       oversized + "assets/big.bin"},
      {"10,000 files", [](const fs::path& p) { many_files(p / "many", 10000); }, std::nullopt,
       [](const fs::path& d) { EXPECT_TRUE(fs::exists(d / "many/f9999")); }},
      {"the 10,001st file", [](const fs::path& p) { many_files(p / "many", 10001); }, contract},
      {"256 MiB in all",
       [](const fs::path& p) {
         // 8 x 32 MiB is exactly 256 MiB, with each file also at the largest size allowed for a
         // single file.
         for (int i = 0; i < 8; ++i) sparse_file(p / ("part" + std::to_string(i)), 32 * MiB);
       },
       std::nullopt},
      {"257 MiB in all",
       [](const fs::path& p) {
         for (int i = 0; i < 8; ++i) sparse_file(p / ("part" + std::to_string(i)), 32 * MiB);
         // Brings the sum to 257 MiB while no single file is over 32 MiB, so only the total can
         // cause the refusal.
         sparse_file(p / "one-more", MiB);
       },
       contract},
      {"an empty folder six levels down", [](const fs::path& p) { fs::create_directories(p / "1/2/3/4/5/6"); },
       std::nullopt, [](const fs::path& d) { EXPECT_TRUE(fs::is_directory(d / "1/2/3/4/5/6")); }},
      {"an empty folder seven levels down", [](const fs::path& p) { fs::create_directories(p / "1/2/3/4/5/6/7"); },
       depth},
      {"a link deep inside",
       [](const fs::path& p) {
         // The link's target is a real file in the same folder, so the refusal is for being a link
         // and not for pointing outside or nowhere.
         put_file(p / "src/lib/real.js", "x");
         fs::create_symlink("real.js", p / "src/lib/alias.js");
       },
       "Workspace sandbox rejects link entry: {p}/src/lib/alias.js"},
      {"a link to a folder", [](const fs::path& p) { fs::create_directory_symlink("/usr", p / "usr"); },
       "Workspace sandbox rejects link entry: {p}/usr"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo((p / "pipe").c_str(), 0600), 0); },
       "Workspace sandbox rejects a non-regular entry: {p}/pipe"},
      // Left-out names are skipped before their type is read: links and FIFOs under them are
      // never looked at.
      {"installed and generated folders, hidden files",
       [](const fs::path& p) {
         put_file(p / "index.js", "console.log(1);\n");
         // Hidden names are not all treated alike: .env and .github are left out, while
         // .prettierrc, .eslintrc.json and .eslintignore are copied.
         put_file(p / ".env", "SECRET=planted\n");
         put_file(p / ".github/workflows/ci.yml", "on: push\n");
         put_file(p / ".prettierrc", "{}\n");
         put_file(p / ".eslintrc.json", "{}\n");
         put_file(p / "packages/web/.eslintignore", "dist\n");
         fs::create_directory_symlink("/usr/lib", p / "node_modules");
         // The same name further down must be skipped too, not just at the top of the project.
         fs::create_directories(p / "packages/web/node_modules/.bin");
         fs::create_symlink("../x/cli.js", p / "packages/web/node_modules/.bin/x");
         fs::create_symlink("/etc", p / "dist");
         ASSERT_EQ(::mkfifo((p / ".git").c_str(), 0600), 0);
         for (const char* name : {"target", "build", ".next", "coverage"}) put_file(p / name / "out.txt", "x");
       },
       std::nullopt,
       [](const fs::path& d) {
         EXPECT_EQ(read_file(d / "index.js"), "console.log(1);\n");
         EXPECT_TRUE(fs::exists(d / ".prettierrc"));
         EXPECT_TRUE(fs::exists(d / ".eslintrc.json"));
         EXPECT_TRUE(fs::exists(d / "packages/web/.eslintignore"));
         // symlink_status does not follow links, so a copied link would be noticed even if its
         // target did not exist.
         for (const char* gone : {".env", ".github", "node_modules", "packages/web/node_modules", "dist", ".git",
                                  "target", "build", ".next", "coverage"})
           EXPECT_FALSE(fs::exists(fs::symlink_status(d / gone))) << gone;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Setup only adds entries, so leftovers such as the 10,001 files would make the next case fail
    // for the wrong reason.
    fs::remove_all(project());
    fs::remove_all(dest());
    fs::create_directories(project());
    fs::create_directories(dest());
    c.setup(project());
    SandboxBudget budget;
    auto r = copy(budget);
    if (c.error) {
      std::string expected = *c.error;
      // Messages without the placeholder, such as the depth one, are compared as they stand.
      if (auto at = expected.find("{p}"); at != std::string::npos) expected.replace(at, 3, project().string());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), expected);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    c.check(dest());
  }
}

TEST_F(SandboxCopy, NamesThatDifferOnlyInCaseCollide) {
  struct Case {
    // In the second pair the file names differ and only the folders Lib and lib collide, so folder
    // names have to be compared as well. The pairs need a file system that keeps both spellings
    // apart.
    std::vector<std::string> files;
  } cases[] = {
      {{"A.txt", "a.txt"}},
      {{"Lib/index.js", "lib/other.js"}},
      {{"src/App.tsx", "src/app.tsx"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.front());
    fs::remove_all(project());
    fs::remove_all(dest());
    fs::create_directories(dest());
    for (const auto& f : c.files) put_file(project() / f, "x");
    SandboxBudget budget;
    auto r = copy(budget);
    ASSERT_FALSE(r);
    const std::string prefix = "Workspace sandbox rejects a case-colliding entry: " + project().string() + "/";
    ASSERT_TRUE(r.error().starts_with(prefix)) << r.error();
    // Whichever of the pair the folder returned second is named, by its source path.
    const std::string named = r.error().substr(prefix.size());
    bool one_of_them = false;
    // The error may name a folder instead of a file: for the second pair it ends in "Lib" or
    // "lib", which is the start of one of the listed paths.
    for (const auto& f : c.files) one_of_them = one_of_them || f.starts_with(named);
    EXPECT_TRUE(one_of_them) << named;
  }
}

TEST_F(SandboxCopy, KeepsContentAndModeAndCountsWhatItCopied) {
  put_file(project() / "bin/run.sh", "#!/bin/sh\necho hi\n");
  fs::permissions(project() / "bin/run.sh", fs::perms(0755));
  put_file(project() / "src/a.js", "12345");
  SandboxBudget budget;
  auto r = copy(budget);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(dest() / "bin/run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(fs::status(dest() / "bin/run.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(budget.files, 2u);
  // a.js has 5 bytes; run.sh has 18, 10 for its first line and 8 for the second, newlines
  // included.
  EXPECT_EQ(budget.bytes, 5u + 18u);
  // Folders get a key as well, so there are four keys for two counted files. Keys are relative to
  // the project folder.
  EXPECT_EQ(budget.keys, (std::unordered_set<std::string>{"bin", "bin/run.sh", "src", "src/a.js"}));
}

TEST_F(SandboxCopy, TotalSaturatesInsteadOfWrapping) {
  put_file(project() / "small.txt", std::string(100, 'x'));
  SandboxBudget budget;
  // Adding 100 bytes to this would wrap round to 89, far below 256 MiB, and the copy would pass.
  // Held at the maximum instead, the total is over the limit and the copy is refused.
  budget.bytes = std::numeric_limits<std::uint64_t>::max() - 10;
  auto r = copy(budget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Workspace sandbox exceeds the 10,000-file or 256 MiB contract");
  EXPECT_EQ(budget.bytes, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace qd
