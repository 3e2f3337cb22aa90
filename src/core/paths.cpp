#include "core/paths.hpp"


#include <pwd.h>
#include <unistd.h>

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
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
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


}  // namespace qd
