// The JSON key-value store plugin. Each store is one JSON file in the app data folder, named by
// the page; the name may not leave that folder.
#include <fstream>
#include <sstream>

#include "core/atomic_write.hpp"
#include "core/paths.hpp"
#include "shell/internal.hpp"

namespace qd::shell {

namespace {

Result<std::filesystem::path> store_file(std::string_view name) {
  std::filesystem::path rel(name);
  if (name.empty() || rel.is_absolute() || name.find('\0') != std::string_view::npos)
    return fail("Store paths must be relative to the application data folder");
  for (const auto& part : rel)
    if (part == "..") return fail("Store paths must be relative to the application data folder");
  TRY(auto dir, app_data_dir());
  return dir / rel;
}

Result<ordered_json> read_store(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return ordered_json::object();
  if (!std::filesystem::is_regular_file(file, ec)) return fail("The store file is not a regular file");
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = ordered_json::parse(ss.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return fail("The store file is not a JSON object");
  return parsed;
}

Result<void> write_store(const std::filesystem::path& file, const ordered_json& data) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail(ec.message());
  return write_private_atomic(file, data.dump(2));
}

Reply value(const json& v) { return Reply::success(v.dump()); }

}  // namespace

Reply Shell::Impl::call_store(std::string_view command, const json& args) {
  // Stores are addressed by their file name, which is also the id "load" answers.
  std::string name;
  for (const char* key : {"rid", "path"})
    if (args.is_object() && args.contains(key) && args[key].is_string()) name = args[key].get<std::string>();
  if (args.is_object() && args.contains("rid") && args["rid"].is_number()) name.clear();
  auto file = store_file(name);
  if (!file) return Reply::failure(file.error());

  auto loaded = stores.find(name);
  if (command == "get_store") return value(loaded == stores.end() ? json(nullptr) : json(name));
  if (command == "load" || command == "reload" || loaded == stores.end()) {
    auto data = read_store(*file);
    if (!data) return Reply::failure(data.error());
    stores[name] = std::move(*data);
    loaded = stores.find(name);
    if (command == "load") return value(name);
    if (command == "reload") return value(nullptr);
  }
  ordered_json& data = loaded->second;
  const std::string key = args.is_object() && args.contains("key") && args["key"].is_string() ? args["key"].get<std::string>() : "";
  auto save = [&]() -> Reply {
    auto r = write_store(*file, data);
    return r ? value(nullptr) : Reply::failure(r.error());
  };
  if (command == "set") {
    data[key] = args.value("value", ordered_json(nullptr));
    return save();
  }
  if (command == "get") {
    auto it = data.find(key);
    if (it == data.end()) return value(json::array({nullptr, false}));
    return Reply::success("[" + it->dump() + ",true]");
  }
  if (command == "has") return value(data.contains(key));
  if (command == "delete") {
    bool existed = data.erase(key) > 0;
    if (existed) {
      auto r = write_store(*file, data);
      if (!r) return Reply::failure(r.error());
    }
    return value(existed);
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
    return Reply::success(out.dump());
  }
  if (command == "length") return value(data.size());
  if (command == "save") return save();
  return Reply::failure("Command plugin:store|" + std::string(command) + " not found");
}

}  // namespace qd::shell
