// Tarnwick's compiled-in application configuration: identity, the one window, the page's
// content-security policy, permissions, icons and the embedded page files.
#pragma once

#include <string_view>

#include "shell/config.hpp"
#include "shell/result.hpp"

namespace tarnwick {

inline constexpr std::string_view product_name = "Tarnwick";
inline constexpr std::string_view product_version = "0.1.0";
inline constexpr std::string_view identifier = "dev.tarnwick.desktop";

// Own files for everything, inline styles, data-URL images, and connections only to the shell's
// IPC channel; the shell adds the script digests when it serves the page.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src ipc: http://ipc.localhost";

// The configuration record, holding `assets` (the page files "/index.html", "/app.js",
// "/style.css").
shell::Config make_config(shell::AssetTable assets);

// `make_config` on a thread with an 8 MiB stack, as start-up builds it. A failure of the thread's
// creation is returned; a failure inside the build ends the process with status 101 after one line
// on the standard error stream.
shell::Result<shell::Config> build_config(shell::AssetTable assets);

}  // namespace tarnwick
