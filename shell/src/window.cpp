/*
 * Builds and drives one GTK window holding a WebKit view kept on the application's asset origin.
 * Window::build wires an ephemeral context that serves embedded assets through a custom scheme, a
 * content manager that injects the bridge script and takes reply-carrying messages, and handlers
 * that refuse foreign navigation, new windows, downloads and permission requests. Page calls reach
 * the host with a ScriptReply that settles the page's promise. Events flow back through
 * deliver_event only while the committed page is the application's. Listener ids are dropped on
 * every commit, and destroyed_ records the end of the GTK window.
 */
#include "window.hpp"

#include <jsc/jsc.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "bridge_script.hpp"
#include "compat.hpp"
#include "origin.hpp"

namespace shell::detail {
namespace {

// A context of our own in which reply values are built; main thread only, kept for the process.
JSCContext* reply_context() {
    // A single static, created on first use and never released, so every reply value is built in
    // the same context.
    static JSCContext* context = jsc_context_new();
    return context;
}

// JavaScriptCore takes UTF-8 only.
std::string valid_utf8(const std::string& text) {
    // Valid text is returned as a copy; otherwise invalid sequences become replacement characters
    // before the text goes to jsc_value_new_string.
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        return text;
    }
    gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(fixed);
    g_free(fixed);
    return out;
}

// Serves the embedded assets under the asset origin. Owned by the web context, which deletes it.
struct AssetServer {
    // Copies of the options' asset table and policy, taken at registration, so the server does not
    // depend on the Window staying alive.
    AssetTable assets;
    std::string csp;

    static void serve(WebKitURISchemeRequest* request, gpointer data) {
        static_cast<AssetServer*>(data)->respond(request);
    }

    void respond(WebKitURISchemeRequest* request) const {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        if (uri == nullptr || !is_app_uri(uri) || path == nullptr) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                                "not an address of the application");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        Result<std::string> content = assets.get(path);
        const bool found = content.has_value();
        // The body lives on the heap so GBytes can point into it without a copy; the free function
        // deletes it when the last reference to the bytes goes.
        auto* body = new std::string(found ? std::move(content).value() : "not found");
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
            body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        // The type comes from the request path; a miss is answered as plain text with status 404.
        std::string_view mime = found ? mime_type_for(path) : "text/plain";
        webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
        if (!found) {
            webkit_uri_scheme_response_set_status(response, 404, "Not Found");
        }
        // On every response, not only the page: any document the view shows from the origin
        // (a script or an image opened in a frame) runs under the same policy.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        // The local references to response, stream and bytes are released once the request has
        // been finished with the response.
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }
};

// Only names ending in .png are tried, each looked up as "/" + name; any that is missing or fails
// to decode is skipped silently. The list holds one reference per pixbuf, so the caller frees it
// with g_object_unref per item.
GList* load_icons(const std::vector<std::string>& names, const AssetTable& table) {
    GList* list = nullptr;
    for (const auto& name : names) {
        if (!name.ends_with(".png")) {
            continue;
        }
        Result<std::string> png = table.get("/" + name);
        if (!png) {
            continue;
        }
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (loader == nullptr) {
            continue;
        }
        const bool ok =
            gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()),
                                    png->size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
        // The loader owns its pixbuf, hence the extra reference before the loader is unreffed.
        if (GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
            list = g_list_append(list, g_object_ref(pixbuf));
        }
        g_object_unref(loader);
    }
    return list;
}

template <class F>
auto guard(const char* where, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "shell: %s failed: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "shell: %s failed\n", where);
    }
    std::terminate();
}

}  // namespace

// On success the page gets a string of JSON text; on failure it gets an object {error: text}. The
// bridge script parses the first and rejects with the second. The reply reference is consumed
// here, so a reply may be passed in only once.
void send_script_reply(WebKitScriptMessageReply* reply, bool ok, const std::string& text) {
    JSCContext* context = reply_context();
    const std::string utf8 = valid_utf8(text);
    JSCValue* value = nullptr;
    if (ok) {
        value = jsc_value_new_string(context, utf8.c_str());
    } else {
        value = jsc_value_new_object(context, nullptr, nullptr);
        JSCValue* error = jsc_value_new_string(context, utf8.c_str());
        jsc_value_object_set_property(value, "error", error);
        g_object_unref(error);
    }
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
}

// A reply still held when the holder dies is refused, so the page's promise settles even when the
// host drops the call.
ScriptReply::~ScriptReply() {
    if (reply_ != nullptr) {
        send_script_reply(reply_, false, "the call was dropped by the shell");
    }
}

// release() takes the pointer out, so a second send, or the destructor afterwards, finds nothing
// to answer.
void ScriptReply::send(bool ok, const std::string& text) {
    if (WebKitScriptMessageReply* reply = release()) {
        send_script_reply(reply, ok, text);
    }
}

Window::Window(WindowOptions options, WindowHost& host)
    : options_(std::move(options)), host_(host) {}

// Construction and build are split so build can report an Error. On failure the partly built
// Window is destroyed here, and its destructor undoes whatever was already connected.
Result<std::unique_ptr<Window>> Window::create(WindowOptions options, WindowHost& host) {
    std::unique_ptr<Window> window(new Window(std::move(options), host));
    if (Result<void> built = window->build(); !built) {
        return built.error();
    }
    return window;
}

Result<void> Window::build() {
    // Nothing of the page is kept between runs.
    context_ = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
    WebKitWebContext* context = context_.get();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    const std::string scheme(asset_scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // The context owns the AssetServer and deletes it through the destroy function when it no
    // longer needs it.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &AssetServer::serve,
                                           new AssetServer{options_.assets, options_.csp},
                                           [](gpointer p) { delete static_cast<AssetServer*>(p); });
    // Every connection in signals_ carries this as data, so all of them must be gone before the
    // Window is freed; the destructor clears them first.
    signals_.emplace_back(context, "download-started", G_CALLBACK(&Window::on_download_started),
                          this);
    if (options_.automation) {
        // Automation is opt-in. Only then may a driver start a session, and the session handler
        // gives it the one view.
        webkit_web_context_set_automation_allowed(context, TRUE);
        signals_.emplace_back(context, "automation-started",
                              G_CALLBACK(&Window::on_automation_started), this);
    }

    content_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    const std::string bridge = bridge_script();
    const std::string pattern = std::string(asset_origin) + "/*";
    const gchar* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);
    webkit_user_script_unref(script);
    const std::string channel(bridge_channel);
    // The detailed name delivers only messages for this channel; the handler is connected before
    // the channel is registered.
    const std::string detailed = "script-message-with-reply-received::" + channel;
    signals_.emplace_back(content_.get(), detailed.c_str(), G_CALLBACK(&Window::on_message), this);
    if (!compat::register_reply_channel(content_.get(), channel.c_str())) {
        return Error{"the page's message channel could not be registered"};
    }

    settings_ = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
    // Scripts cannot open windows, and developer tools and console output to stdout follow the
    // automation flag.
    g_object_set(settings_.get(), "javascript-can-open-windows-automatically", FALSE,
                 "enable-developer-extras", options_.automation ? TRUE : FALSE,
                 "enable-write-console-messages-to-stdout", options_.automation ? TRUE : FALSE,
                 "enable-back-forward-navigation-gestures", FALSE, nullptr);
    // The page is tables and text: drawn without the GL compositor, it keeps its frame rate on a
    // machine without a GPU, where the compositor painted through Mesa's software renderer (at
    // 50 live streams it drew 39 frames a second instead of 60 and more, and took 130 MB more).
    webkit_settings_set_hardware_acceleration_policy(settings_.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // g_object_new returns a floating widget, and ref sinks it, so view_ holds a full reference
    // alongside the one the container takes.
    view_ = GObjectPtr<GtkWidget>::ref(GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                     content_.get(), "settings", settings_.get(), "is-controlled-by-automation",
                     options_.automation ? TRUE : FALSE, nullptr)));
    GtkWidget* view = view_.get();
    signals_.emplace_back(view, "decide-policy", G_CALLBACK(&Window::on_decide_policy), this);
    signals_.emplace_back(view, "create", G_CALLBACK(&Window::on_create), this);
    signals_.emplace_back(view, "load-changed", G_CALLBACK(&Window::on_load_changed), this);
    signals_.emplace_back(view, "close", G_CALLBACK(&Window::on_view_close), this);
    signals_.emplace_back(view, "permission-request", G_CALLBACK(&Window::on_permission_request),
                          this);

    // GTK keeps a reference of its own on a toplevel, so ref_sink adds a separate one for window_.
    window_ = GObjectPtr<GtkWidget>::ref(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    if (!window_) {
        return Error{"the window could not be created"};
    }
    GtkWindow* window = GTK_WINDOW(window_.get());
    const WindowConfig& config = options_.window;
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    // Hints are set only if either minimum is positive; a zero leaves that dimension without a
    // minimum.
    if (config.min_width > 0 || config.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = config.min_width;
        hints.min_height = config.min_height;
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (GList* icons = load_icons(options_.icons, options_.icon_assets)) {
        gtk_window_set_icon_list(window, icons);
        g_list_free_full(icons, g_object_unref);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    // destroy is what sets destroyed_, which set_title, close and deliver_event check before
    // touching the window.
    signals_.emplace_back(window_.get(), "destroy", G_CALLBACK(&Window::on_destroy), this);

    const std::string& url = config.url;
    const std::string address = is_app_uri(url) ? url : std::string(asset_origin) + "/" + url;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());
    gtk_widget_show_all(window_.get());
    return {};
}

Window::~Window() {
    // Disconnecting first keeps on_destroy and the other handlers from running on a Window in the
    // middle of its destruction.
    signals_.clear();
    // A window GTK has already destroyed, for instance one the user closed, is not destroyed a
    // second time.
    if (window_ && !destroyed_) {
        gtk_widget_destroy(window_.get());
    }
}

bool Window::showing_app_page() const {
    // Decided by the last committed address, not by one still loading.
    return is_app_uri(committed_uri_);
}

void Window::listen(const std::string& event, std::uint64_t id) {
    // operator[] creates the list on the first listen, and a repeated id for the same event is
    // stored once.
    auto& ids = listeners_[event];
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
        ids.push_back(id);
    }
}

void Window::unlisten(const std::string& event, std::uint64_t id) {
    auto it = listeners_.find(event);
    if (it == listeners_.end()) {
        return;
    }
    std::erase(it->second, id);
    // An event left without listeners is removed, so deliver_event stops at the lookup and
    // evaluates no script.
    if (it->second.empty()) {
        listeners_.erase(it);
    }
}

void Window::deliver_event(const std::string& event, const std::string& payload_json) {
    // Nothing is sent to a destroyed window, to a page outside the origin, or for an event no
    // listener asked for.
    if (destroyed_ || !showing_app_page()) {
        return;
    }
    auto it = listeners_.find(event);
    if (it == listeners_.end()) {
        return;
    }
    compat::evaluate_script(WEBKIT_WEB_VIEW(view_.get()),
                            event_script(event, it->second, payload_json));
}

void Window::set_title(const std::string& title) {
    if (!destroyed_) {
        gtk_window_set_title(GTK_WINDOW(window_.get()), title.c_str());
    }
}

void Window::close() {
    if (!destroyed_) {
        gtk_window_close(GTK_WINDOW(window_.get()));
    }
}

gboolean Window::on_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self) {
    // Returning TRUE tells WebKit the reply will be answered; the holder makes sure of that by
    // refusing in its destructor if nobody else does.
    return guard("a page call", [&]() -> gboolean {
        auto* w = static_cast<Window*>(self);
        // Wrapped at once, so every early return still answers the page.
        auto holder = std::make_unique<ScriptReply>(reply);
        // Only the application's own page may reach the program; a page from anywhere else
        // (which the navigation rules should never let in) gets nothing but a refusal.
        if (!w->showing_app_page()) {
            holder->send(false, "the shell answers only the application's own page");
            return TRUE;
        }
        if (!jsc_value_is_string(value)) {
            holder->send(false, "the page sent a call that is not text");
            return TRUE;
        }
        gchar* text = jsc_value_to_string(value);
        // jsc_value_to_string returns a new allocation, freed right after it is copied.
        std::string message(text);
        g_free(text);
        // The host receives the unparsed JSON text and takes the holder, and with it the duty to
        // answer.
        w->host_.on_page_message(std::move(message), std::move(holder));
        return TRUE;
    });
}

gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(navigation);
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // Applies to navigations in every frame; a request without an address is refused.
            if (uri != nullptr && is_allowed_navigation(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        // New-window requests are refused here, and on_create returns no widget as well.
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            // Anything the view cannot show would become a download.
            if (webkit_response_policy_decision_is_mime_type_supported(response)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        // Any other decision type is refused.
        default:
            webkit_policy_decision_ignore(decision);
            return TRUE;
    }
}

GtkWidget* Window::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no second window, whatever asks for one
}

void Window::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    // Only a commit changes which document runs the bridge; every other load event is ignored.
    if (event != WEBKIT_LOAD_COMMITTED) {
        return;
    }
    auto* w = static_cast<Window*>(self);
    const char* uri = webkit_web_view_get_uri(view);
    w->committed_uri_ = uri != nullptr ? uri : "";
    // A new document cannot know the old page's listener ids, so they are dropped before the new
    // page registers its own.
    w->listeners_.clear();
}

void Window::on_view_close(WebKitWebView*, gpointer self) {
    auto* w = static_cast<Window*>(self);
    // Closing belongs to the user and to the test driver; a page script cannot close the app.
    if (w->options_.automation) {
        w->close();
    }
}

gboolean Window::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // Each permission request, of any kind, is denied.
    webkit_permission_request_deny(request);
    return TRUE;
}

void Window::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // Every download is cancelled as soon as it starts.
    webkit_download_cancel(download);
}

void Window::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                   gpointer self) {
    auto* w = static_cast<Window*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, w->options_.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    // sscanf leaves unread fields at 0: "1.4" gives 1.4.0, and a version without a leading number
    // gives 0.0.0.
    std::sscanf(w->options_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major),
                                        static_cast<guint64>(minor), static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The driver takes over the one view; the connection ends with the view.
    g_signal_connect_object(session, "create-web-view",
                            G_CALLBACK(+[](WebKitAutomationSession*, gpointer view) -> GtkWidget* {
                                return GTK_WIDGET(view);
                            }),
                            w->view_.get(), static_cast<GConnectFlags>(0));
}

void Window::on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<Window*>(self);
    // Set before the host is told, so anything the host calls back on this Window finds it gone.
    w->destroyed_ = true;
    w->host_.on_window_destroyed();
}

}  // namespace shell::detail
