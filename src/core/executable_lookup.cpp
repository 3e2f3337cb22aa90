#include "core/executable_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qd {

namespace fs = std::filesystem;

namespace {

bool is_executable_file(const fs::path& candidate) {
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(candidate.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::vector<fs::path>> find_executables_on_path(std::string_view name) {
  std::vector<fs::path> found;
  if (name.find('/') != std::string_view::npos) {
    fs::path candidate(name);
    if (candidate.is_relative()) {
      std::error_code ec;
      fs::path here = fs::current_path(ec);
      if (ec) return found;
      candidate = here / candidate;
    }
    if (is_executable_file(candidate)) found.push_back(std::move(candidate));
    return found;
  }
  const char* path = std::getenv("PATH");
  if (!path) return fail("PATH is not set");
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && !name.empty()) {
      fs::path candidate = fs::path(std::string(dir)) / fs::path(std::string(name));
      if (is_executable_file(candidate)) found.push_back(std::move(candidate));
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return found;
}

Result<fs::path> find_executable_on_path(std::string_view name) {
  TRY(std::vector<fs::path> all, find_executables_on_path(name));
  if (all.empty()) return fail(std::string(name) + " was not found on PATH");
  return all.front();
}

}  // namespace qd
