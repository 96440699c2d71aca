// The one origin that the shell's page lives at, and the address rules that keep the web view on
// it.
#pragma once

#include <string_view>

namespace shell::detail {

// The custom URI scheme that serves the embedded assets, and the origin of the page.
inline constexpr std::string_view asset_scheme = "app";
inline constexpr std::string_view asset_host = "localhost";
inline constexpr std::string_view asset_origin = "app://localhost";

// True for an address of the application's own page: the asset origin followed by a path.
bool is_app_uri(std::string_view uri);

// True for the addresses the web view may load in any frame: the application's own, and the empty
// documents that inherit their creator's origin.
bool is_allowed_navigation(std::string_view uri);

}  // namespace shell::detail
