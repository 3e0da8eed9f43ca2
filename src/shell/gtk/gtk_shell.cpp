#include "shell/gtk/gtk_shell.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <pthread.h>
#include <webkit2/webkit2.h>
#undef Status  // Xlib's macro; Status below is sorvel::Status

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/log.h"
#include "app/main_window.h"
#include "app/setup.h"
#include "platform/display_backend.h"
#include "platform/gpu.h"
#include "build_config.h"
#include "shell/app_handle.h"
#include "shell/gtk/content_motion_player.h"
#include "shell/gtk/hud_overlay.h"
#include "shell/gtk/ptt_bus.h"
#include "shell/gtk/tray.h"
#include "shell/windows.h"
#include "util/json_text.h"

extern "C" GResource* sorvel_get_resource(void);

namespace sorvel::shell {

namespace {

constexpr const char* resource_root = "/app/sorvel/ui/";

std::string origin_of(const std::string& url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return {};
    auto path_start = url.find('/', scheme_end + 3);
    return url.substr(0, path_start);
}

std::string content_security_policy() {
    std::string api_origin = origin_of(build::default_api_url);
    return "base-uri 'self'; default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
           "font-src 'self' data:; img-src 'self' data: blob: sorvel: http://sorvel.localhost; "
           "connect-src 'self' sorvel: http://sorvel.localhost " + api_origin + "; "
           "frame-src 'self' blob: data:; form-action 'self'; object-src 'none'; worker-src 'self' blob:";
}

const char* mime_type(const std::string& path) {
    auto ends = [&](const char* s) {
        size_t n = std::strlen(s);
        return path.size() >= n && path.compare(path.size() - n, n, s) == 0;
    };
    if (ends(".html")) return "text/html";
    if (ends(".js") || ends(".mjs")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".json")) return "application/json";
    return "application/octet-stream";
}

bool is_own_page(const char* uri) {
    return uri && std::strncmp(uri, page_origin, std::strlen(page_origin)) == 0;
}

/// What the build-time context holds: the embedded pages and the policy.
struct BuildContext {
    GResource* resources = nullptr;
    std::string csp;
    std::string bridge_script;
};

// Materialises the build-time context on its own thread with an 8 MiB stack.
bool make_build_context(BuildContext& out) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        auto* ctx = static_cast<BuildContext*>(arg);
        ctx->resources = sorvel_get_resource();
        if (!ctx->resources) return nullptr;
        ctx->csp = content_security_policy();
        GBytes* script = g_resource_lookup_data(ctx->resources, "/app/sorvel/bridge.js",
                                                G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
        if (script) {
            ctx->bridge_script.assign(static_cast<const char*>(g_bytes_get_data(script, nullptr)),
                                      g_bytes_get_size(script));
            g_bytes_unref(script);
        }
        return nullptr;
    };
    bool started = pthread_create(&thread, &attr, body, &out) == 0;
    pthread_attr_destroy(&attr);
    if (!started) return false;
    pthread_join(thread, nullptr);
    return out.resources && !out.bridge_script.empty();
}

struct View {
    const WindowConfig* config = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* web = nullptr;
    std::set<std::string> listened;  ///< events the loaded page has listeners for
    gint64 reloaded_at = 0;          ///< monotonic µs of the last reload after a web process ended
    guint reload_source = 0;         ///< a reload waiting for its turn, or 0
    bool reloading = false;          ///< a reload after a web process ended has not finished yet
    std::unique_ptr<ContentMotionPlayer> motion;  ///< made at the first motion asked for
};

class GtkShell final : public AppHandle {
public:
    GtkShell(AppState& state, Options options) : m_state(state), m_options(options), m_ctx{*this, state} {
        register_all_commands(m_catalogue);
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
    std::optional<std::filesystem::path> config_dir() override { return resolve_config_dir(); }
    void exit(int status) override;

private:
    View* find(const std::string& label) {
        auto it = m_views.find(label);
        return it == m_views.end() ? nullptr : &it->second;
    }
    WebKitWebView* create_view(View& view);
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

    AppState& m_state;
    Options m_options;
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
    int m_exit_status = 0;
};

void GtkShell::serve_page(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    GError* error = nullptr;
    if (!is_own_page(uri) || path.find("..") != std::string::npos || path.empty() || path == "/") {
        error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    std::string resource = std::string(resource_root) + path.substr(1);
    GBytes* bytes = g_resource_lookup_data(self->m_context.resources, resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                           &error);
    if (!bytes) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, mime_type(path));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", self->m_context.csp.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_own_page(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                              gpointer view_ptr) {
    auto* view = static_cast<View*>(view_ptr);
    auto* self = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(view->web), "sorvel-shell"));
    self->on_page_call(*view, message, reply);
    return TRUE;
}

void GtkShell::on_page_call(View& view, JSCValue* message, WebKitScriptMessageReply* reply) {
    JSCContext* js = jsc_value_get_context(message);
    auto answer = [js = JSC_CONTEXT(g_object_ref(js)), reply = webkit_script_message_reply_ref(reply)](
                      Result<nlohmann::ordered_json> result) {
        nlohmann::ordered_json out = result.ok() ? nlohmann::ordered_json{{"ok", true}, {"value", *result}}
                                                 : nlohmann::ordered_json{{"ok", false}, {"error", result.error()}};
        std::string text = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        JSCValue* value = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    };

    // Only the program's own pages reach the commands.
    if (!is_own_page(webkit_web_view_get_uri(view.web))) {
        answer(err("commands are not available to this page"));
        return;
    }
    if (!jsc_value_is_string(message)) {
        answer(err("malformed command call"));
        return;
    }
    char* text = jsc_value_to_string(message);
    auto parsed = parse_json(text);
    g_free(text);
    nlohmann::json call = parsed ? std::move(parsed).value() : nlohmann::json();
    if (!call.is_object() || !call.contains("command") || !call["command"].is_string()) {
        answer(err("malformed command call"));
        return;
    }
    nlohmann::json args = call.contains("args") ? call["args"] : nlohmann::json::object();
    dispatch(m_catalogue, m_ctx, call["command"].get<std::string>(), args, std::move(answer));
}

gboolean GtkShell::on_listen_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                     gpointer view_ptr) {
    auto* view = static_cast<View*>(view_ptr);
    if (is_own_page(webkit_web_view_get_uri(view->web)) && jsc_value_is_string(message)) {
        char* text = jsc_value_to_string(message);
        auto parsed = parse_json(text);
        g_free(text);
        nlohmann::json change = parsed ? std::move(parsed).value() : nlohmann::json();
        if (change.is_object() && change.contains("event") && change["event"].is_string() && change.contains("on") &&
            change["on"].is_boolean()) {
            const auto& name = change["event"].get_ref<const std::string&>();
            if (change["on"].get<bool>())
                view->listened.insert(name);
            else
                view->listened.erase(name);
            static_cast<GtkShell*>(g_object_get_data(G_OBJECT(view->web), "sorvel-shell"))->update_listened();
        }
    }
    JSCValue* done = jsc_value_new_null(jsc_value_get_context(message));
    webkit_script_message_reply_return_value(reply, done);
    g_object_unref(done);
    return TRUE;
}

void GtkShell::on_load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer view_ptr) {
    auto* view = static_cast<View*>(view_ptr);
    if (event == WEBKIT_LOAD_FINISHED && view->reloading) {
        view->reloading = false;
        log_event(std::string("page ") + view->config->page + " reloaded");
    }
    // A new document starts with no listeners; its script registers its own.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    view->listened.clear();
    static_cast<GtkShell*>(g_object_get_data(G_OBJECT(web), "sorvel-shell"))->update_listened();
}

// The pages conduct dictation: when their web process ends (a crash, or the
// system ended it for memory) each view loads its page again, at most once
// per `reload_spacing` so that a page that keeps crashing cannot spin.
void GtkShell::on_web_process_terminated(WebKitWebView* web, WebKitWebProcessTerminationReason reason,
                                         gpointer view_ptr) {
    constexpr gint64 reload_spacing_us = 3 * G_USEC_PER_SEC;
    auto* view = static_cast<View*>(view_ptr);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED              ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    view->listened.clear();
    static_cast<GtkShell*>(g_object_get_data(G_OBJECT(web), "sorvel-shell"))->update_listened();
    if (view->reload_source) return;  // a reload is already on its way
    gint64 wait_us = view->reloaded_at ? view->reloaded_at + reload_spacing_us - g_get_monotonic_time() : 0;
    guint delay_ms = wait_us > 0 ? static_cast<guint>(wait_us / 1000) : 0;
    log_event(std::string("web process of the ") + view->config->label + " page " + why + "; reloading it in " +
              std::to_string(delay_ms) + " ms");
    view->reload_source = g_timeout_add(delay_ms, +[](gpointer data) -> gboolean {
        auto* v = static_cast<View*>(data);
        v->reload_source = 0;
        v->reloaded_at = g_get_monotonic_time();
        v->reloading = true;
        webkit_web_view_load_uri(v->web, (std::string(page_origin) + v->config->page).c_str());
        return G_SOURCE_REMOVE;
    }, view);
}

void GtkShell::update_listened() {
    std::set<std::string> all;
    for (const auto& [label, view] : m_views) all.insert(view.listened.begin(), view.listened.end());
    std::lock_guard<std::mutex> lock(m_listened_mutex);
    m_listened_any = std::move(all);
}

void GtkShell::on_drag_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer view_ptr) {
    auto* view = static_cast<View*>(view_ptr);
    if (!is_own_page(webkit_web_view_get_uri(view->web))) return;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view->window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(view->window), 1, x, y, GDK_CURRENT_TIME);
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Sorvel");
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self_ptr);
}

WebKitWebView* GtkShell::on_automation_create_view(WebKitAutomationSession*, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    View* main = self->find("main");
    return main ? main->web : nullptr;
}

WebKitWebView* GtkShell::create_view(View& view) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    const char* allow[] = {"sorvel://localhost/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(m_context.bridge_script.c_str(),
                                                      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "sorvel", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::sorvel", G_CALLBACK(on_message), &view);
    webkit_user_content_manager_register_script_message_handler(ucm, "sorvelDrag");
    g_signal_connect(ucm, "script-message-received::sorvelDrag", G_CALLBACK(on_drag_message), &view);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "sorvelListen", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::sorvelListen", G_CALLBACK(on_listen_message), &view);

    // Every view after the first shares the first one's web process: one
    // process holds both small pages instead of one process each.
    auto* web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context,
                                             "user-content-manager", ucm, "settings", m_web_settings,
                                             "related-view", m_first_web, "is-controlled-by-automation",
                                             m_options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    if (!m_first_web) m_first_web = web;
    g_object_set_data(G_OBJECT(web), "sorvel-shell", this);
    g_signal_connect(web, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(web, "load-changed", G_CALLBACK(on_load_changed), &view);
    g_signal_connect(web, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &view);
    return web;
}

bool GtkShell::build(BuildContext context) {
    m_context = std::move(context);
    m_web_context = webkit_web_context_new();
    // With a GPU the pages' animations are composited by it, on demand.
    // Without one, GPU compositing layers would be rasterised by a software
    // GL in every web process (tens of megabytes and a core's worth of
    // redraws), so the pages are drawn without them.
    m_web_settings = webkit_settings_new();
    if (auto gpu = platform::find_gpu()) {
        webkit_settings_set_hardware_acceleration_policy(m_web_settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
        log_event("hardware acceleration: on demand (GPU " + gpu->driver + " at /dev/dri/" + gpu->node + ")");
    } else {
        webkit_settings_set_hardware_acceleration_policy(m_web_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        log_event("hardware acceleration: off (no GPU render node: software rendering)");
    }
    webkit_web_context_register_uri_scheme(m_web_context, "sorvel", serve_page, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "sorvel");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "sorvel");
    if (m_options.automation) {
        webkit_web_context_set_automation_allowed(m_web_context, TRUE);
        g_signal_connect(m_web_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    for (const WindowConfig& config : window_table) {
        View& view = m_views[config.label];
        view.config = &config;
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        if (!window) return false;
        view.window = window;
        gtk_widget_set_name(window, config.label);
        gtk_window_set_role(GTK_WINDOW(window), config.label);  // WM_WINDOW_ROLE names the window for X tools
        gtk_window_set_title(GTK_WINDOW(window), config.title);
        gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width),
                                    static_cast<int>(config.height));
        GdkGeometry limits{};
        limits.min_width = static_cast<int>(config.min_width);
        limits.min_height = static_cast<int>(config.min_height);
        limits.max_width = static_cast<int>(config.max_width);
        limits.max_height = static_cast<int>(config.max_height);
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits,
                                      static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
        gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
        gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
        gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
        gtk_window_set_keep_below(GTK_WINDOW(window), config.always_on_bottom);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar);
        gtk_window_set_skip_pager_hint(GTK_WINDOW(window), config.skip_taskbar);
        gtk_window_set_accept_focus(GTK_WINDOW(window), config.focusable);
        gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focus);
        if (config.all_workspaces) gtk_window_stick(GTK_WINDOW(window));
        if (config.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        if (config.transparent) {
            GdkScreen* screen = gtk_widget_get_screen(window);
            if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
            gtk_widget_set_app_paintable(window, TRUE);
        }

        view.web = create_view(view);
        if (config.transparent) {
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(view.web, &clear);
        }
        // The page fills whatever size the table gives; the view asks for no minimum of its own.
        gtk_widget_set_size_request(GTK_WIDGET(view.web), 1, 1);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view.web));
        gtk_widget_show(GTK_WIDGET(view.web));
        webkit_web_view_load_uri(view.web, (std::string(page_origin) + config.page).c_str());
        // The HUD's overlay settings go last, over the table's generic ones.
        if (std::strcmp(config.label, "hud") == 0) hud_overlay_prepare(GTK_WINDOW(window));
        if (config.visible) gtk_widget_show(window);
    }
    return true;
}

void GtkShell::install_close_handler() {
    View* main = find("main");
    if (!main) return;
    g_signal_connect(main->window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                         gtk_widget_hide(w);
                         return TRUE;
                     }),
                     nullptr);
}

int GtkShell::run() {
    struct Start {
        GtkShell* self;
    };
    g_idle_add_full(G_PRIORITY_DEFAULT,
                    +[](gpointer data) -> gboolean {
                        auto* self = static_cast<GtkShell*>(data);
                        SetupHooks hooks{
                            [self]() -> Status {
                                auto tray = Tray::build(*self);
                                if (!tray) return Error{tray.error()};
                                self->m_tray = std::move(tray).value();
                                return ok_status();
                            },
                            [self] { self->install_close_handler(); },
                        };
                        Status status = run_setup(*self, self->m_state, hooks);
                        if (status) serve_ptt_commands(*self, self->m_state);
                        if (!status) {
                            std::fprintf(stderr, "error while running Sorvel setup: %s\n", status.error().c_str());
                            self->exit(1);
                        }
                        return G_SOURCE_REMOVE;
                    },
                    this, nullptr);
    gtk_main();
    return m_exit_status;
}

void GtkShell::emit(const std::string& event, const nlohmann::ordered_json& payload) {
    {
        // No page listens: nothing to build, and the main loop is not woken.
        std::lock_guard<std::mutex> lock(m_listened_mutex);
        if (!m_listened_any.count(event)) return;
    }
    std::string script = "window.__SORVEL_DISPATCH__&&window.__SORVEL_DISPATCH__(" +
                         nlohmann::json(event).dump() + "," +
                         payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
    // Every page gets the event, except that a page with no listener for it
    // is not woken for nothing.
    run_on_main([this, event, script = std::move(script)] {
        for (auto& [label, view] : m_views)
            if (view.listened.count(event))
                webkit_web_view_evaluate_javascript(view.web, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr);
    });
}

void GtkShell::run_on_main(std::function<void()> task) {
    auto* boxed = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool GtkShell::window_show(const std::string& label) {
    View* v = find(label);
    if (!v) return false;
    gtk_widget_show(v->window);
    return true;
}

bool GtkShell::window_hide(const std::string& label) {
    View* v = find(label);
    if (!v) return false;
    gtk_widget_hide(v->window);
    return true;
}

bool GtkShell::window_minimize(const std::string& label) {
    View* v = find(label);
    if (!v) return false;
    gtk_window_iconify(GTK_WINDOW(v->window));
    return true;
}

bool GtkShell::window_unminimize(const std::string& label) {
    View* v = find(label);
    if (!v) return false;
    gtk_window_deiconify(GTK_WINDOW(v->window));
    return true;
}

bool GtkShell::window_focus(const std::string& label) {
    View* v = find(label);
    if (!v) return false;
    GdkWindow* gdk = gtk_widget_get_window(v->window);
    guint32 time = gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(v->window), time);
    gtk_widget_grab_focus(GTK_WIDGET(v->web));
    return true;
}

bool GtkShell::window_present(const std::string& label) {
    View* v = find(label);
    if (!v || !gtk_widget_get_visible(v->window)) return false;
    GdkWindow* gdk = gtk_widget_get_window(v->window);
    guint32 time = gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(v->window), time);
    return true;
}

bool GtkShell::window_is_visible(const std::string& label) {
    View* v = find(label);
    return v && gtk_widget_get_visible(v->window);
}

std::optional<Rect> GtkShell::window_frame(const std::string& label) {
    View* v = find(label);
    if (!v) return std::nullopt;
    int scale = gtk_widget_get_scale_factor(v->window);
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(v->window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(v->window), &w, &h);
    return Rect{x * scale, y * scale, w * scale, h * scale};
}

bool GtkShell::window_set_position(const std::string& label, int x, int y) {
    View* v = find(label);
    if (!v) return false;
    int scale = gtk_widget_get_scale_factor(v->window);
    gtk_window_move(GTK_WINDOW(v->window), x / scale, y / scale);
    return true;
}

bool GtkShell::window_set_size(const std::string& label, double width, double height) {
    View* v = find(label);
    if (!v) return false;
    GdkGeometry limits{};
    limits.min_width = limits.max_width = static_cast<int>(width);
    limits.min_height = limits.max_height = static_cast<int>(height);
    gtk_window_set_geometry_hints(GTK_WINDOW(v->window), nullptr, &limits,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    // A window that the user may not resize keeps its default size through
    // gtk_window_resize: the default size is what moves it.
    gtk_window_set_default_size(GTK_WINDOW(v->window), static_cast<int>(width), static_cast<int>(height));
    gtk_window_resize(GTK_WINDOW(v->window), static_cast<int>(width), static_cast<int>(height));
    return true;
}

std::optional<MonitorInfo> GtkShell::window_monitor(const std::string& label) {
    View* v = find(label);
    if (!v) return std::nullopt;
    GdkDisplay* display = gtk_widget_get_display(v->window);
    GdkWindow* gdk = gtk_widget_get_window(v->window);
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    return MonitorInfo{{area.x * scale, area.y * scale, area.width * scale, area.height * scale},
                       static_cast<double>(scale)};
}

bool GtkShell::window_apply_overlay(const std::string& label) {
    View* v = find(label);
    if (!v) return false;
    hud_overlay_apply(GTK_WINDOW(v->window));
    return true;
}

bool GtkShell::window_set_motion(const std::string& label, const ContentMotion& motion) {
    View* v = find(label);
    if (!v) return false;
    if (!v->motion) v->motion = std::make_unique<ContentMotionPlayer>(GTK_WIDGET(v->web));
    v->motion->play(motion);
    return true;
}

void GtkShell::exit(int status) {
    m_exit_status = status;
    gtk_main_quit();
}

}  // namespace

int run(AppState& state, const Options& options) {
    // Other threads keep X connections of their own (keys, typing into X clients).
    XInitThreads();
    // Native Wayland where the compositor can host the HUD as an overlay
    // surface; X11 (XWayland on a Wayland desktop) everywhere else.
    const platform::DisplayBackend backend = platform::choose_display_backend();
    platform::set_display_backend(backend);
    gdk_set_allowed_backends(platform::backend_name(backend));
    log_event(std::string("display backend: ") + platform::backend_name(backend));
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "error while building Sorvel desktop app: cannot open the display\n");
        return 1;
    }
    // The installed theme icon (share/icons/hicolor/*/apps/sorvel.*) names every window.
    gtk_window_set_default_icon_name("sorvel");
    BuildContext context;
    if (!make_build_context(context)) return 101;
    static GtkShell* shell = new GtkShell(state, options);  // lives for the whole process
    if (!shell->build(std::move(context))) {
        std::fprintf(stderr, "error while building Sorvel desktop app\n");
        return 1;
    }
    return shell->run();
}

}  // namespace sorvel::shell
