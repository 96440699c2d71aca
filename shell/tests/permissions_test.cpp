/*
 * Tests the permission check. A name is a shell command only if it starts with exactly "shell:",
 * and such a command passes check_permission only when it appears in Permissions::shell_commands.
 * Any other name passes with no grant. A refusal names the command and lists the granted commands
 * in order, leaving out the parenthesis when nothing is granted.
 */
#include "shell/permissions.hpp"

#include <gtest/gtest.h>

namespace shell {
namespace {

TEST(Permissions, ProgramCommandsNeedNoGrant) {
    const Permissions none;
    // Case and a leading space matter, so "Shell:window|close" and " shell:window|close" are
    // ordinary commands, as is "shellx".
    for (const char* name : {"get_status", "set_port", "anything", "", "Shell:window|close",
                             " shell:window|close", "shellx"}) {
        EXPECT_FALSE(is_shell_command(name)) << name;
        EXPECT_TRUE(check_permission(none, name)) << name;
    }
}

TEST(Permissions, ShellCommandsNeedTheirGrant) {
    // event_subscription_grant yields exactly the listen and unlisten commands.
    const Permissions subscription{event_subscription_grant()};
    EXPECT_EQ(subscription.shell_commands,
              (std::vector<std::string>{"shell:event|listen", "shell:event|unlisten"}));
    EXPECT_TRUE(check_permission(subscription, shell_commands::listen));
    EXPECT_TRUE(check_permission(subscription, shell_commands::unlisten));
    // Matching against the grant is exact: a trailing space, a bare "shell:" and unknown shell
    // names are all refused.
    for (std::string_view name :
         {shell_commands::emit, shell_commands::window_close, shell_commands::window_set_title,
          std::string_view("shell:event|listen "), std::string_view("shell:"),
          std::string_view("shell:unknown")}) {
        EXPECT_TRUE(is_shell_command(name)) << name;
        Result<void> refused = check_permission(subscription, name);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().text,
                  "shell command " + std::string(name) +
                      " is not allowed: the application's permissions do not grant it (granted: "
                      "shell:event|listen, shell:event|unlisten)");
    }
    // A grant is what opens a shell command, not its existence.
    const Permissions titled{{std::string(shell_commands::window_set_title)}};
    EXPECT_TRUE(check_permission(titled, shell_commands::window_set_title));
    EXPECT_FALSE(check_permission(titled, shell_commands::listen));
    Result<void> bare = check_permission(Permissions{}, shell_commands::listen);
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().text,
              "shell command shell:event|listen is not allowed: the application's permissions do "
              "not grant it");
}

TEST(Permissions, NotFoundNamesTheCommand) {
    // The not-found message embeds the name exactly as given.
    EXPECT_EQ(not_found_text("get_statuss"), "command get_statuss not found");
}

}  // namespace
}  // namespace shell
