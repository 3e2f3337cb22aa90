/*
 * Checks the folder listing, the start command taken from a package.json and the default shell.
 * Most tests call the functions directly; the last one goes through the dispatcher with JSON
 * arguments and compares the registered commands with a fixed table. Each test makes its own
 * TempEnv and builds the folders it needs beneath it. Some listings are compared with names
 * written out by hand, others with a reference that reads, sorts and cuts the whole folder, so a
 * change of the sort rule has to be made there too.
 */
#include "workspace/directory_listing.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/utf8_text.hpp"
#include "harness.hpp"
#include "workspace/text_util.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::put_file;

std::vector<std::string> names(const std::vector<DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(ListDirectory, Limits) {
  test::TempEnv env;
  const fs::path dir = env.root() / "many";
  fs::create_directories(dir);
  // Made from f599 down to f000, so the order of creation cannot pass for the sorted one. Three
  // padded digits make text order equal to number order.
  for (int i = 0; i < 600; ++i) {
    put_file(dir / fmt::format("f{:03}", 599 - i), "");
  }
  // A dot sorts before a letter, so if this entry were listed it would come first and shift the
  // names checked below.
  put_file(dir / ".hidden", "");
  // Without a limit 200 names come back, and a larger request such as 1000 is cut to 500. A limit
  // of 0 means an empty list, not the default.
  const struct {
    std::optional<std::uint64_t> limit;
    std::size_t count;
  } cases[] = {{std::nullopt, 200}, {1000, 500}, {0, 0}, {7, 7}, {500, 500}};
  for (const auto& c : cases) {
    auto r = list_directory(dir.string(), c.limit);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), c.count) << (c.limit ? std::to_string(*c.limit) : "none");
    // The cut comes after the sort: always the first names in order, never the first found.
    for (std::size_t i = 0; i < r->size(); ++i) {
      ASSERT_EQ((*r)[i].name, fmt::format("f{:03}", i));
    }
  }
}

TEST(ListDirectory, OrderTypesAndPaths) {
  test::TempEnv env;
  const fs::path dir = env.root() / "proj";
  put_file(dir / "a.txt", "");
  fs::create_directories(dir / "b");
  put_file(dir / "Zeta", "");
  put_file(dir / "alpha", "");
  put_file(dir / "alphabet", "");
  put_file(dir / "\xC3\x84pfel", "");  // Äpfel sorts as äpfel, after the ASCII names
  put_file(dir / ".env", "");
  fs::create_directories(dir / ".git");
  fs::create_directories(dir / "Docs");
  fs::create_symlink(dir / "b", dir / "link-to-b");
  // The byte 0xFF never occurs in valid UTF-8. The listing shows it as U+FFFD, the three bytes EF
  // BF BD expected below.
  put_file(dir / std::string("bad\xff", 4), "");

  // The path comes in typographic quotes and with a slash at its end; the folder must still be
  // found, and the entry paths must not carry them.
  auto r = list_directory("\u201C" + dir.string() + "/\u201D", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  // Folders come first, then the rest, each group by lower-cased name: b stands before Docs
  // although D is the smaller byte. The two names that start with a dot are left out.
  EXPECT_EQ(names(*r), (std::vector<std::string>{"b", "Docs", "a.txt", "alpha", "alphabet", "bad\xEF\xBF\xBD",
                                                 "link-to-b", "Zeta", "\xC3\x84pfel"}));
  EXPECT_TRUE((*r)[0].is_dir);
  EXPECT_EQ((*r)[0].path, (dir / "b").string());
  for (const auto& e : *r) {
    // The link points at a folder, yet it is listed among the files, because the entry describes
    // the link itself and not what it leads to.
    if (e.name == "link-to-b") {
      EXPECT_FALSE(e.is_dir);
    }
  }
  EXPECT_EQ(encode_dir_entry((*r)[0]).dump(), R"({"name":"b","path":")" + (dir / "b").string() + R"(","isDir":true})");
}

// What the listing must equal: every visible entry in the order the folder returns them, a
// stable sort of all of them (folders first, then by lower-cased name), then the cut.
std::vector<DirEntry> full_sort_listing(const fs::path& dir, std::size_t cap) {
  std::vector<std::pair<std::string, DirEntry>> all;
  DIR* handle = ::opendir(dir.c_str());
  EXPECT_NE(handle, nullptr) << dir;
  if (!handle) return {};
  while (const dirent* d = ::readdir(handle)) {
    const std::string raw = d->d_name;
    if (raw.starts_with('.')) continue;
    struct stat st{};
    EXPECT_EQ(::lstat((dir / raw).c_str(), &st), 0);
    // Invalid bytes are replaced before the name is lower-cased, so the names ending in the bytes
    // FF and FE get the same key and the same shown name. Only their order in the folder settles
    // such a tie.
    const std::string name = utf8_lossy(raw);
    all.push_back({text::unicode_lower(name), DirEntry{name, utf8_lossy((dir / raw).native()), S_ISDIR(st.st_mode)}});
  }
  ::closedir(handle);
  // Must be a stable sort: ab and AB have equal keys and keep the order readdir gave them. The
  // comparison therefore needs a folder that stays unchanged between this read and the listing's
  // own.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
    return a.first < b.first;
  });
  std::vector<DirEntry> out;
  for (std::size_t i = 0; i < std::min(cap, all.size()); ++i) out.push_back(all[i].second);
  return out;
}

// Puts kind, name and path of an entry on one line, so a single string comparison covers all three
// and their order.
std::string described(const std::vector<DirEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += (e.is_dir ? "[" + e.name + "]" : e.name) + " " + e.path + "\n";
  return out;
}

// The listing keeps only what its cut needs; it must still show exactly what sorting the whole
// folder and cutting it shows, ties of equal lower-cased names included, wherever the cut falls.
TEST(ListDirectory, EqualsTheFullSortWhereverTheCutFalls) {
  test::TempEnv env;
  struct Folder {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> folders;
  };
  // The names ab, aB, Ab and AB share one key, so only folder order ranks them. Some literals are
  // split before a letter such as c or b, because a hex escape takes in every hex digit that
  // follows it.
  std::vector<Folder> folders = {
      {"mixed case, names equal but for case",
       {"ab", "aB", "Ab", "AB", "a", "A", "b", "B1", "abc", "ABC", "Zed", "zed", "zeta", "_x", "1", "10", "9"},
       {"Src", "src", "SRC", "lib", "Lib2"}},
      {"hidden entries and folders before files",
       {".env", ".hidden-file", "a.txt", "B.txt", "c", "~backup"},
       {".git", ".cache", "z", "Y", "x-folder"}},
      {"names beyond ASCII and invalid UTF-8",
       {"\xC3\x84pfel", "\xC3\xA4pfel", "apfel", "\xCE\xA3\xCE\xA3", "\xC3\x89" "cole", "\xC3\xA9" "cole", "ecole",
        "bad\xFF", "bad\xFE", "bad", "\xC4\xB0stanbul", "istanbul"},
       {"\xC3\x9C" "ber", "\xC3\xBC" "ber"}},
  };
  // Many entries, so the kept ones are displaced again and again: names in no order, in mixed
  // case, some equal but for case, every seventh a folder; and a folder where the folders alone
  // outnumber every cut.
  Folder many{"700 entries in no order", {}, {}};
  // A fixed seed gives the same names on each run. The arithmetic is unsigned, so it wraps at 32
  // bits by definition.
  std::uint32_t seed = 12345;
  for (int i = 0; i < 700; ++i) {
    seed = seed * 1103515245u + 12345u;
    std::string name;
    for (int k = 0; k < 1 + static_cast<int>((seed >> 8) % 3); ++k)
      name += static_cast<char>(((seed >> (10 + 3 * k)) & 1 ? 'A' : 'a') + (seed >> (12 + 5 * k)) % 4);
    name += "-" + std::to_string(i % 50);
    (i % 7 == 0 ? many.folders : many.files).push_back(name);
  }
  folders.push_back(many);
  Folder crowded{"more folders than any cut", {}, {}};
  // 37 shares no factor with 540, so each number from 0 to 539 comes up once, in jumps: file000,
  // file037, file074. The same holds for 41 and 520.
  for (int i = 0; i < 540; ++i) crowded.files.push_back(fmt::format("file{:03}", (i * 37) % 540));
  for (int i = 0; i < 520; ++i) crowded.folders.push_back(fmt::format("Dir{:03}", (i * 41) % 520));
  folders.push_back(crowded);

  for (std::size_t f = 0; f < folders.size(); ++f) {
    const Folder& folder = folders[f];
    SCOPED_TRACE(folder.name);
    const fs::path dir = env.root() / fmt::format("folder{}", f);
    fs::create_directories(dir);
    for (const auto& n : folder.files)
      if (!fs::exists(dir / n)) put_file(dir / n, "");
    // Files are made first, so a folder whose name is already taken is left out. The expected
    // listing is read from the disk and allows for that.
    for (const auto& n : folder.folders)
      if (!fs::exists(dir / n)) fs::create_directories(dir / n);
    const std::size_t visible = full_sort_listing(dir, SIZE_MAX).size();
    ASSERT_GT(visible, 0u);
    // The limits lie on both sides of the folder's size and of the cap of 500. The check above
    // keeps visible - 1 from wrapping.
    const std::vector<std::optional<std::uint64_t>> limits = {
        0, 1, 2, 3, visible - 1, visible, visible + 1, 120, std::nullopt, 500, 1000};
    for (const auto& limit : limits) {
      SCOPED_TRACE(limit ? std::to_string(*limit) : "no limit");
      // The listing's own rule restated: 200 without a limit, otherwise the limit but at most 500,
      // so 1000 becomes 500.
      const std::size_t cap = limit ? std::min<std::uint64_t>(*limit, 500) : 200;
      auto r = list_directory(dir.string(), limit);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(described(*r), described(full_sort_listing(dir, cap)));
    }
  }
}

TEST(ListDirectory, MissingPathsNameTheNearestFolder) {
  test::TempEnv env;
  const fs::path dir = env.root() / "proj";
  put_file(dir / "file.txt", "");
  // Two levels are missing; the message names the folder above the first of them.
  const std::string typo = (dir / "srcc" / "compnents").string();
  EXPECT_EQ(list_directory(typo, std::nullopt).error(),
            "Path does not exist: " + typo + " (nearest existing folder: '" + dir.string() +
                "' -- check the remaining path for typos or extra spaces)");
  // A relative path gets no hint about a nearest folder.
  EXPECT_EQ(list_directory("no/such/relative/dir", std::nullopt).error(),
            "Path does not exist: no/such/relative/dir");
  EXPECT_EQ(list_directory((dir / "file.txt").string(), std::nullopt).error(),
            "Not a directory: " + (dir / "file.txt").string());
}

// A path longer than any folder can have still names the nearest one, and answers at once: the
// walk used to stat the whole text once per level, minutes for a page's 60 KiB path.
TEST(ListDirectory, AnOverlongMissingPathAnswersAtOnce) {
  test::TempEnv env;
  const fs::path dir = env.root() / "proj";
  put_file(dir / "file.txt", "");
  // Grows five bytes at a time to 60 KiB, which leaves about twelve thousand missing levels
  // between the text and the folder that exists.
  std::string deep = dir.string();
  while (deep.size() < 60 * 1024) deep += "/nope";
  const auto started = std::chrono::steady_clock::now();
  auto r = list_directory(deep, std::nullopt);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with(" (nearest existing folder: '" + dir.string() +
                                  "' -- check the remaining path for typos or extra spaces)"))
      << r.error().substr(r.error().size() - 200);
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(PackageStartCommand, SamplePackageFiles) {
  test::TempEnv env;
  // dev goes before start and start before preview, wherever they stand in the object. The key
  // alone decides, so a null value counts, while an array in place of the object gives no command.
  const struct {
    const char* what;
    std::optional<std::string> package;  // none: no package.json at all
    std::optional<std::string> command;
  } cases[] = {
      {"dev wins", R"({"scripts":{"start":"node .","dev":"vite"}})", "npm run dev"},
      {"start before preview", R"({"scripts":{"preview":"vite preview","start":"node ."}})", "npm start"},
      {"only serve", R"({"scripts":{"serve":"http-server"}})", "npm run serve"},
      {"any value counts", R"({"scripts":{"preview":null}})", "npm run preview"},
      {"scripts as array", R"({"scripts":["dev"]})", std::nullopt},
      {"no scripts", R"({"name":"x"})", std::nullopt},
      {"other scripts only", R"({"scripts":{"build":"tsc","test":"vitest"}})", std::nullopt},
      {"not an object", R"(["dev"])", std::nullopt},
      {"no file", std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path root = env.root() / ("p" + std::to_string(n++));
    fs::create_directories(root);
    if (c.package) put_file(root / "package.json", *c.package);
    // Blanks in front of the root and a line break behind it must not matter.
    auto r = package_start_command("  " + root.string() + "\n");
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(*r, c.command) << c.what;
  }

  const fs::path broken = env.root() / "broken";
  put_file(broken / "package.json", R"({"scripts": {"dev": "vite",}})");
  auto r = package_start_command(broken.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Invalid package.json: ")) << r.error();
  EXPECT_GT(r.error().size(), std::string("Invalid package.json: ").size());

  // A project's file nested far past any real one is refused at the depth limit, not built whole;
  // a key given twice keeps meaning its later value, as it does for the tools that read the file.
  const fs::path deep = env.root() / "deep";
  put_file(deep / "package.json", R"({"scripts":)" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}");
  auto nested = package_start_command(deep.string());
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), "Invalid package.json: JSON nested deeper than 512 levels");
  const fs::path twice = env.root() / "twice";
  // Keeping the first scripts object would give npm start instead.
  put_file(twice / "package.json", R"({"scripts":{"start":"node ."},"scripts":{"dev":"vite"}})");
  auto later = package_start_command(twice.string());
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(*later, "npm run dev");

  // A package.json that is a folder or a FIFO has no start command and blocks nothing.
  const fs::path odd = env.root() / "odd";
  fs::create_directories(odd / "package.json");
  EXPECT_EQ(package_start_command(odd.string()).value(), std::nullopt);
  const fs::path piped = env.root() / "piped";
  fs::create_directories(piped);
  // No process has the FIFO open for writing, so an ordinary blocking open for reading would hang
  // the test here.
  ASSERT_EQ(::mkfifo((piped / "package.json").c_str(), 0644), 0);
  EXPECT_EQ(package_start_command(piped.string()).value(), std::nullopt);
}

TEST(DefaultShell, FollowsShell) {
  test::TempEnv env;
  env.set("SHELL", "/usr/bin/zsh");
  EXPECT_EQ(default_shell(), "/usr/bin/zsh");
  env.set("SHELL", std::nullopt);
  EXPECT_EQ(default_shell(), "/bin/bash");
  env.set("SHELL", "");
  EXPECT_EQ(default_shell(), "/bin/bash");
}

TEST(WorkspaceCommands, TableAndListingThroughTheDispatcher) {
  test::TempEnv env;
  test::Harness h;
  const std::set<std::string> table = {"default_shell", "delete_workspace_file", "is_valid_project_root",
                                       "list_directory", "package_start_command", "path_exists",
                                       "read_workspace_file", "run_workspace_stabilize_cmd",
                                       "run_workspace_stabilize_sandbox_cmd", "workspace_delete", "workspace_list",
                                       "workspace_save", "write_workspace_file"};
  // The two loops check both directions, so a command added to or dropped from the dispatcher
  // fails here until the table is changed too.
  for (const std::string& name : table) EXPECT_TRUE(h.dispatcher.knows(name)) << name << " is not registered";
  for (const std::string& name : h.dispatcher.names())
    EXPECT_TRUE(table.contains(name)) << name << " is registered and is not in the table";

  const fs::path dir = env.root() / "proj";
  put_file(dir / "a.txt", "");
  fs::create_directories(dir / "src");
  auto r = h.call("list_directory", {{"path", dir.string()}, {"limit", nullptr}});
  ASSERT_TRUE(r.ok) << r.message;
  json listed = h.value(r);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "src");
  EXPECT_EQ(listed[0]["isDir"], true);
  r = h.call("list_directory", {{"path", dir.string()}, {"limit", 1}});
  EXPECT_EQ(h.value(r).size(), 1u);
  // A number given as a string is refused, not converted.
  r = h.call("list_directory", {{"path", dir.string()}, {"limit", "5"}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.message.starts_with("invalid args `limit` for command `list_directory`")) << r.message;

  // Written only now, since another visible file would change the count of two checked above.
  put_file(dir / "package.json", R"({"scripts":{"dev":"vite"}})");
  EXPECT_EQ(h.value(h.call("package_start_command", {{"rootPath", dir.string()}})), "npm run dev");
  // The parent folder has a package.json with a dev script, but it is not searched. The empty
  // optional arrives as JSON null.
  EXPECT_EQ(h.value(h.call("package_start_command", {{"rootPath", (dir / "src").string()}})), nullptr);
  env.set("SHELL", "/bin/sh");
  EXPECT_EQ(h.value(h.call("default_shell", json::object())), "/bin/sh");
}

}  // namespace
}  // namespace qd
