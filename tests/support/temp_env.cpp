/*
 * Points the process environment at a fresh folder tree for the lifetime of the object. Changes go
 * through set(), which notes the earlier value for the destructor to put back before it deletes
 * the tree.
 */
#include "support/temp_env.hpp"

#include <cstdlib>
#include <stdexcept>

#include "support/test_ca.hpp"

namespace qd::test {

TempEnv::TempEnv() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qd-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX within tmpl itself, so root_ can only be taken afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  std::filesystem::create_directories(home());
  std::filesystem::create_directories(tmp());
  set("TMPDIR", tmp().string());
  set("HOME", home().string());
  set("XDG_DATA_HOME", (home() / ".local/share").string());
  set("XDG_CONFIG_HOME", (home() / ".config").string());
  set("XDG_CACHE_HOME", (home() / ".cache").string());
  set("QUELMARIS_DRELVAUNT_RUNTIME_ROOT", (root_ / "runtime").string());
}

bool TempEnv::trust_only(const TestCa& ca) {
  const std::filesystem::path file = root_ / "ca.pem";
  if (!ca.write_cert(file)) return false;
  set("SSL_CERT_FILE", file.string());
  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    set(name, std::nullopt);
  return true;
}

TempEnv::~TempEnv() {
  for (auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void TempEnv::set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change saves: HOME going from /a to /b to /c returns to /a. An empty optional
  // records that the variable was unset.
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

}  // namespace qd::test
