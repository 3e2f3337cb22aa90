#pragma once
// A private HOME, XDG folders, TMPDIR and runtime root for one test, restored afterwards.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace qd::test {

class TempEnv {
 public:
  TempEnv();
  ~TempEnv();
  TempEnv(const TempEnv&) = delete;
  TempEnv& operator=(const TempEnv&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  // TMPDIR: a folder of the test's own beside home, since the runtime area refuses a root
  // inside the shared temp folder, where the test root itself lives.
  std::filesystem::path tmp() const { return root_ / "tmp"; }
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace qd::test
