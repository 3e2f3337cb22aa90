/*
 * Calls log_line and judges it by the files it leaves: entry format, mode, rotation, writers on
 * several threads, and targets it must not write to. The call reports nothing back, so a lost
 * entry shows only on disk. The fixture prepares a logs folder under a temporary root for each
 * test, and the tests of the folder look-up point the environment variable at other roots.
 * lines_of and entry_line take the written text apart again.
 */
#include "core/log.hpp"

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// A final newline adds no empty element: "a\nb\n" gives two lines, so the count equals the number
// of lines written.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// Group 1 is the text behind the stamp. The tests match whole lines, so the later lines of an
// entry with newlines in it do not match.
const std::regex entry_line(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] (.*))");

class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(logs());
  }
  fs::path logs() const { return env_.root() / "runtime/logs"; }
  fs::path log() const { return logs() / "drelvaunt.log"; }
  fs::path previous() const { return logs() / "drelvaunt.log.1"; }
  // The filler has no newline, so an entry appended to it continues the same line and has to be
  // found by its offset.
  void fill(const fs::path& p, size_t bytes) { write_file(p, std::string(bytes, 'o')); }

  test::TempEnv env_;
};

// The file starts out as 0644 and must end as 0600, so the mode is also tightened on a file that
// already exists.
TEST_F(Log, EntryFormatAndOwnerOnlyMode) {
  fill(log(), 0);
  fs::permissions(log(), fs::perms(0644));
  log_line("setup() start");
  log_line("two\nlines");
  auto lines = lines_of(read_file(log()));
  // Two entries make three lines: a newline inside an entry is written as it is, and only the
  // entry's first line carries a stamp.
  ASSERT_EQ(lines.size(), 3u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, entry_line)) << lines[0];
  EXPECT_EQ(m[1], "setup() start");
  ASSERT_TRUE(std::regex_match(lines[1], m, entry_line)) << lines[1];
  EXPECT_EQ(m[1], "two");
  EXPECT_EQ(lines[2], "lines");
  EXPECT_EQ(fs::status(log()).permissions(), fs::perms(0600));
  EXPECT_EQ(read_file(log()).back(), '\n');
}

// The size before the append decides. A file of exactly 4 * 1024 * 1024 = 4194304 bytes still
// takes the entry, though that carries it past the limit; with one byte more it is moved aside and
// the entry starts a new file.
TEST_F(Log, RotatesOnlyPastFourMebibytes) {
  struct Case {
    size_t size;
    bool rotates;
  } cases[] = {{4194304, false}, {4194305, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    fill(log(), c.size);
    fill(previous(), 10);  // an older generation, replaced by a rotation
    log_line("next entry");
    auto log_text = read_file(log());
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(previous()), c.size);
      auto lines = lines_of(log_text);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(std::regex_match(lines[0], entry_line));
    } else {
      EXPECT_EQ(fs::file_size(previous()), 10u);
      EXPECT_EQ(log_text.substr(0, c.size), std::string(c.size, 'o'));
      EXPECT_TRUE(log_text.substr(c.size).ends_with("] next entry\n"));
    }
  }
}

// Each thread repeats a letter of its own, 'a' for 0 up to 'h' for 7, so bytes of another thread
// inside an entry would break the run.
TEST_F(Log, EntriesFromEightThreadsNeverInterleave) {
  const int per_thread = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i)
        log_line("thread " + std::to_string(t) + " entry " + std::to_string(i) + " " + std::string(2000, 'a' + t));
    });
  for (auto& th : threads) th.join();

  // About 4.9 MB in all: one rotation happens on the way, and no entry may be lost to it.
  ASSERT_TRUE(fs::exists(previous()));
  // All 2400 entries can be found only because a single rotation happens: there is one older
  // generation, and a second rotation would replace it.
  auto lines = lines_of(read_file(previous()) + read_file(log()));
  ASSERT_EQ(lines.size(), 8u * per_thread);
  // The line count alone would miss one entry lost and another written twice; the set of thread
  // and entry numbers does not.
  std::set<std::pair<int, int>> seen;
  const std::regex body(R"(thread (\d) entry (\d+) ([a-h]+))");
  for (const auto& line : lines) {
    std::smatch m, b;
    ASSERT_TRUE(std::regex_match(line, m, entry_line)) << line.substr(0, 80);
    std::string text = m[1];
    ASSERT_TRUE(std::regex_match(text, b, body)) << text.substr(0, 80);
    int t = std::stoi(b[1]);
    EXPECT_EQ(b[3].str(), std::string(2000, 'a' + t));
    seen.insert({t, std::stoi(b[2])});
  }
  EXPECT_EQ(seen.size(), 8u * per_thread);
}

TEST_F(Log, NeverWritesThroughALinkOrIntoAFifo) {
  fs::path outside = env_.root() / "outside.txt";
  std::ofstream(outside) << "untouched";
  fs::create_symlink(outside, log());
  log_line("must not land outside");
  EXPECT_EQ(read_file(outside), "untouched");

  // Removes the link itself, not the file it points to, and frees the name for the FIFO.
  fs::remove(log());
  ASSERT_EQ(::mkfifo(log().c_str(), 0600), 0);
  log_line("must not block");  // returns at once: no reader on the FIFO
  EXPECT_TRUE(fs::is_fifo(log()));
}

// The runtime root is found and made private once, not again for every entry; the entry after
// the logs folder went away finds (and makes) it again.
TEST_F(Log, FindsTheRuntimeAreaOncePerAreaNotPerEntry) {
  env_.set("QUELMARIS_DRELVAUNT_RUNTIME_ROOT", (env_.root() / "once").string());
  const fs::path root = env_.root() / "once";
  const fs::path file = root / "logs/drelvaunt.log";
  log_line("first");
  ASSERT_EQ(fs::status(root).permissions(), fs::perms(0700));
  // A fresh look-up would make the root private again.
  fs::permissions(root, fs::perms(0755));
  // The mode serves as the witness: 0755 left alone means no new look-up, and 0700 after the third
  // entry means there was one.
  log_line("second");
  EXPECT_EQ(fs::status(root).permissions(), fs::perms(0755));
  fs::remove_all(root / "logs");
  log_line("third");
  EXPECT_EQ(fs::status(root).permissions(), fs::perms(0700));
  // The first two entries went away with the folder, so the new file may hold the third alone.
  std::vector<std::string> bodies;
  for (const auto& line : lines_of(read_file(file))) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, entry_line)) << line;
    bodies.push_back(m[1]);
  }
  EXPECT_EQ(bodies, std::vector<std::string>{"third"});
  // Another area named by the environment is found on its own.
  env_.set("QUELMARIS_DRELVAUNT_RUNTIME_ROOT", (env_.root() / "twice").string());
  log_line("elsewhere");
  EXPECT_EQ(lines_of(read_file(env_.root() / "twice/logs/drelvaunt.log")).size(), 1u);
}

// log_line must neither throw nor create anything when the root is relative or the logs name is
// taken by a file.
TEST_F(Log, AnUnusableRuntimeAreaLosesTheEntrySilently) {
  env_.set("QUELMARIS_DRELVAUNT_RUNTIME_ROOT", "relative/root");
  log_line("lost");
  EXPECT_FALSE(fs::exists("relative"));

  // "logs" is a file where the folder should be.
  env_.set("QUELMARIS_DRELVAUNT_RUNTIME_ROOT", (env_.root() / "other").string());
  fs::create_directories(env_.root() / "other");
  std::ofstream(env_.root() / "other/logs") << "in the way";
  log_line("lost too");
  EXPECT_EQ(read_file(env_.root() / "other/logs"), "in the way");
}

}  // namespace
}  // namespace qd
