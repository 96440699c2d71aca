/*
 * Gates commands by name. Only names under the shell prefix need a grant, which is checked by
 * exact match, and a refusal lists every granted command.
 */
#include "shell/permissions.hpp"

#include <algorithm>

namespace shell {

std::vector<std::string> event_subscription_grant() {
    // The two shell commands that event subscription needs, for granting together.
    return {std::string(shell_commands::listen), std::string(shell_commands::unlisten)};
}

bool is_shell_command(std::string_view command) {
    return command.starts_with(shell_command_prefix);
}

Result<void> check_permission(const Permissions& permissions, std::string_view command) {
    // Commands outside the prefix always pass this check; it says nothing about whether they
    // exist.
    if (!is_shell_command(command)) {
        return {};
    }
    const auto& granted = permissions.shell_commands;
    if (std::find(granted.begin(), granted.end(), command) != granted.end()) {
        return {};
    }
    std::string text = "shell command " + std::string(command) +
                       " is not allowed: the application's permissions do not grant it";
    if (!granted.empty()) {
        text += " (granted: ";
        for (std::size_t i = 0; i < granted.size(); ++i) {
            // Example refusal suffix: " (granted: a, b)"; with nothing granted the parenthesis is
            // left out.
            text += (i == 0 ? "" : ", ") + granted[i];
        }
        text += ")";
    }
    return Error{std::move(text)};
}

std::string not_found_text(std::string_view command) {
    return "command " + std::string(command) + " not found";
}

}  // namespace shell
