#include "origin.hpp"

namespace shell::detail {

bool is_app_uri(std::string_view uri) {
    if (!uri.starts_with(asset_origin)) {
        return false;
    }
    uri.remove_prefix(asset_origin.size());
    // Exactly the origin: a path must follow directly (no port, no longer host name, no userinfo).
    return uri.empty() || uri.front() == '/';
}

bool is_allowed_navigation(std::string_view uri) {
    return is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

}  // namespace shell::detail
