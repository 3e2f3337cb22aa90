#pragma once
// A private environment whose PATH names only the test's own folders, and a detection cache on
// a clock the test moves.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quelmaris_cli/detection.hpp"
#include "support/fake_program.hpp"
#include "support/temp_env.hpp"

namespace qd::cli::test {

namespace fs = std::filesystem;
using qd::test::FakeProgram;
using qd::test::process_group_gone;

// The failure text, or empty for a success (this standard library has no error_or).
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string() : r.error();
}

class CliTest : public ::testing::Test {
 protected:
  CliTest() { set_path({}); }

  fs::path dir(const std::string& name) const {
    fs::path d = env_.root() / name;
    fs::create_directories(d);
    return d;
  }
  void set_path(const std::vector<fs::path>& dirs) {
    std::string text;
    for (const auto& d : dirs) text += (text.empty() ? "" : ":") + d.string();
    // An empty PATH is still set: it names no folder, so nothing of the system is found.
    env_.set("PATH", text);
  }
  void advance(std::chrono::seconds by) { now_ += by; }

  qd::test::TempEnv env_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  CliDetectionCache cache_{CliDetectionLimits{}, [this] { return now_; }};
};

inline std::vector<std::string> args(std::initializer_list<const char*> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// The six identification variables as the fake records them.
inline std::map<std::string, std::string> identity_env() {
  std::map<std::string, std::string> m;
  for (const auto& v : cli_identity_variables) m[std::string(v.name)] = std::string(v.value);
  return m;
}

}  // namespace qd::cli::test
