// The one top-level window: a GTK window holding a WebKit web view that shows the embedded page,
// with the bridge injected, navigation kept on the application's origin, and the page's events
// delivered. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_core.hpp"
#include "gobject.hpp"
#include "shell/config.hpp"
#include "shell/result.hpp"

namespace shell::detail {

// A reply channel of one page message; holds the one reference and gives it up on the main thread.
class ScriptReply {
  public:
    explicit ScriptReply(WebKitScriptMessageReply* reply)
        : reply_(webkit_script_message_reply_ref(reply)) {}
    ScriptReply(const ScriptReply&) = delete;
    ScriptReply& operator=(const ScriptReply&) = delete;
    ~ScriptReply();

    // Answers the page now; main thread only.
    void send(bool ok, const std::string& text);
    // The raw reply, given up by this holder.
    WebKitScriptMessageReply* release() { return std::exchange(reply_, nullptr); }

  private:
    WebKitScriptMessageReply* reply_;
};

// Answers `reply` and drops the reference; main thread only.
void send_script_reply(WebKitScriptMessageReply* reply, bool ok, const std::string& text);

class WindowHost {
  public:
    virtual ~WindowHost() = default;
    // A message from the application's own page.
    virtual void on_page_message(std::string text, std::unique_ptr<ScriptReply> reply) = 0;
    virtual void on_window_destroyed() = 0;
};

struct WindowOptions {
    WindowConfig window;
    std::string product_name;
    std::string version;
    std::string csp;  // as served, script digests included
    AssetTable assets;
    std::vector<std::string> icons;
    AssetTable icon_assets;
    bool automation = false;  // let WebKitWebDriver control the view
};

class Window : public EventTarget {
  public:
    static Result<std::unique_ptr<Window>> create(WindowOptions options, WindowHost& host);
    ~Window() override;

    const std::string& label() const { return options_.window.label; }

    // The subscriptions of the current document; a new document starts with none.
    void listen(const std::string& event, std::uint64_t id);
    void unlisten(const std::string& event, std::uint64_t id);

    void deliver_event(const std::string& event, const std::string& payload_json) override;

    void set_title(const std::string& title);
    void close();

  private:
    Window(WindowOptions options, WindowHost& host);
    Result<void> build();

    bool showing_app_page() const;

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static void on_view_close(WebKitWebView*, gpointer self);
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                          gpointer self);
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);

    WindowOptions options_;
    WindowHost& host_;

    GObjectPtr<WebKitWebContext> context_;
    GObjectPtr<WebKitUserContentManager> content_;
    GObjectPtr<WebKitSettings> settings_;
    GObjectPtr<GtkWidget> view_;
    GObjectPtr<GtkWidget> window_;
    bool destroyed_ = false;

    std::string committed_uri_;
    std::map<std::string, std::vector<std::uint64_t>> listeners_;

    // Declared last: disconnected before the objects above are released.
    std::vector<SignalConnection> signals_;
};

}  // namespace shell::detail
