#pragma once
// A path as the user typed or pasted it, made into the path the file commands open. Whatever
// else needs to know which file such a call reaches (the order of a window's calls) asks here,
// so that it can never name another file than the command itself opens.
#include <filesystem>
#include <string>
#include <string_view>

namespace qd {

// Invalid UTF-8 made U+FFFD, then the Unicode white space around it, then straight double and
// curly quotes at either end (as often as they stand there; white space inside them stays), then
// the trailing separators of a path longer than three bytes ("/a/" keeps its own).
std::string clean_user_path(std::string_view text);

// " (nearest existing folder: '…' -- check the remaining path for typos or extra spaces)" for the
// closest folder above a path that does not exist, so that a refusal points at the part of a
// mistyped path that is wrong; empty where no folder above it exists.
std::string nearest_existing_folder_hint(const std::filesystem::path& missing);

}  // namespace qd
