// The per-user application configuration directory: $XDG_CONFIG_HOME, or ~/.config, followed by a
// directory named after the application identifier.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/result.hpp"

namespace shell {

// What the rules read, taken apart from the process so that they can be tested.
struct HomeEnvironment {
    std::optional<std::string> xdg_config_home;  // $XDG_CONFIG_HOME
    std::optional<std::string> home;             // $HOME
    std::optional<std::string> passwd_home;      // the user database's home of the current user

    static HomeEnvironment current();
};

// The user's configuration base: an absolute $XDG_CONFIG_HOME, else "<home>/.config" where home is
// an absolute $HOME or else the user database's entry. Relative values are ignored, as the XDG
// rules say. An error when no base can be found.
Result<std::filesystem::path> user_config_dir(const HomeEnvironment& env);

// The base followed by `identifier`, which must name a single directory.
Result<std::filesystem::path> app_config_dir(std::string_view identifier,
                                             const HomeEnvironment& env);

}  // namespace shell
