#pragma once
// The GTK shell's own pieces, shared by its files: a window's view, the
// build-time context, and GtkShell (the AppHandle of the desktop program).
// gtk_shell.cpp runs it; page_serving.cpp serves the pages under
// sorvel://localhost/ with their policy; page_bridge.cpp carries commands and
// events between the pages and the program; page_reload.cpp reloads a page
// whose web process ended; window_building.cpp builds the windows from the
// window table.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#undef Status  // Xlib's macro; Status below is sorvel::Status

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/app_handle.h"
#include "core/commands.h"
#include "core/settings.h"
#include "core/windows.h"
#include "shell/gtk/content_motion_player.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/tray.h"

namespace sorvel::shell {

/// What the build-time context holds: the embedded pages and the policy.
struct BuildContext {
    GResource* resources = nullptr;
    std::string csp;
    std::string bridge_script;
};

/// Fills `out` with the embedded pages, the policy and the bridge script (on
/// a thread of its own with an 8 MiB stack); false when any is missing.
bool make_build_context(BuildContext& out);
/// Whether `uri` is one of the program's own pages.
bool is_own_page(const char* uri);

struct View {
    const WindowConfig* config = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* web = nullptr;
    std::set<std::string> listened;  ///< events the loaded page has listeners for
    gint64 reloaded_at = 0;          ///< monotonic µs of the last reload after a web process ended
    guint reload_source = 0;         ///< a reload waiting for its turn, or 0
    bool reloading = false;          ///< a reload after a web process ended has not finished yet
    std::unique_ptr<ContentMotionPlayer> motion;  ///< made at the first motion asked for
    std::optional<std::vector<ShapePart>> shape;  ///< the parts a page asked the window to be cut to
    bool cut = false;                             ///< the window is cut to `shape` now
};

class GtkShell final : public AppHandle {
public:
    GtkShell(Options options, Wiring wiring) : m_options(options), m_wiring(std::move(wiring)), m_ctx{*this} {
        m_wiring.register_commands(m_catalogue);
    }

    bool build(BuildContext context);
    int run();

    // AppHandle
    void emit(const std::string& event, const nlohmann::ordered_json& payload) override;
    bool has_listener(const std::string& event) override {
        std::lock_guard<std::mutex> lock(m_listened_mutex);
        return m_listened_any.count(event) > 0;
    }
    void run_on_main(std::function<void()> task) override;
    bool window_exists(const std::string& label) override { return find(label) != nullptr; }
    bool window_show(const std::string& label) override;
    bool window_hide(const std::string& label) override;
    bool window_minimize(const std::string& label) override;
    bool window_unminimize(const std::string& label) override;
    bool window_focus(const std::string& label) override;
    bool window_present(const std::string& label) override;
    bool window_is_visible(const std::string& label) override;
    std::optional<Rect> window_frame(const std::string& label) override;
    bool window_set_position(const std::string& label, int x, int y) override;
    bool window_set_size(const std::string& label, double width, double height) override;
    std::optional<MonitorInfo> window_monitor(const std::string& label) override;
    bool window_apply_overlay(const std::string& label) override;
    bool window_set_motion(const std::string& label, const ContentMotion& motion) override;
    bool window_set_shape(const std::string& label, const std::vector<ShapePart>& parts) override;
    bool window_repaint_whole(const std::string& label) override;
    std::string decoration_layout() override;
    bool clipboard_set(const std::string& text) override {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!clipboard) return false;
        gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
        gtk_clipboard_store(clipboard);
        return true;
    }
    std::optional<std::filesystem::path> config_dir() override { return resolve_config_dir(); }
    void set_language(const std::string& lang) override;
    void exit(int status) override;

private:
    View* find(const std::string& label) {
        auto it = m_views.find(label);
        return it == m_views.end() ? nullptr : &it->second;
    }
    WebKitWebView* create_view(View& view);
    /// Cuts the view's window to its shape where the screen cannot blend it,
    /// else leaves it whole; answers whether it is cut.
    static bool apply_shape(View& view);
    static void on_composited_changed(GdkScreen*, gpointer view);
    void install_close_handler();
    void on_page_call(View& view, JSCValue* message, WebKitScriptMessageReply* reply);
    void start_drag(View& view);

    static void serve_page(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
    static void on_drag_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);
    static gboolean on_listen_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer);

    Options m_options;
    Wiring m_wiring;
    CommandContext m_ctx;
    Catalogue m_catalogue;
    BuildContext m_context;
    WebKitWebContext* m_web_context = nullptr;
    WebKitSettings* m_web_settings = nullptr;
    WebKitWebView* m_first_web = nullptr;  ///< the view whose web process the others share
    std::map<std::string, View> m_views;
    // Union of the views' listened events, for emitters on any thread.
    std::mutex m_listened_mutex;
    std::set<std::string> m_listened_any;
    void update_listened();
    std::unique_ptr<Tray> m_tray;
    std::string m_language = "en";  ///< of the tray, also for a tray built later
    int m_exit_status = 0;
};

}  // namespace sorvel::shell
