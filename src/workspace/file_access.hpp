#pragma once
// Single-file access inside a project folder. The folder is opened once and every target is
// reached beneath that descriptor, so neither "..", an absolute path nor a symbolic link, not even
// one swapped in while a command runs, can reach outside it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "core/result.hpp"
#include "core/user_path.hpp"  // clean_user_path, which the commands here apply to a path given whole

namespace qd {

struct WriteWorkspaceFilePayload {
  std::string workspace_root;
  std::string relative_path;
  std::string content;
  std::optional<std::string> merge_mode;  // absent: "overwrite"
};

// From an object with these keys (others ignored) or from an array of the four values.
Result<WriteWorkspaceFilePayload> decode_write_workspace_file_payload(const json& v);

struct WriteResult {
  std::string path;
  bool written = false;
  bool merged = false;
  bool skipped = false;
};

ordered_json encode_write_result(const WriteResult& r);

inline constexpr std::string_view orvik_marker = "<!-- quelmaris-orvik-inject -->";
inline constexpr std::string_view orvik_wrapper_open = "<div data-quelmaris-orvik=\"injected\">";

// A path relative to the project: leading separators dropped, "." and empty parts skipped;
// ".." or nothing left fails with "Invalid relative path".
Result<std::string> clean_relative_path(std::string_view text);

bool is_valid_project_root(std::string_view path);
bool path_exists(std::string_view path);

// Files larger than this are neither read nor merged: the text crosses the bridge whole, and a
// scanner that hits a log or a build artefact of gigabytes must not take the app's memory with it.
inline constexpr std::uint64_t workspace_file_max_bytes = 64ull * 1024 * 1024;
inline constexpr std::string_view workspace_file_too_large =
    "This file is larger than 64 MiB; Drelvaunt does not open files that large";

Result<std::string> read_workspace_file(std::string_view workspace_root, std::string_view relative_path);
Result<WriteResult> write_workspace_file(const WriteWorkspaceFilePayload& payload);
// true when a file was deleted, false when nothing was there.
Result<bool> delete_workspace_file(std::string_view workspace_root, std::string_view relative_path);

// Puts the body of incoming into existing under the marker comment, once.
std::string merge_html_documents(std::string_view existing, std::string_view incoming);

}  // namespace qd
