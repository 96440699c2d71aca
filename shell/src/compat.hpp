// The WebKitGTK and GTK version differences, kept in one place.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "the shell needs WebKitGTK 2.40 or newer (script message replies)"
#endif

namespace shell::detail::compat {

// Runs `script` in the page's main world; the result is dropped.
inline void evaluate_script(WebKitWebView* view, std::string_view script) {
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Registers the page's message channel whose messages carry a reply (the page gets a promise).
inline bool register_reply_channel(WebKitUserContentManager* manager, const char* name) {
    return webkit_user_content_manager_register_script_message_handler_with_reply(manager, name,
                                                                                  nullptr);
}

}  // namespace shell::detail::compat
