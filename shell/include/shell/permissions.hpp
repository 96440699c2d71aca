// The shell's own commands and the check of a page call against the configured permissions.
//
// Every name that starts with "shell:" belongs to the shell ("shell:<facility>|<command>"); the
// page may call one only when the configuration grants it. Every other name is a program command,
// handed to the program's command handler without any grant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/config.hpp"
#include "shell/result.hpp"

namespace shell {

inline constexpr std::string_view shell_command_prefix = "shell:";

// The shell commands the page-side bridge and the shell implement.
namespace shell_commands {
inline constexpr std::string_view listen = "shell:event|listen";
inline constexpr std::string_view unlisten = "shell:event|unlisten";
inline constexpr std::string_view emit = "shell:event|emit";
inline constexpr std::string_view window_close = "shell:window|close";
inline constexpr std::string_view window_set_title = "shell:window|set_title";
}  // namespace shell_commands

// The grant that `listen` needs: subscribing and unsubscribing.
std::vector<std::string> event_subscription_grant();

bool is_shell_command(std::string_view command);

// Success for a program command and for a granted shell command; otherwise the refusal text.
Result<void> check_permission(const Permissions& permissions, std::string_view command);

// The shell's rejection of a call that nobody handles.
std::string not_found_text(std::string_view command);

}  // namespace shell
