// Big files, growing files and device nodes through the workspace file commands, and the commands'
// place off the calling thread: a large read answers with a clear refusal or its text, never
// with more than the limit, and holds up neither the small probes nor the writes.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <condition_variable>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/task_pool.hpp"
#include "core/unique_fd.hpp"
#include "support/dispatch.hpp"
#include "support/files.hpp"
#include "support/recorder_host.hpp"
#include "support/temp_env.hpp"
#include "workspace/commands.hpp"
#include "workspace/workspace_store.hpp"
#include "workspace/file_access.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::put_file;
using test::read_file;

constexpr std::uint64_t kLimit = 64ull * 1024 * 1024;
constexpr const char* kTooLarge = "This file is larger than 64 MiB; Drelvaunt does not open files that large";

// A file of `size` bytes: written out where it is small enough to read back, sparse beyond that.
void make_file(const fs::path& p, std::uint64_t size, bool sparse) {
  fs::create_directories(p.parent_path());
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd) << p;
  if (sparse) {
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    return;
  }
  const std::string chunk(1 << 20, 'a');
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    ASSERT_EQ(::write(fd.get(), chunk.data(), n), static_cast<ssize_t>(n));
    left -= n;
  }
}

struct Limits : ::testing::Test {
  void SetUp() override {
    root = env.root() / "app";
    fs::create_directories(root);
  }
  test::TempEnv env;
  fs::path root;
};

TEST_F(Limits, FilesOverTheLimitAreRefusedWhole) {
  const struct {
    const char* name;
    std::uint64_t size;
    bool sparse;
    bool readable;
  } cases[] = {
      {"at-limit.txt", kLimit, false, true},
      {"one-over.txt", kLimit + 1, false, false},
      {"sparse-3g.log", 3ull << 30, true, false},
  };
  for (const auto& c : cases) {
    make_file(root / c.name, c.size, c.sparse);
    auto r = read_workspace_file(root.string(), c.name);
    if (c.readable) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->size(), c.size) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name << " was read";
      EXPECT_EQ(r.error(), kTooLarge) << c.name;
    }
    fs::remove(root / c.name);
  }
  // A merge reads the old page first; over the limit it is refused and the page left as it was.
  make_file(root / "huge.html", kLimit + 1, true);
  auto merged = write_workspace_file({root.string(), "huge.html", "<body>x</body>", "merge_html_body"});
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(), kTooLarge);
  EXPECT_EQ(fs::file_size(root / "huge.html"), kLimit + 1);
}

// A file may hold more than fstat said at the open: it grows while it is read, or it belongs to a
// kernel file system that says 0 for everything. The project's "log" here is the page map of the
// process, bound onto a project file: 0 bytes by fstat, gigabytes by reading. The read must stop
// at the limit; a child process with a memory cap and a deadline does it, in a mount namespace of
// its own.
TEST_F(Limits, AReadStopsAtTheLimitWhateverTheFileClaimed) {
  put_file(root / "endless.log", "");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(20);
    struct rlimit cap{1ull << 30, 1ull << 30};
    ::setrlimit(RLIMIT_DATA, &cap);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("/proc/self/pagemap", (root / "endless.log").c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(77);
    struct stat st{};
    if (::stat((root / "endless.log").c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) ::_exit(78);
    try {
      auto r = read_workspace_file(root.string(), "endless.log");
      ::_exit(!r && r.error() == kTooLarge ? 0 : r ? 2 : 3);
    } catch (...) {
      ::_exit(4);  // out of memory under the cap
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_TRUE(WIFEXITED(status)) << "the read was ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: read in full, 3: another failure, 4: out of memory, 78: not the expected file";
}

// A device node in the project would give endless bytes (zero) or take the content (null).
TEST_F(Limits, DeviceNodesAreNeitherReadNorWritten) {
  if (::mknod((root / "zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) != 0 ||
      ::mknod((root / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "cannot make device nodes here";
  auto done = std::async(std::launch::async, [&] {
    std::vector<std::string> out;
    for (const char* name : {"zero", "null"}) {
      auto r = read_workspace_file(root.string(), name);
      out.push_back(r ? "read" : r.error());
      auto w = write_workspace_file({root.string(), name, "x", std::nullopt});
      out.push_back(w ? "written" : w.error());
      auto m = write_workspace_file({root.string(), name, "x", "merge_html_body"});
      out.push_back(m ? "merged" : m.error());
      auto d = delete_workspace_file(root.string(), name);
      out.push_back(d ? "deleted" : d.error());
    }
    return out;
  });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "a device was read";
  const std::vector<std::string> expected = {
      "File not found: " + (root / "zero").string(), "Refusing to write a non-file workspace path",
      "Refusing to write a non-file workspace path", "Refusing to delete a non-file workspace path",
      "File not found: " + (root / "null").string(), "Refusing to write a non-file workspace path",
      "Refusing to write a non-file workspace path", "Refusing to delete a non-file workspace path"};
  EXPECT_EQ(done.get(), expected);
  EXPECT_TRUE(fs::is_character_file(root / "zero"));
}

// The commands as the page calls them: through a dispatcher with a task pool.
struct FileCommands : Limits {
  FileCommands() : dispatcher(&pool) {
    state.workspaces = std::make_shared<WorkspaceStore>();
    register_workspace_commands(dispatcher);
  }

  // Answers are recorded in the order they arrive, with the thread that gave them.
  void post(const std::string& label, std::string_view name, json args) {
    CallContext ctx;
    ctx.app = &host;
    ctx.state = &state;
    ctx.window_label = "main";
    ctx.page_url = test::main_page_url;
    ASSERT_TRUE(dispatcher.invoke(name, std::move(args), ctx, [this, label](Reply r) {
      std::lock_guard lock(mutex);
      answers.push_back({label, std::move(r), std::this_thread::get_id()});
      cv.notify_all();
    })) << name;
  }
  void wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return answers.size() >= n; })) << "only " << answers.size();
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& a : answers) out.push_back(a.label);
    return out;
  }
  json file_args(const std::string& rel) { return {{"workspaceRoot", root.string()}, {"relativePath", rel}}; }
  json write_args(const std::string& rel, const std::string& content) {
    return {{"payload", {{"workspaceRoot", root.string()}, {"relativePath", rel}, {"content", content}}}};
  }

  struct Answer {
    std::string label;
    Reply reply;
    std::thread::id thread;
  };
  test::RecorderHost host;
  TaskPool pool;
  AppState state;
  Dispatcher dispatcher;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Answer> answers;
};

TEST_F(FileCommands, EveryFileCommandAnswersFromOffTheCallingThread) {
  put_file(root / "a.txt", "hello");
  put_file(root / "package.json", R"({"scripts":{"dev":"vite"}})");
  post("read", "read_workspace_file", file_args("a.txt"));
  post("write", "write_workspace_file", write_args("b.txt", "b"));
  post("delete", "delete_workspace_file", file_args("b.txt"));
  post("exists", "path_exists", {{"path", root.string()}});
  post("root", "is_valid_project_root", {{"path", root.string()}});
  post("list", "list_directory", {{"path", root.string()}});
  post("start", "package_start_command", {{"rootPath", root.string()}});
  wait_for(7);
  std::lock_guard lock(mutex);
  for (const auto& a : answers) {
    EXPECT_TRUE(a.reply.ok) << a.label << ": " << a.reply.message;
    EXPECT_NE(a.thread, std::this_thread::get_id()) << a.label << " ran on the calling thread";
  }
}

TEST_F(FileCommands, ABigReadHoldsUpNeitherProbesNorWrites) {
  make_file(root / "big.txt", kLimit, false);
  post("read", "read_workspace_file", file_args("big.txt"));
  post("exists", "path_exists", {{"path", (root / "big.txt").string()}});
  post("write", "write_workspace_file", write_args("small.txt", "x"));
  wait_for(3);
  const auto got = order();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.back(), "read");
  std::lock_guard lock(mutex);
  for (const auto& a : answers) EXPECT_TRUE(a.reply.ok) << a.label << ": " << a.reply.message;
  // The read's answer is the file's text as one JSON string.
  EXPECT_EQ(answers.back().reply.json_text.size(), kLimit + 2);
}

TEST_F(FileCommands, WritesAndDeletesLandInCallOrder) {
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    const std::string label = std::to_string(i);
    if (i % 5 == 4) post(label, "delete_workspace_file", file_args("f.txt"));
    else post(label, "write_workspace_file", write_args("f.txt", "version " + label));
    expected.push_back(label);
  }
  post("last", "write_workspace_file", write_args("f.txt", "final"));
  expected.push_back("last");
  wait_for(expected.size());
  EXPECT_EQ(order(), expected);
  EXPECT_EQ(read_file(root / "f.txt"), "final");
  std::lock_guard lock(mutex);
  for (const auto& a : answers) EXPECT_TRUE(a.reply.ok) << a.label << ": " << a.reply.message;
}

}  // namespace
}  // namespace qd
