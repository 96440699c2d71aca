// The compiled-in configuration that the shell starts from: identity, the one window, the page's
// content-security policy, what the page may call, the embedded files and the icons. Built once
// by the program, read-only afterwards.
#pragma once

#include <string>
#include <vector>

#include "shell/assets.hpp"

namespace shell {

struct WindowConfig {
    std::string label = "main";
    std::string title;
    std::string url = "index.html";  // relative to the asset origin
    int width = 800;
    int height = 600;
    int min_width = 0;  // 0: no minimum
    int min_height = 0;
};

// What the page may call among the shell's own commands (the "shell:" namespace, see
// permissions.hpp). The program's own commands need no grant.
struct Permissions {
    std::vector<std::string> shell_commands;
};

struct PackageInfo {
    std::string name;
    std::string description;
    std::vector<std::string> authors;
};

struct Config {
    std::string product_name;
    std::string version;
    std::string identifier;  // reverse-domain; names the configuration directory
    PackageInfo package;
    std::string frontend_dist;  // where the page files were taken from when building
    std::vector<WindowConfig> windows;
    std::string csp;  // attached to every served page, with the script digests added
    Permissions permissions;
    std::vector<std::string> icons;  // "icons/32x32.png", …: the build's icon files, in order
    AssetTable icon_assets;          // the PNG icons among them, keyed "/icons/…", for the window
    AssetTable assets;               // the page files, keyed "/index.html", …
};

}  // namespace shell
