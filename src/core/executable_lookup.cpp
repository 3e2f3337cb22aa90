/*
 * Finds programs by checking candidate paths with stat and access, without running them. A name
 * holding a slash is checked as one path; any other name goes through the walk over PATH, which
 * collects each match. The single-result lookup takes the front of that list, so folder order
 * decides which program wins.
 */
#include "core/executable_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qd {

namespace fs = std::filesystem;

namespace {

bool is_regular_entry(const fs::path& candidate) {
  struct stat st {};
  return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_executable_file(const fs::path& candidate) {
  return is_regular_entry(candidate) && ::access(candidate.c_str(), X_OK) == 0;
}

}  // namespace

PathSearch search_path_list(std::string_view path_list, std::string_view name, PathMatches matches) {
  PathSearch out;
  if (name.empty()) return out;
  std::string_view rest = path_list;
  while (true) {
    const auto colon = rest.find(':');
    // After the last colon, find gives npos and substr takes all that remains, so the final folder
    // is searched before the loop returns.
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(std::string(dir)) / fs::path(std::string(name));
      if (is_regular_entry(candidate)) {
        if (::access(candidate.c_str(), X_OK) == 0) {
          out.found.push_back(std::move(candidate));
          if (matches == PathMatches::First) return out;
        } else {
          // The walk goes on, so a later folder can still supply a match while this flag stays
          // set.
          out.denied = true;
        }
      }
    }
    if (colon == std::string_view::npos) return out;
    rest.remove_prefix(colon + 1);
  }
}

Result<std::vector<fs::path>> find_executables_on_path(std::string_view name) {
  std::vector<fs::path> found;
  if (name.find('/') != std::string_view::npos) {
    fs::path candidate(name);
    if (candidate.is_relative()) {
      std::error_code ec;
      fs::path here = fs::current_path(ec);
      // Without a working folder a relative name cannot be made absolute, and that counts as no
      // match rather than a failure.
      if (ec) return found;
      candidate = here / candidate;
    }
    if (is_executable_file(candidate)) found.push_back(std::move(candidate));
    return found;
  }
  const char* path = std::getenv("PATH");
  if (!path) return fail("PATH is not set");
  return search_path_list(path, name, PathMatches::All).found;
}

Result<fs::path> find_executable_on_path(std::string_view name) {
  TRY(std::vector<fs::path> all, find_executables_on_path(name));
  if (all.empty()) return fail(std::string(name) + " was not found on PATH");
  return all.front();
}

}  // namespace qd
