/*
 * Tests app_config_dir, which picks the configuration directory for an application identifier from
 * a HomeEnvironment. The first candidate that is absolute wins: xdg_config_home joined with the
 * identifier, then the home value, then passwd_home, each of the last two joined with .config and
 * the identifier. Empty and relative values are skipped, and an error results when none is usable.
 * The identifier itself must be a single plain path component.
 */
#include "shell/paths.hpp"

#include <gtest/gtest.h>

namespace shell {
namespace {

using std::nullopt;

TEST(AppConfigDir, FollowsTheXdgRules) {
    struct Case {
        HomeEnvironment env;
        const char* expected;  // null: an error
    };
    // For example, {nullopt, "relative", "/home/pw"} skips the missing and relative values and
    // lands on /home/pw/.config/dev.tarnwick.desktop.
    const Case cases[] = {
        {{"/xdg", "/home/u", "/home/pw"}, "/xdg/dev.tarnwick.desktop"},
        {{"/xdg/", nullopt, nullopt}, "/xdg/dev.tarnwick.desktop"},
        {{nullopt, "/home/u", "/home/pw"}, "/home/u/.config/dev.tarnwick.desktop"},
        {{"", "/home/u", nullopt}, "/home/u/.config/dev.tarnwick.desktop"},
        // A relative XDG_CONFIG_HOME is invalid and ignored.
        {{"relative/xdg", "/home/u", nullopt}, "/home/u/.config/dev.tarnwick.desktop"},
        {{nullopt, nullopt, "/home/pw"}, "/home/pw/.config/dev.tarnwick.desktop"},
        {{nullopt, "", "/home/pw"}, "/home/pw/.config/dev.tarnwick.desktop"},
        {{nullopt, "relative", "/home/pw"}, "/home/pw/.config/dev.tarnwick.desktop"},
        {{nullopt, nullopt, nullopt}, nullptr},
        {{"", "", ""}, nullptr},
        {{"rel", "rel", "rel"}, nullptr},
    };
    for (const auto& c : cases) {
        Result<std::filesystem::path> got = app_config_dir("dev.tarnwick.desktop", c.env);
        if (c.expected == nullptr) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text,
                      "the application configuration directory is unknown: neither "
                      "XDG_CONFIG_HOME nor a home directory is set");
        } else {
            ASSERT_TRUE(got) << c.expected << ": " << got.error().text;
            // The comparison goes through lexically_normal, so a trailing slash such as "/xdg/"
            // still matches.
            EXPECT_EQ(got->lexically_normal(), std::filesystem::path(c.expected));
        }
    }
}

TEST(AppConfigDir, TheIdentifierMustNameOneDirectory) {
    const HomeEnvironment env{"/xdg", nullopt, nullopt};
    // Empty, dot, dot-dot, nested and absolute identifiers are refused because each would name
    // something other than one directory below the base.
    for (const char* id : {"", ".", "..", "a/b", "/abs"}) {
        Result<std::filesystem::path> got = app_config_dir(id, env);
        ASSERT_FALSE(got) << id;
        EXPECT_EQ(got.error().text,
                  std::string("the application identifier \"") + id + "\" cannot name a directory");
    }
}

// Changes the real process environment and unsets it again; current() reads the environment on
// each call.
TEST(HomeEnvironment, ReadsTheProcess) {
    ::setenv("XDG_CONFIG_HOME", "/from/env", 1);
    EXPECT_EQ(HomeEnvironment::current().xdg_config_home, "/from/env");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(HomeEnvironment::current().xdg_config_home, nullopt);
    // Every user the tests run as has an entry in the user database.
    EXPECT_TRUE(HomeEnvironment::current().passwd_home.has_value());
}

}  // namespace
}  // namespace shell
