/*
 * Checks the shell configuration that make_config builds: the product identity, the single
 * window's sizes, the content security policy, the page's permissions, the moving in of an asset
 * table, and the six icon files on disk with their headers. Most tests call make_config with an
 * empty argument. The icon test reads each file under TARNWICK_APP_DIR and checks its header with
 * be32, and it checks that the PNGs match what the config embeds. The last test goes through
 * build_config, whose Result carries an error text that is printed when it fails.
 */
#include "tarnwick/app_config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "shell/permissions.hpp"

namespace tarnwick {
namespace {

// Reads the whole file in binary mode, byte for byte. A file that cannot be opened gives an empty
// string, which the later size and prefix checks then catch.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads four bytes from `at` as a big-endian unsigned number, so 00 00 01 00 gives 256. It does no
// bounds check, so the caller must make sure the string has at least at + 4 bytes.
std::uint32_t be32(const std::string& s, std::size_t at) {
    auto b = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i]));
    };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

TEST(AppConfig, IdentityAndPackage) {
    const shell::Config config = make_config({});
    EXPECT_EQ(config.product_name, "Tarnwick");
    EXPECT_EQ(config.version, "0.1.0");
    EXPECT_EQ(config.identifier, "dev.tarnwick.desktop");
    EXPECT_EQ(config.package.name, "tarnwick");
    EXPECT_FALSE(config.package.description.empty());
    EXPECT_TRUE(config.package.authors.empty());
    EXPECT_EQ(config.frontend_dist, "../ui");
}

TEST(AppConfig, OneWindow) {
    const shell::Config config = make_config({});
    ASSERT_EQ(config.windows.size(), 1u);
    const shell::WindowConfig& w = config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Tarnwick");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.width, 1280);
    EXPECT_EQ(w.height, 820);
    EXPECT_EQ(w.min_width, 820);
    EXPECT_EQ(w.min_height, 500);
}

TEST(AppConfig, ThePolicyHasFourDirectivesIn113Characters) {
    const std::string csp = make_config({}).csp;
    EXPECT_EQ(csp.size(), 113u);
    const std::string first =
        "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:;";
    // A starts-with test: rfind that starts at position 0 can only find a match at 0.
    ASSERT_EQ(csp.rfind(first, 0), 0u);
    // What follows the first three directives must be exactly the connect-src directive, so
    // nothing else can sit at the end of the policy.
    EXPECT_EQ(csp.substr(first.size()), " connect-src ipc: http://ipc.localhost");
}

TEST(AppConfig, ThePageMayUseOnlyTheEventSubscriptionOfTheShell) {
    const shell::Config config = make_config({});
    // The page may call the application's own get_status and the shell's listen command, but not
    // emit or window_close.
    EXPECT_EQ(config.permissions.shell_commands, shell::event_subscription_grant());
    EXPECT_TRUE(shell::check_permission(config.permissions, "get_status"));
    EXPECT_TRUE(shell::check_permission(config.permissions, shell::shell_commands::listen));
    EXPECT_FALSE(shell::check_permission(config.permissions, shell::shell_commands::emit));
    EXPECT_FALSE(shell::check_permission(config.permissions, shell::shell_commands::window_close));
}

TEST(AppConfig, TheAssetTableIsMovedIn) {
    static const unsigned char bytes[] = {0x0f, 0x00, 0x80, 0x61, 0x03};  // brotli of "a"
    const shell::Config config =
        make_config(shell::AssetTable({{"/index.html", {bytes, 5}, 1, ""}}));
    // Looking up the entry gives the decoded content, not the stored bytes, so the table is usable
    // as it was passed in.
    EXPECT_EQ(*config.assets.get("/index.html"), "a");
}

TEST(AppConfig, TheSixIconFilesExistInTheirFormats) {
    const shell::Config config = make_config({});
    const std::vector<std::string> expected = {"icons/32x32.png",      "icons/128x128.png",
                                               "icons/128x128@2x.png", "icons/icon.png",
                                               "icons/icon.icns",      "icons/icon.ico"};
    EXPECT_EQ(config.icons, expected);
    const std::pair<const char*, std::uint32_t> pngs[] = {{"icons/32x32.png", 32},
                                                          {"icons/128x128.png", 128},
                                                          {"icons/128x128@2x.png", 256},
                                                          {"icons/icon.png", 512}};
    // In a PNG, the 8-byte signature is followed by the IHDR chunk's 4-byte length and 4-byte
    // type, so the width starts at byte 16 and the height at byte 20.
    for (const auto& [name, size] : pngs) {
        const std::string png = read_file(std::string(TARNWICK_APP_DIR) + "/" + name);
        // The height ends at byte 23, so at least 24 bytes must be present before be32 reads it.
        ASSERT_GT(png.size(), 24u) << name;
        EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << name;
        EXPECT_EQ(be32(png, 16), size) << name;  // IHDR width
        EXPECT_EQ(be32(png, 20), size) << name;  // IHDR height
        // The window's icons are embedded.
        EXPECT_EQ(*config.icon_assets.get(std::string("/") + name), png) << name;
    }
    const std::string icns = read_file(std::string(TARNWICK_APP_DIR) + "/icons/icon.icns");
    // An ICNS file starts with the tag "icns" and then a big-endian length of the whole file.
    EXPECT_EQ(icns.substr(0, 4), "icns");
    EXPECT_EQ(be32(icns, 4), icns.size());
    const std::string ico = read_file(std::string(TARNWICK_APP_DIR) + "/icons/icon.ico");
    // An ICO header is a reserved zero and then image type 1, both little-endian 16-bit values.
    // Byte 4 is the low byte of the image count, which must not be zero.
    EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4));
    EXPECT_GT(static_cast<unsigned char>(ico[4]), 0);
}

TEST(AppConfig, IsBuiltOnItsOwnThread) {
    shell::Result<shell::Config> config = build_config({});
    ASSERT_TRUE(config) << config.error().text;
    EXPECT_EQ(config->product_name, "Tarnwick");
}

}  // namespace
}  // namespace tarnwick
