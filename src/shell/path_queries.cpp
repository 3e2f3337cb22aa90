/*
 * Answers path commands by working on text with std::filesystem::path, never touching the disk
 * during a query. PathBases::find collects the folders once, each as a path or an error, and
 * run_path_query is then given them with each request. A stored error surfaces only when a command
 * needs that folder, so a missing home folder does not stop "join" or "basename".
 */
#include "shell/path_queries.hpp"

#include <filesystem>

#include "core/paths.hpp"
#include "core/utf8_text.hpp"

namespace qd::shell {

namespace {

namespace fs = std::filesystem;

Reply path_text(const fs::path& p) { return reply_value(utf8_lossy(p.native())); }

// Directory names as the page's path module sends them.
Result<fs::path> base_directory(const std::string& dir, const PathBases& bases) {
  // The order matters because names are matched by substring: "AppData" also contains "Data", so
  // testing "Data" first would answer the wrong folder.
  if (dir.find("AppData") != std::string::npos || dir == "13") return bases.app_data;
  if (dir.find("Home") != std::string::npos || dir == "21") return bases.home;
  if (dir.find("Cache") != std::string::npos) return bases.cache;
  if (dir.find("Config") != std::string::npos) return bases.config;
  if (dir.find("Data") != std::string::npos) return bases.data;
  return fail("Unknown directory");
}

Result<fs::path> working_folder() {
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) return fail("Could not read the working folder: " + os_error_text(ec.value()));
  return here;
}

}  // namespace

PathBases PathBases::find() {
  return PathBases{home_dir(), app_data_dir(), user_cache_dir(), user_config_dir(), user_data_dir(), working_folder()};
}

Reply run_path_query(std::string_view command, const PathRequest& request, const PathBases& bases) {
  const fs::path p(request.path);
  if (command == "basename") {
    std::string base = p.filename().native();
    const std::string ext = request.ext.value_or("");
    // The suffix is cut as plain text, dot included: "report.txt" with ".txt" gives "report", with
    // "txt" it gives "report.".
    if (!ext.empty() && base.ends_with(ext)) base.resize(base.size() - ext.size());
    return path_text(base);
  }
  if (command == "dirname") return path_text(p.parent_path());
  if (command == "extname") {
    std::string e = p.extension().native();
    // Drops the leading dot, so "a.tar.gz" gives "gz". The empty case is kept apart because
    // substr(1) on an empty string throws.
    return path_text(e.empty() ? e : e.substr(1));
  }
  if (command == "is_absolute") return reply_value(p.is_absolute());
  if (command == "normalize") return path_text(p.lexically_normal());
  if (command == "join" || command == "resolve") {
    fs::path out;
    if (command == "resolve") {
      if (!bases.working) return Reply::failure(bases.working.error());
      out = *bases.working;
    }
    // An absolute part replaces everything gathered before it: "/a" then "/b" gives "/b", and
    // "resolve" loses the working folder the same way.
    for (const auto& part : request.paths) out /= part;
    return path_text(out.lexically_normal());
  }
  if (command == "resolve_directory") {
    auto base = base_directory(request.directory, bases);
    if (!base) return Reply::failure(base.error());
    fs::path out = *base;
    if (!request.path.empty()) out /= request.path;
    return path_text(out);
  }
  return Reply::failure("Command plugin:path|" + std::string(command) + " not supported on this platform");
}

}  // namespace qd::shell
