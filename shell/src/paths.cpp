/*
 * Chooses the per-user configuration directory. HomeEnvironment::current snapshots
 * XDG_CONFIG_HOME, HOME and the password-database home of the current user id. user_config_dir
 * takes the first of these that is a non-empty absolute path, adding .config to either home.
 * app_config_dir appends an identifier that must be one path component.
 */
#include "shell/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace shell {
namespace {

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

// Empty or relative values are skipped rather than resolved against the working directory, so
// XDG_CONFIG_HOME=config falls through to HOME.
bool usable(const std::optional<std::string>& dir) {
    return dir && !dir->empty() && std::filesystem::path(*dir).is_absolute();
}

}  // namespace

HomeEnvironment HomeEnvironment::current() {
    HomeEnvironment e;
    e.xdg_config_home = env("XDG_CONFIG_HOME");
    e.home = env("HOME");
    // sysconf returns -1 when there is no fixed limit, and 16384 bytes are used instead. A lookup
    // that fails or finds no entry leaves passwd_home empty.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir != nullptr) {
        e.passwd_home = std::string(found->pw_dir);
    }
    return e;
}

Result<std::filesystem::path> user_config_dir(const HomeEnvironment& env) {
    if (usable(env.xdg_config_home)) {
        return std::filesystem::path(*env.xdg_config_home);
    }
    if (usable(env.home)) {
        return std::filesystem::path(*env.home) / ".config";
    }
    if (usable(env.passwd_home)) {
        return std::filesystem::path(*env.passwd_home) / ".config";
    }
    return Error{
        "the application configuration directory is unknown: neither XDG_CONFIG_HOME nor a home "
        "directory is set"};
}

Result<std::filesystem::path> app_config_dir(std::string_view identifier,
                                             const HomeEnvironment& env) {
    // "." and ".." would name the base or its parent, and a slash would reach below it. With only
    // HOME=/h set, "notes" gives /h/.config/notes.
    if (identifier.empty() || identifier == "." || identifier == ".." ||
        identifier.find('/') != std::string_view::npos) {
        return Error{"the application identifier \"" + std::string(identifier) +
                     "\" cannot name a directory"};
    }
    Result<std::filesystem::path> base = user_config_dir(env);
    if (!base) {
        return base;
    }
    return *base / std::string(identifier);
}

}  // namespace shell
