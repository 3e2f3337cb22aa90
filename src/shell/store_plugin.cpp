#include "shell/store_plugin.hpp"

#include <exception>

#include "core/atomic_write.hpp"
#include "core/file_read.hpp"
#include "core/panic.hpp"
#include "core/paths.hpp"

namespace qd::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOutside = "Store paths must be relative to the application's store folder";
constexpr const char* kThroughLink = "Store paths may not pass through a link";

Result<ordered_json> read_store(const fs::path& file) {
  auto text = read_regular_file(file, FollowLinks::No);
  if (!text) {
    if (text.error().kind == ReadFailureKind::Missing) return ordered_json::object();
    if (text.error().kind == ReadFailureKind::NotRegular) return fail("The store file is not a regular file");
    return fail("Could not read the store file: " + text.error().message);
  }
  auto parsed = ordered_json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return fail("The store file is not a JSON object");
  return parsed;
}

}  // namespace

Result<fs::path> default_store_root() {
  TRY(auto dir, app_data_dir());
  return dir / "stores";
}

Result<fs::path> store_file(const fs::path& root, std::string_view name, CreateFolders create) {
  const fs::path rel(name);
  if (name.empty() || rel.is_absolute() || name.find('\0') != std::string_view::npos) return fail(kOutside);
  for (const auto& part : rel)
    if (part == "..") return fail(kOutside);
  if (!rel.has_filename() || rel.filename() == ".") return fail("Store paths must name a file");
  std::error_code ec;
  if (create == CreateFolders::Yes) {
    fs::create_directories(root, ec);
    if (ec) return fail("Could not create the store folder: " + os_error_text(ec.value()));
  }
  // Folder by folder from the root: a link could lead anywhere, so none is followed.
  fs::path at = root;
  for (const auto& part : rel.parent_path()) {
    if (part.empty() || part == ".") continue;
    at /= part;
    const auto status = fs::symlink_status(at, ec);
    if (status.type() == fs::file_type::not_found) {
      if (create == CreateFolders::No) return at / rel.filename();  // nothing stored there yet
      fs::create_directory(at, ec);
      if (ec) return fail("Could not create the store folder: " + os_error_text(ec.value()));
      continue;
    }
    if (ec) return fail("Could not read the store folder: " + os_error_text(ec.value()));
    if (status.type() == fs::file_type::symlink) return fail(kThroughLink);
    if (status.type() != fs::file_type::directory) return fail("Store paths must lead through folders");
  }
  fs::path file = at / rel.filename();
  const auto status = fs::symlink_status(file, ec);
  if (status.type() == fs::file_type::symlink) return fail(kThroughLink);
  if (status.type() != fs::file_type::not_found && status.type() != fs::file_type::regular && !ec)
    return fail("The store file is not a regular file");
  return file;
}

StoreService::StoreService(RootFn root) : root_(std::move(root)) {}

StoreService::~StoreService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void StoreService::submit(StoreRequest request, std::function<void(Reply)> done) {
  std::lock_guard lock(mutex_);
  queue_.push_back(Job{std::move(request), std::move(done)});
  if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
  cv_.notify_one();
}

void StoreService::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    Reply reply = run(job.request);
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
    auto file = store_file(*root, name, CreateFolders::No);
    if (!file) return Reply::failure(file.error());

    auto loaded = open_.find(name);
    if (command == "get_store") return reply_value(loaded == open_.end() ? json(nullptr) : json(name));
    if (command == "load" || command == "reload" || loaded == open_.end()) {
      auto data = read_store(*file);
      if (!data) return Reply::failure(data.error());
      loaded = open_.insert_or_assign(name, std::move(*data)).first;
      if (command == "load") return reply_value(name);
      if (command == "reload") return reply_value(nullptr);
    }
    ordered_json& data = loaded->second;
    auto save = [&]() -> Reply {
      auto target = store_file(*root, name, CreateFolders::Yes);
      if (!target) return Reply::failure(target.error());
      auto written = write_private_atomic(*target, data.dump(2, ' ', false, ordered_json::error_handler_t::replace));
      return written ? reply_value(nullptr) : Reply::failure(written.error());
    };
    if (command == "set") {
      data[request.key] = request.value;
      return save();
    }
    if (command == "get") {
      auto it = data.find(request.key);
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
