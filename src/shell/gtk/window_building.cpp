// The windows of the window table, each with its web view, and the
// automation session's hooks.
#include "shell/gtk/shell_core.h"

#include <cstring>

#include "core/log.h"
#include "platform/gpu.h"
#include "shell/gtk/hud_overlay.h"

namespace sorvel::shell {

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
    // process holds both small pages instead of one process each. A related
    // view takes its context and its automation mode from the first one,
    // which alone is given them.
    auto* web = m_first_web
                    ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", m_first_web,
                                                   "user-content-manager", ucm, "settings", m_web_settings, nullptr))
                    : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context,
                                                   "user-content-manager", ucm, "settings", m_web_settings,
                                                   "is-controlled-by-automation", m_options.automation ? TRUE : FALSE,
                                                   nullptr));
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
        if (std::strcmp(config.label, "hud") == 0) {
            hud_overlay_prepare(GTK_WINDOW(window));
            // A compositing manager that starts or ends changes whether the
            // HUD must be cut to its visible parts.
            g_signal_connect(gtk_widget_get_screen(window), "composited-changed", G_CALLBACK(on_composited_changed),
                             &view);
        }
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

}  // namespace sorvel::shell
