/*
 * Checks the key-value stores that StoreService keeps as JSON files under one root folder. A test
 * builds a request with a command, a store name and perhaps a key and value, passes it to run for
 * a direct reply or to submit for a callback on another thread, and compares the reply with the
 * files on disk. The main rules are that no name or link leads out of the root, that keys keep
 * their order, and that bad files give failed replies.
 */
#include "shell/store_plugin.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "core/paths.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace qd::shell {
namespace {

namespace fs = std::filesystem;

// Key and value may be left out, since commands such as clear or keys do not need them.
StoreRequest request(std::string command, std::string name, std::string key = {}, ordered_json value = nullptr) {
  return StoreRequest{std::move(command), std::move(name), std::move(key), std::move(value)};
}

json answer(const Reply& r) { return json::parse(r.json_text); }

TEST(StorePlugin, StoresLiveInAFolderOfTheirOwn) {
  test::TempEnv env;
  // Asked for after TempEnv is in place, so the folder belongs to this test.
  const fs::path data = *app_data_dir();
  test::put_file(data / "settings.json", R"({"theme":"quelmaris-dark"})");
  test::put_file(data / "workspaces.json", "[]");
  StoreService stores;
  // Names the app's own files use reach only the store folder's files of the same name.
  ASSERT_TRUE(stores.run(request("clear", "settings.json")).ok);
  ASSERT_TRUE(stores.run(request("set", "workspaces.json", "k", 1)).ok);
  EXPECT_EQ(test::read_file(data / "settings.json"), R"({"theme":"quelmaris-dark"})");
  EXPECT_EQ(test::read_file(data / "workspaces.json"), "[]");
  // Clearing a store that had no file still writes one, holding an empty object.
  EXPECT_EQ(json::parse(test::read_file(data / "stores" / "settings.json")), json::object());
  EXPECT_EQ(json::parse(test::read_file(data / "stores" / "workspaces.json")), json::parse(R"({"k":1})"));
  EXPECT_EQ(*default_store_root(), data / "stores");
}

TEST(StorePlugin, RefusesNamesThatLeaveTheFolder) {
  test::TempEnv env;
  const fs::path root = env.root() / "data" / "stores";
  const fs::path outside = env.root() / "outside";
  test::put_file(outside / "secret.json", R"({"keep":true})");
  fs::create_directories(root);
  // Three links are planted: a folder and a file that lead outside, and inside-link, which stays
  // within the root. All are refused, so the rule concerns the link itself and not its target.
  fs::create_directory_symlink(outside, root / "away");
  fs::create_symlink(outside / "secret.json", root / "linked.json");
  test::put_file(root / "real" / "ok.json", R"({"a":1})");
  fs::create_directory_symlink(root / "real", root / "inside-link");
  StoreService stores([root]() -> Result<fs::path> { return root; });

  struct Case {
    std::string name;
    std::string error;
  };
  // The length of 3 keeps the NUL byte in the name; a plain C string would end at "a". In
  // "away/new/deeper.json" the link is reported although the folder after it does not exist.
  const std::vector<Case> refused = {
      {"", "Store paths must be relative to the application's store folder"},
      {"/etc/passwd", "Store paths must be relative to the application's store folder"},
      {"../outside/secret.json", "Store paths must be relative to the application's store folder"},
      {"a/../../x.json", "Store paths must be relative to the application's store folder"},
      {std::string("a\0b", 3), "Store paths must be relative to the application's store folder"},
      {"dir/", "Store paths must name a file"},
      {"away/secret.json", "Store paths may not pass through a link"},
      {"away/new/deeper.json", "Store paths may not pass through a link"},
      {"linked.json", "Store paths may not pass through a link"},
      {"inside-link/ok.json", "Store paths may not pass through a link"},
      {"real/ok.json/x.json", "Store paths must lead through folders"},
  };
  // Reading and writing commands must refuse a name with the same message.
  for (const char* command : {"get", "set", "clear", "load"}) {
    for (const auto& c : refused) {
      Reply r = stores.run(request(command, c.name, "k", 2));
      EXPECT_FALSE(r.ok) << command << " " << c.name;
      EXPECT_EQ(r.message, c.error) << command << " " << c.name;
    }
  }
  EXPECT_EQ(test::read_file(outside / "secret.json"), R"({"keep":true})");
  // The listing catches a new file as well, which the content check alone would miss.
  EXPECT_EQ(test::names_in(outside), std::vector<std::string>{"secret.json"});
  // A folder of the store's own is fine, made on the first write.
  ASSERT_TRUE(stores.run(request("set", "nested/deep/s.json", "k", 3)).ok);
  EXPECT_EQ(json::parse(test::read_file(root / "nested" / "deep" / "s.json")), json::parse(R"({"k":3})"));
  // get answers with a pair: the value and whether the key was found.
  EXPECT_EQ(answer(stores.run(request("get", "real/ok.json", "a"))), json::parse("[1,true]"));
}

// A folder of the store swapped with a link to a folder elsewhere, back and forth, while the
// store is written and read: every call either works on the store's own folder or is refused, and
// nothing elsewhere is ever read or written. A check by path followed by a use by path loses this
// race within a few hundred calls.
TEST(StorePlugin, AFolderSwappedForALinkMeanwhileIsNeverFollowed) {
  test::TempEnv env;
  const fs::path root = env.root() / "data" / "stores";
  const fs::path outside = env.root() / "outside";
  const std::string secret = R"({"k":"from outside"})";
  test::put_file(outside / "s.json", secret);
  fs::create_directories(root / "sub");
  // The link starts next to the real folder, and the thread below keeps trading their names.
  fs::create_directory_symlink(outside, root / "swap");
  StoreService stores([root]() -> Result<fs::path> { return root; });

  std::atomic<bool> stop = false;
  std::atomic<int> swaps = 0;
  std::thread swapper([&] {
    while (!stop) {
      // RENAME_EXCHANGE swaps both names in one step, so "sub" is at each moment either the folder
      // or the link and never absent. That is why a refused call has just one acceptable message.
      if (::renameat2(AT_FDCWD, (root / "sub").c_str(), AT_FDCWD, (root / "swap").c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int worked = 0, refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Ends after 3000 rounds or 20 seconds, whichever comes first, so a slow disk cannot stall the
  // suite.
  for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < deadline; ++i) {
    const Reply set = stores.run(request("set", "sub/s.json", "k", i));
    const Reply read = stores.run(request("reload", "sub/s.json"));
    const Reply got = stores.run(request("get", "sub/s.json", "k"));
    for (const Reply* r : {&set, &read, &got}) {
      if (r->ok) {
        ++worked;
        continue;
      }
      ++refused;
      EXPECT_EQ(r->message, "Store paths may not pass through a link") << i;
    }
    if (got.ok) {
      // Element 0 is the value; the file outside holds this text under the same key.
      EXPECT_NE(answer(got).at(0), json("from outside")) << i;
    }
  }
  // The loop above uses only EXPECT checks, so a failure still gets here. Leaving with the thread
  // unjoined would terminate the process.
  stop = true;
  swapper.join();
  // Without a swap there was no race, and without a call that worked the refusals would prove
  // little.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(worked, 0);
  EXPECT_EQ(test::read_file(outside / "s.json"), secret);
  EXPECT_EQ(test::names_in(outside), std::vector<std::string>{"s.json"});
}

TEST(StorePlugin, KeepsKeysInTheOrderWritten) {
  test::TempEnv env;
  StoreService stores;
  // The names are not in alphabetical order, so a container that sorts its keys would be caught.
  for (const char* k : {"zeta", "alpha", "mid"}) ASSERT_TRUE(stores.run(request("set", "o.json", k, k)).ok);
  EXPECT_EQ(answer(stores.run(request("keys", "o.json"))), json::parse(R"(["zeta","alpha","mid"])"));
  EXPECT_EQ(answer(stores.run(request("get", "o.json", "nope"))), json::parse("[null,false]"));
  EXPECT_EQ(answer(stores.run(request("delete", "o.json", "alpha"))), json(true));
  // The key is already gone, so the second delete answers false.
  EXPECT_EQ(answer(stores.run(request("delete", "o.json", "alpha"))), json(false));
  EXPECT_EQ(answer(stores.run(request("length", "o.json"))), json(2));
  // A second service reads what the first wrote, in the same order.
  StoreService again;
  EXPECT_EQ(answer(again.run(request("entries", "o.json"))), json::parse(R"([["zeta","zeta"],["mid","mid"]])"));
  // get_store answers null for a store that was not loaded, and the name for one that was.
  EXPECT_EQ(answer(again.run(request("get_store", "never-loaded.json"))), json(nullptr));
  EXPECT_EQ(answer(again.run(request("load", "o.json"))), json("o.json"));
  EXPECT_EQ(answer(again.run(request("get_store", "o.json"))), json("o.json"));
}

TEST(StorePlugin, WorksOffTheCallingThreadInCallOrder) {
  test::TempEnv env;
  const fs::path root = env.root() / "stores";
  // Holds back the first job until the test has queued everything.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> root_calls = 0;
  StoreService stores([root, released, &root_calls]() -> Result<fs::path> {
    // Only the first call waits; the counter is past zero for later ones.
    if (root_calls++ == 0) released.wait();  // the first call's disk is slow
    return root;
  });
  std::mutex m;
  std::vector<std::pair<int, Reply>> answers;
  std::thread::id worker;
  const auto caller = std::this_thread::get_id();
  constexpr int kCalls = 50;
  for (int i = 0; i < kCalls; ++i) {
    // The index is copied, since the loop moves on before the callback runs. The rest is shared by
    // reference, under the mutex.
    stores.submit(request("set", "order.json", "n", i), [&, i](Reply r) {
      std::lock_guard lock(m);
      worker = std::this_thread::get_id();
      answers.emplace_back(i, std::move(r));
    });
  }
  stores.submit(request("get", "order.json", "n"), [&](Reply r) {
    std::lock_guard lock(m);
    answers.emplace_back(kCalls, std::move(r));
  });
  {
    // Every submit returned while the first call still waits on its disk.
    std::lock_guard lock(m);
    // Had submit run its job on this thread, the loop above would never have ended, as the release
    // comes only below.
    EXPECT_TRUE(answers.empty());
  }
  release.set_value();
  // Waits up to 5 seconds, in steps of 10 ms, and lets go of the mutex between looks so that the
  // callbacks can add their answers.
  for (int tries = 0; tries < 500; ++tries) {
    {
      std::lock_guard lock(m);
      if (answers.size() == kCalls + 1) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(m);
  // Stops here if answers are missing, since the loop below indexes all 51.
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kCalls + 1));
  for (int i = 0; i <= kCalls; ++i) EXPECT_EQ(answers[static_cast<std::size_t>(i)].first, i);
  // The get was queued last, so it has to see the value of the final set, 49.
  EXPECT_EQ(answer(answers.back().second), json::parse("[49,true]"));
  EXPECT_NE(worker, caller);
}

TEST(StorePlugin, UnreadableStoreFilesFailAsValues) {
  test::TempEnv env;
  const fs::path root = env.root() / "stores";
  test::put_file(root / "broken.json", "{not json");
  test::put_file(root / "list.json", "[1,2]");
  fs::create_directories(root / "folder.json");
  // Nested past the depth limit: refused on reading, where answering it would walk it all.
  test::put_file(root / "deep.json", R"({"k":)" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}");
  StoreService stores([root]() -> Result<fs::path> { return root; });
  // Text that does not parse, a list at the top and excessive nesting share one message.
  EXPECT_EQ(stores.run(request("get", "broken.json", "k")).message, "The store file is not a JSON object");
  EXPECT_EQ(stores.run(request("get", "list.json", "k")).message, "The store file is not a JSON object");
  EXPECT_EQ(stores.run(request("get", "deep.json", "k")).message, "The store file is not a JSON object");
  EXPECT_EQ(stores.run(request("get", "folder.json", "k")).message, "The store file is not a regular file");
  // When the root itself cannot be found, its error becomes the reply's message unchanged.
  StoreService nowhere([]() -> Result<fs::path> { return fail("Could not resolve home directory"); });
  EXPECT_EQ(nowhere.run(request("get", "a.json", "k")).message, "Could not resolve home directory");
}

}  // namespace
}  // namespace qd::shell
