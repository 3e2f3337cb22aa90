/*
 * Checks reading, writing and deleting files in a project folder, the merge of HTML pages and the
 * rules for valid roots and paths. The Project fixture gives the tests that touch the disk a fresh
 * tree with the project and a folder beside it; they compare returned values and error texts as
 * well as what the disk holds afterwards. Two of them change state of the whole process, the umask
 * in one and the file-size limit with a signal handler in the other, and put it back before they
 * end. The last test sends the commands through the dispatcher as JSON.
 */
#include "workspace/file_access.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "harness.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::read_file;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A project folder with a file outside it, in a temp tree of its own.
struct Project : ::testing::Test {
  void SetUp() override {
    root = env.root() / "app";
    // The name begins with the project's own, so a check that compared paths as plain text would
    // take app-old for something inside app.
    outside = env.root() / "app-old";
    fs::create_directories(root);
    put_file(outside / "secret.txt", "outside");
  }
  Result<WriteResult> write(const std::string& rel, const std::string& content,
                            std::optional<std::string> mode = std::nullopt) {
    return write_workspace_file({root.string(), rel, content, std::move(mode)});
  }
  std::vector<std::string> temp_leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
    return out;
  }
  test::TempEnv env;
  fs::path root;
  fs::path outside;
};

TEST(PathCleaning, RelativePaths) {
  // Slashes and backslashes in front, empty parts and single dots fall away, as in the second row.
  // A .. part is refused even where a/../b would stay inside, but ..b is an ordinary name. A
  // backslash further in is kept as part of the name, and a path with nothing left is an error.
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"/etc/passwd", "etc/passwd"},
      {"\\\\/src//./app.ts", "src/app.ts"},
      {" a/b\\c.txt ", "a/b\\c.txt"},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
      {"./.", std::nullopt},
      {"   ", std::nullopt},
      {"//", std::nullopt},
      {"a/..b", "a/..b"},
  };
  for (const auto& c : cases) {
    auto r = clean_relative_path(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, *c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), "Invalid relative path");
    }
  }
}

TEST_F(Project, ValidProjectRoots) {
  put_file(root / "file.txt", "x");
  // The folder of the running test program. It exists and its path is absolute, and it is still
  // refused as a project.
  const fs::path program_dir = fs::read_symlink("/proc/self/exe").parent_path();
  const struct {
    std::string path;
    bool valid;
  } cases[] = {
      {root.string(), true},
      {"\u201C" + root.string() + "/\u201D", true},
      {".", false},
      {"app", false},
      {(root / "file.txt").string(), false},
      {(root / "missing").string(), false},
      {program_dir.string(), false},
      {"////", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_project_root(c.path), c.valid) << c.path;
  EXPECT_TRUE(path_exists("\"" + (root / "file.txt").string() + "\""));
  // Slashes alone name the file system's root, which exists, but the answer is still no.
  EXPECT_FALSE(path_exists("////"));
  EXPECT_FALSE(path_exists((root / "nope").string()));
}

TEST_F(Project, EscapesAreRefused) {
  // Holds a word of its own, so the read of /etc/passwd below shows that the project's file was
  // read and not the system's.
  put_file(root / "etc" / "passwd", "inside");
  fs::create_symlink(outside / "secret.txt", root / "leak.txt");
  fs::create_symlink(outside, root / "out");
  // Its target does not exist, so a write that followed it would make something new outside.
  fs::create_symlink(outside / "not-yet", root / "dangling");

  // An absolute relative path is taken inside the project.
  EXPECT_EQ(read_workspace_file(root.string(), "/etc/passwd").value(), "inside");
  EXPECT_EQ(read_workspace_file(root.string(), "../app-old/secret.txt").error(), "Invalid relative path");
  EXPECT_EQ(write("a/../../x", "x").error(), "Invalid relative path");

  EXPECT_EQ(read_workspace_file(root.string(), "leak.txt").error(), "Target path escapes workspace root");
  EXPECT_EQ(read_workspace_file(root.string(), "out/secret.txt").error(), "Target path escapes workspace root");
  // Each mode must refuse, also skip_if_exists, which would otherwise find an existing file and
  // report a skip.
  for (const char* mode : {"overwrite", "skip_if_exists", "merge_html_body"})
    EXPECT_EQ(write("leak.txt", "pwned", mode).error(), "Target path escapes workspace root") << mode;
  EXPECT_EQ(write("out/new.txt", "x").error(), "Target path escapes workspace root");
  EXPECT_EQ(write("out/deep/er/new.txt", "x").error(), "Target path escapes workspace root");
  EXPECT_FALSE(write("dangling/new.txt", "x"));
  EXPECT_TRUE(write("dangling", "x").error().starts_with("Invalid file path: "));
  EXPECT_EQ(delete_workspace_file(root.string(), "leak.txt").error(), "Target path escapes workspace root");
  EXPECT_EQ(delete_workspace_file(root.string(), "out/secret.txt").error(), "Target path escapes workspace root");

  EXPECT_EQ(read_file(outside / "secret.txt"), "outside");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_FALSE(fs::exists(outside / "deep"));  // no folder made outside through the link
  EXPECT_FALSE(fs::exists(outside / "not-yet"));
}

TEST_F(Project, LinksThatStayInsideWork) {
  put_file(root / "real" / "page.html", "<html><body>x</body></html>");
  fs::create_symlink(root / "real" / "page.html", root / "alias.html");
  fs::create_symlink("real", root / "linked");

  EXPECT_EQ(read_workspace_file(root.string(), "alias.html").value(), "<html><body>x</body></html>");
  EXPECT_EQ(read_workspace_file(root.string(), "linked/page.html").value(), "<html><body>x</body></html>");

  auto w = write("alias.html", "new");
  ASSERT_TRUE(w) << w.error();
  // The result names the path that was asked for, not the file behind the link.
  EXPECT_EQ(w->path, (root / "alias.html").string());
  EXPECT_TRUE(fs::is_symlink(root / "alias.html"));  // the link still points at the real file
  EXPECT_EQ(read_file(root / "real" / "page.html"), "new");

  ASSERT_TRUE(write("linked/sub/more.txt", "more"));
  EXPECT_EQ(read_file(root / "real" / "sub" / "more.txt"), "more");

  // A delete follows the link and removes the page behind it. The link stays, now pointing at
  // nothing, so the second delete answers false and gives no error.
  EXPECT_EQ(delete_workspace_file(root.string(), "alias.html").value(), true);
  EXPECT_FALSE(fs::exists(root / "real" / "page.html"));
  EXPECT_EQ(delete_workspace_file(root.string(), "alias.html").value(), false);  // link left dangling
}

TEST_F(Project, RootChecks) {
  // A relative root and a missing one give the bare message. The quoted root further down passes
  // that first test and fails later, so its message has a cause after the colon.
  EXPECT_EQ(read_workspace_file("relative/root", "a").error(), "Invalid workspace root");
  EXPECT_EQ(read_workspace_file((root / "none").string(), "a").error(), "Invalid workspace root");
  // Quotes only pass the validity test; the root itself is resolved from the trimmed text.
  auto quoted = read_workspace_file("\"" + root.string() + "\"", "a");
  ASSERT_FALSE(quoted);
  EXPECT_TRUE(quoted.error().starts_with("Invalid workspace root: ")) << quoted.error();
  EXPECT_EQ(read_workspace_file("  " + root.string() + "  ", "missing.txt").error(),
            "File not found: " + (root / "missing.txt").string());
}

TEST_F(Project, MergeModes) {
  const std::string page = "<html><body>\n<h1>Old</h1>\n</body></html>";
  // Capital tags, an attribute and blanks around the paragraph: the merge takes what lies between
  // the body tags and trims it to the paragraph alone.
  const std::string incoming = "<HTML><BODY class=\"x\">\n  <p>New</p>\n</BODY></HTML>";
  // The blank line comes from two line breaks, the one the page has before its closing body tag
  // and the one the block begins with.
  const std::string merged_page =
      "<html><body>\n<h1>Old</h1>\n\n<!-- quelmaris-orvik-inject -->\n<div data-quelmaris-orvik=\"injected\">\n"
      "<p>New</p>\n</div>\n</body></html>";
  // Modes are compared without regard to case by Unicode rules, under which the Kelvin sign U+212A
  // equals k. They are not trimmed, so a blank in front makes the mode unknown, and an unknown
  // mode overwrites. Merging into a file that does not exist yet is a plain write, with merged
  // false.
  const struct {
    const char* what;
    std::optional<std::string> mode;
    bool exists;
    std::string after;
    bool written, merged, skipped;
  } cases[] = {
      {"default on new", std::nullopt, false, incoming, true, false, false},
      {"default on existing", std::nullopt, true, incoming, true, false, false},
      {"upper case", "OVERWRITE", true, incoming, true, false, false},
      {"unknown", "append", true, incoming, true, false, false},
      {"leading blank is unknown", " skip_if_exists", true, incoming, true, false, false},
      {"skip on existing", "skip_if_exists", true, page, false, false, true},
      {"skip in capitals", "SKIP_IF_EXISTS", true, page, false, false, true},
      {"skip with a kelvin sign", "S\u212AIP_IF_EXISTS", true, page, false, false, true},
      {"skip on new", "skip_if_exists", false, incoming, true, false, false},
      {"merge on new", "merge_html_body", false, incoming, true, false, false},
      {"merge on existing", "Merge_HTML_Body", true, merged_page, true, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row gets its own folder, so a row marked as new finds neither the file nor its folder.
    const std::string rel = "site/" + std::to_string(n++) + "/index.html";
    if (c.exists) put_file(root / rel, page);
    auto r = write(rel, incoming, c.mode);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(r->path, (root / rel).string()) << c.what;
    EXPECT_EQ(r->written, c.written) << c.what;
    EXPECT_EQ(r->merged, c.merged) << c.what;
    EXPECT_EQ(r->skipped, c.skipped) << c.what;
    EXPECT_EQ(read_file(root / rel), c.after) << c.what;
  }
  // A second merge finds the marker and rewrites the page unchanged.
  put_file(root / "twice.html", page);
  ASSERT_TRUE(write("twice.html", incoming, "merge_html_body"));
  auto again = write("twice.html", "<body>other</body>", "merge_html_body");
  ASSERT_TRUE(again);
  // Both flags are set although the content stays the same.
  EXPECT_TRUE(again->written && again->merged);
  EXPECT_EQ(read_file(root / "twice.html"), merged_page);
}

TEST(HtmlMerge, Placement) {
  const std::string block_of_x =
      "\n<!-- quelmaris-orvik-inject -->\n<div data-quelmaris-orvik=\"injected\">\nx\n</div>\n";
  // The block goes before the last closing body tag, else before the closing html tag, else after
  // the text and a line break. The search in the existing page minds case, so a closing tag in
  // capitals counts as none. An incoming body with nothing in it is put in whole, tags and all.
  const struct {
    const char* what;
    std::string existing, incoming, result;
  } cases[] = {
      {"fragment without body", "<body>a</body>", "x", "<body>a" + block_of_x + "</body>"},
      {"last closing body", "<body>a</body><body>b</body>", "<body> x </body>",
       "<body>a</body><body>b" + block_of_x + "</body>"},
      {"only closing html", "<html>a</html>", "x", "<html>a" + block_of_x + "</html>"},
      {"neither", "plain", "x", "plain\n" + block_of_x},
      {"closing body in capitals is not matched", "<BODY>a</BODY>", "x", "<BODY>a</BODY>\n" + block_of_x},
      {"empty incoming body span", "<body></body>", "<body></body>",
       "<body>\n<!-- quelmaris-orvik-inject -->\n<div data-quelmaris-orvik=\"injected\">\n<body></body>\n</div>\n</body>"},
      {"marker present", "<body><!-- quelmaris-orvik-inject --></body>", "x",
       "<body><!-- quelmaris-orvik-inject --></body>"},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_html_documents(c.existing, c.incoming), c.result) << c.what;
}

// Nothing may open a FIFO (the open would wait for a writer on the main thread) or write into
// a folder or device; every such target is refused at once.
TEST_F(Project, NonFileTargetsAreRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  fs::create_symlink(root / "pipe", root / "pipe-link");
  fs::create_directories(root / "folder");
  // Runs on a second thread, so that the wait below can notice a call that hangs. The answers are
  // only collected here and judged afterwards.
  auto fut = std::async(std::launch::async, [&] {
    std::vector<std::string> errors;
    for (const char* target : {"pipe", "pipe-link", "folder"}) {
      for (const char* mode : {"overwrite", "skip_if_exists", "merge_html_body"}) {
        auto w = write(target, "x", mode);
        errors.push_back(w ? "written" : w.error());
      }
      auto r = read_workspace_file(root.string(), target);
      // The first 16 characters are exactly the prefix "File not found: " with its final blank;
      // what follows is cut off.
      errors.push_back(r ? "read" : r.error().substr(0, 16));
      auto d = delete_workspace_file(root.string(), target);
      errors.push_back(d ? "deleted" : d.error());
    }
    return errors;
  });
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a FIFO was opened";
  for (const auto& e : fut.get()) {
    // The words for success, written, read and deleted, match none of these texts, so a call that
    // went through fails here.
    EXPECT_TRUE(e == "Refusing to write a non-file workspace path" || e == "File not found: " ||
                e == "Refusing to delete a non-file workspace path")
        << e;
  }
  EXPECT_TRUE(fs::is_fifo(root / "pipe"));
  EXPECT_TRUE(fs::is_directory(root / "folder"));
  EXPECT_TRUE(fs::is_empty(root / "folder"));
}

TEST_F(Project, ReplacementKeepsModeAndLeavesNoTemporaryFile) {
  // The umask decides the mode of new files and is set to a known value: 0666 without 022 is 0644,
  // and for folders 0777 without 022 is 0755. It belongs to the whole process and is put back
  // below.
  const mode_t old_mask = ::umask(022);
  put_file(root / "private.txt", "old");
  // 0640 differs from the 0644 a new file gets, so a replacement that lost the old mode would
  // show.
  fs::permissions(root / "private.txt", fs::perms(0640));
  ASSERT_TRUE(write("private.txt", "new"));
  EXPECT_EQ(read_file(root / "private.txt"), "new");
  EXPECT_EQ(mode_of(root / "private.txt"), 0640u);
  ASSERT_TRUE(write("fresh/made.txt", "made"));
  EXPECT_EQ(mode_of(root / "fresh" / "made.txt"), 0644u);
  EXPECT_EQ(mode_of(root / "fresh"), 0755u);
  ::umask(old_mask);
  EXPECT_TRUE(temp_leftovers(root).empty());
  EXPECT_TRUE(temp_leftovers(root / "fresh").empty());
}

// A write that fails half way (here: the file-size limit) leaves the old content whole.
TEST_F(Project, FailedWriteLeavesTheOldFileWhole) {
  put_file(root / "big.txt", "the old content");
  struct rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Going over the limit sends SIGXFSZ, which ends the process by default. When it is ignored, the
  // write fails with an error instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered. The hard one stays, so the process may raise the soft one
  // again afterwards.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write("big.txt", std::string(100000, 'z'));
  // The results are looked at only after the limit and the handler are back, so a failed check on
  // them does not leave either changed for later tests.
  auto merged = write("big.txt", std::string(100000, 'z'), "merge_html_body");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error"), std::string::npos) << r.error();
  EXPECT_FALSE(merged);
  EXPECT_EQ(read_file(root / "big.txt"), "the old content");
  EXPECT_TRUE(temp_leftovers(root).empty());
}

TEST_F(Project, ReadAndDelete) {
  put_file(root / "bin.dat", std::string("\xff\xfe", 2));
  EXPECT_EQ(read_workspace_file(root.string(), "bin.dat").error(), "stream did not contain valid UTF-8");
  put_file(root / "a.txt", "hello");
  EXPECT_EQ(read_workspace_file(root.string(), "./a.txt").value(), "hello");
  // A file that is not there is no error; the answer is false.
  EXPECT_EQ(delete_workspace_file(root.string(), "missing.txt").value(), false);
  EXPECT_EQ(delete_workspace_file(root.string(), "a.txt").value(), true);
  EXPECT_FALSE(fs::exists(root / "a.txt"));
}

TEST_F(Project, CommandsThroughTheDispatcher) {
  test::Harness h;
  // A null mergeMode means the default, and the unknown key extra is ignored.
  const json payload = {{"workspaceRoot", root.string()}, {"relativePath", "src/a.txt"}, {"content", "one"},
                        {"mergeMode", nullptr}, {"extra", 1}};
  auto r = h.call("write_workspace_file", {{"payload", payload}});
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(h.value(r), (json{{"path", (root / "src/a.txt").string()}, {"written", true}, {"merged", false},
                              {"skipped", false}}));
  // The payload may also be an array with the fields in order: root, path, content, mode. The file
  // already exists, so its content one stays and two is skipped.
  r = h.call("write_workspace_file", {{"payload", json::array({root.string(), "src/a.txt", "two", "skip_if_exists"})}});
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(h.value(r)["skipped"], true);
  r = h.call("write_workspace_file", {{"payload", json::array({root.string(), "src/a.txt", "three", nullptr})}});
  ASSERT_TRUE(r.ok) << r.message;

  r = h.call("read_workspace_file", {{"workspaceRoot", root.string()}, {"relativePath", "src/a.txt"}});
  EXPECT_EQ(h.value(r), "three");
  r = h.call("read_workspace_file", {{"relativePath", "src/a.txt"}});
  EXPECT_EQ(r.message,
            "invalid args `workspaceRoot` for command `read_workspace_file`: command read_workspace_file missing "
            "required key workspaceRoot");
  // The error is reported for the argument payload, and the name of the missing field, content,
  // must appear in it as well.
  r = h.call("write_workspace_file", {{"payload", {{"workspaceRoot", root.string()}, {"relativePath", "x"}}}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.message.find("invalid args `payload` for command `write_workspace_file`"), std::string::npos);
  EXPECT_NE(r.message.find("content"), std::string::npos) << r.message;
  r = h.call("write_workspace_file", {{"payload", json::array({root.string(), "x"})}});
  EXPECT_FALSE(r.ok);

  EXPECT_EQ(h.value(h.call("path_exists", {{"path", (root / "src").string() + "/"}})), true);
  EXPECT_EQ(h.value(h.call("is_valid_project_root", {{"path", root.string()}})), true);
  EXPECT_EQ(h.value(h.call("is_valid_project_root", {{"path", "."}})), false);
  EXPECT_EQ(h.value(h.call("delete_workspace_file", {{"workspaceRoot", root.string()}, {"relativePath", "src/a.txt"}})),
            true);
  // Its only file was deleted just above, and the folder is refused even so.
  r = h.call("delete_workspace_file", {{"workspaceRoot", root.string()}, {"relativePath", "src"}});
  EXPECT_EQ(r.message, "Refusing to delete a non-file workspace path");
}

}  // namespace
}  // namespace qd
