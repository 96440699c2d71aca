// "config.json": where the proxy settings live, the read at start-up and the save after a change.
#pragma once

#include <filesystem>

#include "fernmill/routes.hpp"
#include "shell/result.hpp"

namespace tarnwick {

inline constexpr const char* config_file_name = "config.json";

// The settings file in `dir`, or in "." (the current directory at each access) when the shell
// has no configuration directory to give.
std::filesystem::path config_path_in(const shell::Result<std::filesystem::path>& dir);

// The settings in the file, or the default settings when it is missing, unreadable, not UTF-8
// or not one settings record followed only by white space. Never writes the file.
fernmill::ProxyConfig load_config(const std::filesystem::path& path);

// Writes `config` as the pretty settings text, creating the directory when it is missing. The
// text goes to a new file beside the old one, reaches the disk and then takes the old one's
// place, so a failure at any step leaves the former file whole. The error is the system's text
// for the failing step.
shell::Result<void> save_config(const std::filesystem::path& path,
                                const fernmill::ProxyConfig& config);

}  // namespace tarnwick
