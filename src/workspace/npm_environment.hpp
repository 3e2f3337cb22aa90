#pragma once
// The command line and environment of every npm child a validation starts: nothing of this
// process's environment but a short list of names a build needs (PATH, locale, time zone, CI and
// their Windows counterparts), temporary folders and the npm cache inside the working folder.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/supervised.hpp"

namespace qd {

inline constexpr const char* validation_tmp_folder_name = ".drelvaunt-validation-tmp";
inline constexpr const char* validation_npm_cache_folder_name = ".drelvaunt-npm-cache";

// Compared with a name after ASCII upper-casing; a match is passed on under its own spelling.
inline constexpr std::array<std::string_view, 11> npm_inherited_names = {
    "TZ",      "CI",      "PATH",     "LANG",     "WINDIR",    "LC_ALL",
    "PATHEXT", "COMSPEC", "LANGUAGE", "LC_CTYPE", "SYSTEMROOT",
};

bool npm_inherits(std::string_view name);

// `npm <args>` in `working`: every inherited name outside the list removed, TMP, TEMP and TMPDIR
// set to the validation's temporary folder (created here, with its parents) and npm_config_cache
// to the cache folder beside it. The supervisor later points the temporary names at its own run.
// Failure: the I/O error's text when the temporary folder cannot be created.
Result<ProcessCommand> npm_command(const std::filesystem::path& working, std::vector<std::string> args);

}  // namespace qd
