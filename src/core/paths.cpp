/*
 * Resolves the per-user folders and keeps the application's own ones owner-only. An absolute XDG
 * variable wins, else home_dir supplies the base; the app_* lookups append the identifier, and a
 * failed lookup passes up through TRY. app_folders drops what did not resolve, so one failure does
 * not stop make_app_folders_private from tightening the rest.
 */
#include "core/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace qd {

namespace {

const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

Result<std::filesystem::path> xdg_or_home(const char* var, const char* fallback) {
  if (const char* v = env_nonempty(var); v && v[0] == '/') return std::filesystem::path(v);
  TRY(auto home, home_dir());
  return home / fallback;
}

}  // namespace

// A HOME that is no absolute path would put every folder of the app relative to the working
// folder; it counts as unset, and so does a user database entry of that kind.
Result<std::filesystem::path> home_dir() {
  if (const char* h = env_nonempty("HOME"); h && h[0] == '/') return std::filesystem::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  // A user without an entry yields 0 with out still null, so both are tested. pw_dir points into
  // buf, so the path must copy it before returning.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && out->pw_dir[0] == '/')
    return std::filesystem::path(out->pw_dir);
  return fail("Could not resolve home directory");
}

Result<std::filesystem::path> user_data_dir() { return xdg_or_home("XDG_DATA_HOME", ".local/share"); }
Result<std::filesystem::path> user_cache_dir() { return xdg_or_home("XDG_CACHE_HOME", ".cache"); }
Result<std::filesystem::path> user_config_dir() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }

Result<std::filesystem::path> app_data_dir() {
  TRY(auto data, user_data_dir());
  return data / app_identifier;
}

Result<std::filesystem::path> app_config_dir() {
  TRY(auto config, user_config_dir());
  return config / app_identifier;
}

Result<std::filesystem::path> app_cache_dir() {
  TRY(auto cache, user_cache_dir());
  return cache / app_identifier;
}

Result<void> create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path at;
  // For /a/b the prefixes are /, /a and /a/b, so a parent exists before its child is tried.
  // Folders made before a failure stay.
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0) {
      // The mask only ever takes bits away; 0700 is what a folder of ours is to have.
      if (::chmod(at.c_str(), 0700) != 0) return fail(os_error_text(errno));
      continue;
    }
    if (errno != EEXIST) return fail(os_error_text(errno));
    struct stat st {};
    // stat follows links: a link to a folder is accepted, a dangling one fails here.
    if (::stat(at.c_str(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
  }
  return {};
}

void restrict_to_owner(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
  // Mode 0755 has 055 set under the mask and becomes 0700; 0600 needs no call. 07700 keeps the
  // owner's and the special bits.
  if ((st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & 07700);
}

std::vector<std::filesystem::path> app_folders() {
  std::vector<std::filesystem::path> out;
  for (auto dir : {app_data_dir(), app_config_dir(), app_cache_dir()})
    if (dir) out.push_back(std::move(*dir));
  for (auto root : {user_data_dir(), user_cache_dir()})
    if (root) out.push_back(*root / program_name);
  return out;
}

void make_app_folders_private() {
  for (const auto& dir : app_folders()) restrict_to_owner(dir);
}


}  // namespace qd
