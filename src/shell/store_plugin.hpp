#pragma once
// The JSON key-value store plugin, without GTK. Each store is one JSON file in a folder of its own
// inside the app data folder ("stores"), named by the page; the name may not leave that folder,
// neither by "..", nor as an absolute path, nor through a link. File work runs on a worker thread
// of the plugin's own, one call at a time in the order the calls came, so the GTK thread never
// waits on the disk and a page's calls on one store see each other's effects in order.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/dispatcher.hpp"
#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "shell/call_decode.hpp"

namespace qd::shell {

// <app data>/stores
Result<std::filesystem::path> default_store_root();

// Where a store name leads under root: the folder that holds its file, opened one name at a time
// from the root with none of them followed as a link, and the file's name in it. Everything
// after the check reads and writes beneath that folder, so a folder swapped for a link once it
// was checked cannot lead elsewhere. Refuses names that are empty, absolute, hold ".." or end in
// a folder, and names whose folders or file are links or not folders and files. With
// CreateFolders::Yes the missing folders on the way are made; with No a missing folder leaves
// `dir` unset: nothing is stored there yet.
enum class CreateFolders { No, Yes };
struct StorePlace {
  UniqueFd dir;  // O_PATH; unset when a folder on the way does not exist yet
  std::string file;
};
Result<StorePlace> open_store_place(const std::filesystem::path& root, std::string_view name, CreateFolders create);

class StoreService {
 public:
  using RootFn = std::function<Result<std::filesystem::path>()>;
  explicit StoreService(RootFn root = default_store_root);
  // Finishes the calls already queued, then ends the worker.
  ~StoreService();
  StoreService(const StoreService&) = delete;
  StoreService& operator=(const StoreService&) = delete;

  // Queues one call; done gets its answer on the worker thread, exactly once.
  void submit(StoreRequest request, std::function<void(Reply)> done);

  // Runs one call on the calling thread (what the worker does with each queued call).
  Reply run(const StoreRequest& request);

 private:
  void work();

  RootFn root_;
  // The open stores by name: the worker's alone (or the caller's of run).
  std::map<std::string, ordered_json, std::less<>> open_;

  struct Job {
    StoreRequest request;
    std::function<void(Reply)> done;
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace qd::shell
