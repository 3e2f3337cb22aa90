// The one reader of whole files: what stands under a name instead of a file is refused before a
// byte is read, and nothing is read past the caller's cap.
#include "core/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/unique_fd.hpp"
#include "support/files.hpp"
#include "support/planted_files.hpp"
#include "support/temp_env.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each planted kind is read twice, by path and by name under a folder descriptor, and both ways in
// must give the same message. A FIFO without a writer would block a plain open and /dev/zero has
// no end, so a reader that did not look first would hang instead of failing.
TEST(FileRead, WhatIsNoRegularFileIsRefusedAtOnceAndALargeFileIsNeverRead) {
  struct Case {
    test::Planted kind;
    ReadFailureKind failure;
    std::string message;
  } cases[] = {
      {test::Planted::Fifo, ReadFailureKind::NotRegular, "a named pipe (FIFO), not a regular file"},
      {test::Planted::DevZeroLink, ReadFailureKind::NotRegular, "a character device, not a regular file"},
      {test::Planted::Huge, ReadFailureKind::TooLarge, "larger than the limit of 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(test::planted_name(c.kind));
    test::within_deadline(1s, [&] {
      test::TempEnv env;
      const fs::path p = env.root() / "state/file.json";
      test::plant(p, c.kind);
      // 4 * 1024 * 1024 is 4194304, the number the message for the oversized file has to name.
      auto by_path = read_regular_file(p, FollowLinks::Yes, 4 * 1024 * 1024);
      ASSERT_FALSE(by_path);
      EXPECT_EQ(by_path.error().kind, c.failure);
      EXPECT_EQ(by_path.error().message, c.message);
      // O_PATH gives a descriptor that cannot be read from but serves as the base of a lookup by
      // name, which is all the second call needs.
      UniqueFd dir(::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      auto by_name = read_regular_file_at(dir.get(), "file.json", FollowLinks::Yes, 4 * 1024 * 1024);
      ASSERT_FALSE(by_name);
      EXPECT_EQ(by_name.error().message, c.message);
    });
  }
}

// The cap is inclusive and nothing is cut short: 100000 bytes come back whole under a cap of
// 100000, while 99999 gives an error, not the first 99999 bytes.
TEST(FileRead, TheCapIsReadAndOneByteMoreIsRefused) {
  test::TempEnv env;
  const fs::path p = env.root() / "f";
  test::put_file(p, std::string(100000, 'x'));
  EXPECT_EQ(read_regular_file(p, FollowLinks::Yes, 100000).value().size(), 100000u);
  auto over = read_regular_file(p, FollowLinks::Yes, 99999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ReadFailureKind::TooLarge);
  EXPECT_EQ(over.error().message, "larger than the limit of 99999 bytes");

  // A file the kernel reports as empty and that holds more is cut off at the cap all the same.
  auto status = read_regular_file("/proc/self/status", FollowLinks::Yes, 64);
  // With a reported size of 0, a check made before reading has nothing to object to, so this
  // refusal has to come from counting the bytes as they arrive.
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, ReadFailureKind::TooLarge);
}

// A path that runs through a plain file, as "plain/below" does, counts as Missing just like a name
// that is not there. A link that must not be followed is Io instead, although its target exists.
TEST(FileRead, MissingFoldersAndLinksAreToldApart) {
  test::TempEnv env;
  test::put_file(env.root() / "plain", "x");
  fs::create_directories(env.root() / "folder");
  fs::create_symlink(env.root() / "plain", env.root() / "link");
  struct Case {
    fs::path path;
    FollowLinks follow;
    ReadFailureKind failure;
  } cases[] = {
      {env.root() / "nothing", FollowLinks::Yes, ReadFailureKind::Missing},
      {env.root() / "plain/below", FollowLinks::Yes, ReadFailureKind::Missing},
      {env.root() / "folder", FollowLinks::Yes, ReadFailureKind::NotRegular},
      {env.root() / "link", FollowLinks::No, ReadFailureKind::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = read_regular_file(c.path, c.follow, 1024);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.failure);
  }
  // By kind the folder is NotRegular like the pipe and the device, but its text is the system's
  // wording for EISDIR, so callers cannot rely on one phrase for that kind.
  EXPECT_EQ(read_regular_file(env.root() / "folder", FollowLinks::Yes, 1024).error().message,
            "Is a directory (os error 21)");
  // The link refused above reads through to its target here, which shows that the refusal came
  // from FollowLinks::No and not from a broken link.
  EXPECT_EQ(read_regular_file(env.root() / "link", FollowLinks::Yes, 1024).value(), "x");
}

}  // namespace
}  // namespace qd
