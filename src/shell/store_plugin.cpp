/*
 * Answers key-value calls from JSON files, keeping each opened store in memory and rewriting the
 * whole file when it saves. A call queued by submit is taken by the worker and passed to run,
 * which resolves the store's name to a folder descriptor and a file, loads the file if needed,
 * works on the copy in memory and saves through a freshly resolved place. The mutex covers the
 * queue and the stop flag; the open stores have no lock and rely on one thread at a time being in
 * run.
 */
#include "shell/store_plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include "core/atomic_write.hpp"
#include "core/beneath.hpp"
#include "core/file_read.hpp"
#include "core/json_record.hpp"
#include "core/panic.hpp"
#include "core/paths.hpp"

namespace qd::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOutside = "Store paths must be relative to the application's store folder";
constexpr const char* kThroughLink = "Store paths may not pass through a link";

// The store keeps small values for the pages; this is far past any of them and bounds what a
// file swapped in under a store's name makes a load hold in memory.
constexpr std::uint64_t max_store_file_bytes = 16 * 1024 * 1024;

// A missing folder or file reads as an empty object, so a store never saved opens like an empty
// one. Other failures are returned, since a later save over a presumed empty store would replace
// the file's contents.
Result<ordered_json> read_store(const StorePlace& place) {
  if (!place.dir) return ordered_json::object();
  auto text = read_regular_file_at(place.dir.get(), place.file, FollowLinks::No, max_store_file_bytes);
  if (!text) {
    if (text.error().kind == ReadFailureKind::Missing) return ordered_json::object();
    if (text.error().kind == ReadFailureKind::NotRegular) return fail("The store file is not a regular file");
    return fail("Could not read the store file: " + text.error().message);
  }
  auto parsed = parse_ordered_json_bounded(*text);
  // run looks keys up in the result, which the JSON library allows on an object but not on an
  // array or number, so valid JSON such as [1,2] is refused here.
  if (!parsed || !parsed->is_object()) return fail("The store file is not a JSON object");
  return std::move(*parsed);
}

// Opens `name` in the folder dir as a folder without following a link: the descriptor, or why
// not ("" when nothing of that name exists). The one lookup both checks and opens, so what it
// says about the entry is what was opened.
std::expected<UniqueFd, std::string> open_folder(int dir, const std::string& name) {
  int fd = open_beneath(dir, name.c_str(), O_PATH | O_DIRECTORY, resolve_beneath_no_links);
  if (fd == -ENOSYS) {
    // Without openat2 the open refuses a link all the same; only the reason is looked up apart.
    fd = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Saved first because fstatat may overwrite errno. For a link, O_DIRECTORY with O_NOFOLLOW
      // can report ENOTDIR just as for a plain file, so the entry's own type picks the reason; if
      // it is a folder after all, the first error stands.
      const int err = errno;
      struct stat st{};
      fd = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ? -errno
           : S_ISLNK(st.st_mode)                                     ? -ELOOP
           : !S_ISDIR(st.st_mode)                                    ? -ENOTDIR
                                                                     : -err;
    }
  }
  if (fd >= 0) return UniqueFd(fd);
  if (fd == -ENOENT) return std::unexpected(std::string());
  if (fd == -ELOOP) return std::unexpected(std::string(kThroughLink));
  if (fd == -ENOTDIR) return std::unexpected(std::string("Store paths must lead through folders"));
  return std::unexpected("Could not read the store folder: " + os_error_text(-fd));
}

}  // namespace

Result<fs::path> default_store_root() {
  TRY(auto dir, app_data_dir());
  return dir / "stores";
}

Result<StorePlace> open_store_place(const fs::path& root, std::string_view name, CreateFolders create) {
  const fs::path rel(name);
  // The NUL test keeps the name checked and the name opened the same, as c_str() would end the
  // text at the first NUL.
  if (name.empty() || rel.is_absolute() || name.find('\0') != std::string_view::npos) return fail(kOutside);
  for (const auto& part : rel)
    if (part == "..") return fail(kOutside);
  // "a/" has no last part and "a/." ends in a dot, so neither names a file. For "a/b.json" the
  // file is "b.json" and the loop below walks only "a".
  if (!rel.has_filename() || rel.filename() == ".") return fail("Store paths must name a file");
  StorePlace place{UniqueFd(), rel.filename().string()};
  std::error_code ec;
  if (create == CreateFolders::Yes) {
    fs::create_directories(root, ec);
    if (ec) return fail("Could not create the store folder: " + os_error_text(ec.value()));
  }
  UniqueFd at(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) {
    if (errno == ENOENT && create == CreateFolders::No) return place;  // nothing stored yet
    return fail("Could not read the store folder: " + os_error_text(errno));
  }
  // Folder by folder from the root: a link could lead anywhere, so none is followed, and each
  // step is taken from the folder the step before opened, never by its path again.
  for (const auto& part : rel.parent_path()) {
    if (part.empty() || part == ".") continue;
    const std::string folder = part.string();
    auto next = open_folder(at.get(), folder);
    if (!next && next.error().empty()) {
      if (create == CreateFolders::No) return place;  // nothing stored there yet
      // EEXIST is accepted because something else may have made the entry since the lookup; the
      // second open_folder decides whether it is a usable folder.
      if (::mkdirat(at.get(), folder.c_str(), 0777) != 0 && errno != EEXIST)
        return fail("Could not create the store folder: " + os_error_text(errno));
      next = open_folder(at.get(), folder);
      if (!next && next.error().empty()) return fail("Could not create the store folder: " + os_error_text(ENOENT));
    }
    if (!next) return fail(next.error());
    at = std::move(*next);
  }
  struct stat st{};
  if (::fstatat(at.get(), place.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(kThroughLink);
    if (!S_ISREG(st.st_mode)) return fail("The store file is not a regular file");
  }
  // Set last, so the earlier returns for a missing folder leave dir unset, which read_store takes
  // as an empty store.
  place.dir = std::move(at);
  return place;
}

StoreService::StoreService(RootFn root) : root_(std::move(root)) {}

StoreService::~StoreService() {
  {
    // Setting the flag under the mutex keeps the worker from missing it between testing the
    // condition and going to sleep, which would leave join waiting forever.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void StoreService::submit(StoreRequest request, std::function<void(Reply)> done) {
  std::lock_guard lock(mutex_);
  queue_.push_back(Job{std::move(request), std::move(done)});
  // The thread starts with the first call. It blocks on the mutex until submit returns, then finds
  // the job already queued.
  if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
  cv_.notify_one();
}

void StoreService::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Tests the queue and not stopping_, so jobs queued before the stop are still run and
      // answered before the worker ends.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    Reply reply = run(job.request);
    // An exception leaving the thread's function would end the process, so one thrown by done is
    // reported and the loop goes on. The lock is already released, so done may call submit.
    try {
      job.done(std::move(reply));
    } catch (const std::exception& e) {
      report_panic(std::string("plugin:store answer: ") + e.what());
    } catch (...) {
      report_panic("plugin:store answer");
    }
  }
}

Reply StoreService::run(const StoreRequest& request) {
  const std::string full_name = "plugin:store|" + request.command;
  try {
    auto root = root_();
    if (!root) return Reply::failure(root.error());
    const std::string& command = request.command;
    const std::string& name = request.name;
    auto place = open_store_place(*root, name, CreateFolders::No);
    if (!place) return Reply::failure(place.error());

    auto loaded = open_.find(name);
    if (command == "get_store") return reply_value(loaded == open_.end() ? json(nullptr) : json(name));
    // load and reload read the file again even when the store is open, replacing the copy in
    // memory; the commands below read it only on first use. A failed read returns before the
    // assignment, so a copy already open stays as it was.
    if (command == "load" || command == "reload" || loaded == open_.end()) {
      auto data = read_store(*place);
      if (!data) return Reply::failure(data.error());
      loaded = open_.insert_or_assign(name, std::move(*data)).first;
      if (command == "load") return reply_value(name);
      if (command == "reload") return reply_value(nullptr);
    }
    ordered_json& data = loaded->second;
    // The place is resolved again because the first may hold no folder descriptor; this pass makes
    // the folders. Text that is not valid UTF-8 is written with replacement characters, where dump
    // would otherwise throw.
    auto save = [&]() -> Reply {
      auto target = open_store_place(*root, name, CreateFolders::Yes);
      if (!target) return Reply::failure(target.error());
      auto written = write_private_atomic_at(target->dir.get(), target->file,
                                             data.dump(2, ' ', false, ordered_json::error_handler_t::replace));
      return written ? reply_value(nullptr) : Reply::failure(written.error());
    };
    if (command == "set") {
      data[request.key] = request.value;
      return save();
    }
    if (command == "get") {
      auto it = data.find(request.key);
      // The second element tells a missing key from a stored null: [null,false] against
      // [null,true].
      if (it == data.end()) return reply_value(json::array({nullptr, false}));
      return Reply::success("[" + reply_text(*it) + ",true]");
    }
    if (command == "has") return reply_value(data.contains(request.key));
    if (command == "delete") {
      const bool existed = data.erase(request.key) > 0;
      if (existed) {
        Reply saved = save();
        if (!saved.ok) return saved;
      }
      return reply_value(existed);
    }
    if (command == "clear" || command == "reset") {
      data = ordered_json::object();
      return save();
    }
    if (command == "keys" || command == "values" || command == "entries") {
      ordered_json out = ordered_json::array();
      // Iteration follows insertion order: after setting b to 1 and then a to 2 in an empty store,
      // keys gives ["b","a"] and entries gives [["b",1],["a",2]].
      for (auto it = data.begin(); it != data.end(); ++it) {
        if (command == "keys") out.push_back(it.key());
        else if (command == "values") out.push_back(it.value());
        else out.push_back(ordered_json::array({it.key(), it.value()}));
      }
      return Reply::success(reply_text(out));
    }
    if (command == "length") return reply_value(data.size());
    if (command == "save") return save();
    return Reply::failure("Command " + full_name + " not found");
  } catch (const std::exception& e) {
    report_panic(full_name + ": " + e.what());
  } catch (...) {
    report_panic(full_name);
  }
  return Reply::failure("Command " + full_name + " failed unexpectedly");
}

}  // namespace qd::shell
