#pragma once
// The agent runtime's YAML configuration (~/.config/quelmaris/config.yaml), a file the external
// runtime reads as well: read strictly, changed a few string keys at a time, and written back with
// everything else in it as it was (quoting, tags, flow style, anchors and aliases).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "core/result.hpp"

namespace qd {

// A configuration kept by hand holds a few short sections; a megabyte is far past any of them,
// and bounds what one planted under that name (or a link to /dev/zero) makes every status read
// hold in memory and parse.
inline constexpr std::uint64_t max_v4_config_bytes = 1024 * 1024;

// ~/.config/quelmaris/config.yaml, or "Could not resolve home directory".
Result<std::filesystem::path> v4_config_path();

// The file's root mapping as it stands (an empty one for a missing or blank file).
// "Could not read V4 config" when it cannot be read (also a FIFO, a device, a folder, or a file
// over max_v4_config_bytes, none of which is waited on or read) or is not UTF-8; "V4 config is invalid YAML;
// it was not changed" for a parse error, several documents, a key given twice in one mapping or a
// node that contains itself; "V4 config must contain a mapping" for any other root.
Result<YAML::Node> load_v4_config(const std::filesystem::path& path);
// The same reading over the file's text.
Result<YAML::Node> parse_v4_config(const std::string& text);

// How many times the duplicate-key check of parse_v4_config compared two keys on this thread so
// far. Every status read parses the whole file, up to max_v4_config_bytes of keys, so the check
// has to stay a few comparisons per key; tests hold it to that.
std::uint64_t config_key_comparisons();

// Replaces the file with the mapping through the private atomic writer. Scalars that were quoted
// stay quoted, so a "0123" or "yes" written by the user stays a string for the external runtime.
Result<void> write_v4_config(const std::filesystem::path& path, const YAML::Node& root);
// The mapping's YAML text as write_v4_config stores it.
Result<std::string> encode_v4_config(const YAML::Node& root);

// The value of a key that the runtime reads as the string `key`, or an undefined node.
YAML::Node config_entry(const YAML::Node& map, std::string_view key);
// The value of that key when the runtime reads it as a string; empty otherwise.
std::string config_text(const YAML::Node& map, std::string_view key);
// A scalar written quoted, so that the runtime reads it as a string whatever it holds.
YAML::Node quoted_scalar(const std::string& text);
// A copy of a mapping with some string keys set: existing keys keep their place, new ones go to
// the end. The other entries are the same nodes, so anchors and aliases elsewhere stay intact.
YAML::Node with_entries(const YAML::Node& map, const std::vector<std::pair<std::string, YAML::Node>>& updates);

}  // namespace qd
