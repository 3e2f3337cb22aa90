#pragma once
// Setting up and reading back files in a test's own temp tree.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qd::test {

// The tests folder of the source tree, for the scripts and fixtures kept there.
std::filesystem::path tests_dir();

// The whole file; empty when it cannot be opened.
std::string read_file(const std::filesystem::path& p);

// Replaces the file's content; the folder must exist already, so a test can also aim it at a
// path that cannot be written.
void write_file(const std::filesystem::path& p, std::string_view text);

// Replaces the file's content, creating the folders on the way first.
void put_file(const std::filesystem::path& p, std::string_view text);

// The names of the entries of a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// Sets the modification time of p (not of a link's target) `seconds` before now; negative: in
// the future. Fails the test when it cannot.
void set_age(const std::filesystem::path& p, long long seconds);

}  // namespace qd::test
