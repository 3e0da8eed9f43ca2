// The desktop shell's start and its window operations: the GTK main loop,
// the program's start-up once it runs, and AppHandle's window calls.
#include "shell/gtk/gtk_shell.h"

#include "platform/notify.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include "shell/gtk/shell_core.h"  // after Xlib: it undefines Xlib's Status

#include <cstdio>
#include <string>

#include "core/log.h"
#include "core/main_window.h"
#include "core/settings.h"
#include "hud/hud_window.h"
#include "platform/display_backend.h"
#include "shell/gtk/hud_overlay.h"
#include "shell/gtk/ptt_bus.h"

namespace sorvel::shell {

// The language is stored even when there is no tray yet; the tray hook in run() applies the stored
// value once it has built one.
void GtkShell::set_language(const std::string& lang) {
    m_language = lang;
    if (m_tray) m_tray->set_language(lang);
}

// Queues the start-up as an idle callback and then blocks in the GTK main loop, so setup runs with
// the loop already going and may end it through exit(). Returns the status that exit() stored.
int GtkShell::run() {
    struct Start {
        GtkShell* self;
    };
    g_idle_add_full(G_PRIORITY_DEFAULT,
                    +[](gpointer data) -> gboolean {
                        auto* self = static_cast<GtkShell*>(data);
                        SetupHooks hooks{
                            [self]() -> Status {
                                auto tray = Tray::build(*self, [self] {
                                    // The tray's action types the newest dictation again (n = 1).
                                    // The outcome arrives in the callback, which logs a failure
                                    // and also emits it as "insert-blocked".
                                    dispatch(self->m_catalogue, self->m_ctx, "history_retype", {{"n", 1}},
                                             [self](Result<nlohmann::ordered_json> done) {
                                                 if (done) return;
                                                 log_event("the last dictation was not typed again: " + done.error());
                                                 self->emit("insert-blocked", done.error());
                                             });
                                });
                                if (!tray) return Error{tray.error()};
                                self->m_tray = std::move(tray).value();
                                // Calls to set_language made before this point found no tray, so
                                // the stored language is applied now.
                                self->m_tray->set_language(self->m_language);
                                return ok_status();
                            },
                            [self] { self->install_close_handler(); },
                        };
                        // A notification's button runs its command, on the newest dictation
                        // for those about the history.
                        platform::on_notification_action([self](const std::string& command) {
                            nlohmann::json args = nlohmann::json::object();
                            // rfind limited to position 0 is a prefix test: "history_retype" is
                            // sent with {"n": 1}, a command without the prefix with an empty
                            // object.
                            if (command.rfind("history_", 0) == 0) args["n"] = 1;
                            log_event("notification action: " + command);
                            dispatch(self->m_catalogue, self->m_ctx, command, args,
                                     [command](Result<nlohmann::ordered_json> done) {
                                         if (!done) log_event(command + " from a notification failed: " +
                                                              done.error());
                                     });
                        });
                        // The notification handler above is registered first, so it is already in
                        // place while setup runs.
                        Status status = self->m_wiring.setup(*self, hooks);
                        // The program bus is served only after a successful setup, so its commands
                        // and push-to-talk samples do not reach a half-started program.
                        if (status)
                            serve_program_bus(*self, self->m_wiring.ptt_sample, show_main_window,
                                              [self](const std::string& name, const nlohmann::json& args,
                                                     std::function<void(Result<nlohmann::ordered_json>)> done) {
                                                  dispatch(self->m_catalogue, self->m_ctx, name, args, std::move(done));
                                              });
                        if (!status) {
                            std::fprintf(stderr, "error while running Sorvel setup: %s\n", status.error().c_str());
                            // Ends the loop this callback is running in; gtk_main then returns and
                            // run() answers 1.
                            self->exit(1);
                        }
                        // Removes the idle source after its first call; keeping it would run the
                        // whole setup again.
                        return G_SOURCE_REMOVE;
                    },
                    this, nullptr);
    gtk_main();
    return m_exit_status;
}

// Like the window calls that follow, this looks the view up by its label and answers false for an
// unknown one. True means the request was handed to GTK, not that the window manager has carried
// it out.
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

// Raises the window and also moves keyboard focus to the web view, so that typing goes to the
// page.
bool GtkShell::window_focus(const std::string& label) {
    View* v = find(label);
    if (!v) return false;
    GdkWindow* gdk = gtk_widget_get_window(v->window);
    // Window managers compare this time with the user's last activity and may refuse to raise a
    // window with an old or missing one, so X11 windows ask the server for its current time. A
    // window not yet realized has no GdkWindow and falls back to GDK_CURRENT_TIME.
    guint32 time = gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(v->window), time);
    gtk_widget_grab_focus(GTK_WIDGET(v->web));
    return true;
}

bool GtkShell::window_present(const std::string& label) {
    View* v = find(label);
    // A hidden window is refused because presenting it would also show it. Unlike window_focus,
    // this leaves the focus widget inside the window alone.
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

// Answers device pixels, while GTK reports logical ones: at scale 2, a 400x300 window at (100, 50)
// gives {200, 100, 800, 600}.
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
    // Takes device pixels, the inverse of window_frame. The integer division drops the remainder:
    // at scale 2, x = 101 moves the window to logical 50, which reads back as 100.
    gtk_window_move(GTK_WINDOW(v->window), x / scale, y / scale);
    return true;
}

// Width and height are logical pixels, not the device pixels of window_frame and
// window_set_position. Fractions are cut off, so 380.6 becomes 380.
bool GtkShell::window_set_size(const std::string& label, double width, double height) {
    View* v = find(label);
    if (!v) return false;
    GdkGeometry limits{};
    // Equal minimum and maximum pin the window to this size. The hints are replaced before the
    // resize because the limits of an earlier call would otherwise hold the window at its old
    // size.
    limits.min_width = limits.max_width = static_cast<int>(width);
    limits.min_height = limits.max_height = static_cast<int>(height);
    gtk_window_set_geometry_hints(GTK_WINDOW(v->window), nullptr, &limits,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    // A window that the user may not resize keeps its default size through
    // gtk_window_resize: the default size is what moves it.
    gtk_window_set_default_size(GTK_WINDOW(v->window), static_cast<int>(width), static_cast<int>(height));
    // Covers a resizable window that is already on screen, where a new default size has no effect.
    gtk_window_resize(GTK_WINDOW(v->window), static_cast<int>(width), static_cast<int>(height));
    return true;
}

// Picks the monitor under the window, then the primary one, then the first. The fallbacks matter
// for a window that is not realized yet and for displays that name no primary monitor; with no
// monitor at all the answer is empty.
std::optional<MonitorInfo> GtkShell::window_monitor(const std::string& label) {
    View* v = find(label);
    if (!v) return std::nullopt;
    GdkDisplay* display = gtk_widget_get_display(v->window);
    GdkWindow* gdk = gtk_widget_get_window(v->window);
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle area, work;
    gdk_monitor_get_geometry(monitor, &area);
    gdk_monitor_get_workarea(monitor, &work);
    int scale = gdk_monitor_get_scale_factor(monitor);
    // Both rectangles are converted to device pixels: a 1920x1080 logical area at scale 2 becomes
    // 3840x2160. The second rectangle is the work area, which leaves out panels and docks.
    return MonitorInfo{{area.x * scale, area.y * scale, area.width * scale, area.height * scale},
                       static_cast<double>(scale),
                       {work.x * scale, work.y * scale, work.width * scale, work.height * scale}};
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
    // The player is created on first use and then kept, so a later motion replaces the running one
    // instead of adding a second draw handler to the web view.
    if (!v->motion) v->motion = std::make_unique<ContentMotionPlayer>(GTK_WIDGET(v->web));
    v->motion->play(motion);
    return true;
}

bool GtkShell::window_set_shape(const std::string& label, const std::vector<ShapePart>& parts) {
    View* v = find(label);
    if (!v) return false;
    // Stored before it is applied, because on_composited_changed applies the same parts again when
    // compositing starts or stops. A false answer can therefore also mean that the shape is
    // remembered but no cut is needed now.
    v->shape = parts;
    return apply_shape(*v);
}

// Brings the window's X shape in line with the stored parts and the current compositing state. It
// can be called repeatedly; `cut` records whether a region is set on the window at the moment.
bool GtkShell::apply_shape(View& view) {
    GtkWidget* window = view.window;
    // A compositing manager blends the transparent window with what lies
    // below; without one (and X has no other way) the transparent rows show
    // black. Wayland compositors always blend.
    const bool wanted = view.shape && GDK_IS_X11_DISPLAY(gtk_widget_get_display(window)) &&
                        !gdk_screen_is_composited(gtk_widget_get_screen(window));
    if (!wanted) {
        // Only a region set earlier has to be removed, for instance when a compositing manager
        // starts while the window is cut.
        if (view.cut) gtk_widget_shape_combine_region(window, nullptr);
        view.cut = false;
        return false;
    }
    const Rect bounds{0, 0, gtk_widget_get_allocated_width(window), gtk_widget_get_allocated_height(window)};
    cairo_region_t* region = cairo_region_create();
    // The bounds come from the current allocation in logical pixels, so a region computed for one
    // window size does not follow a later resize by itself.
    for (const Rect& row : shape_rows(*view.shape, bounds)) {
        cairo_rectangle_int_t r{row.x, row.y, row.width, row.height};
        cairo_region_union_rectangle(region, &r);
    }
    // Parts that cover the whole window leave it unshaped.
    const cairo_rectangle_int_t whole{bounds.x, bounds.y, bounds.width, bounds.height};
    // OVERLAP_IN means the whole rectangle lies inside the region: for a 200x40 window, rows that
    // together fill all 40 lines at full width. A null region then removes any earlier shape.
    const bool all = cairo_region_contains_rectangle(region, &whole) == CAIRO_REGION_OVERLAP_IN;
    gtk_widget_shape_combine_region(window, all ? nullptr : region);
    cairo_region_destroy(region);
    view.cut = !all;
    // True says that the parts were handled by shaping, even when they cover the window and no cut
    // remains.
    return true;
}

// Forces a full repaint of a transparent view by changing its size briefly. False means nothing
// was done: an unknown label, an opaque or unrealized view, hardware acceleration not switched
// off, or a view too low to shrink.
bool GtkShell::window_repaint_whole(const std::string& label) {
    View* v = find(label);
    if (!v || !v->config->transparent || !gtk_widget_get_realized(GTK_WIDGET(v->web))) return false;
    // With GPU compositing the layers are redrawn whole; without it the view keeps one store
    // for the page, which a new size replaces. A pixel less for one layout, then the full size.
    if (webkit_settings_get_hardware_acceleration_policy(m_web_settings) != WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER)
        return false;
    GtkWidget* web = GTK_WIDGET(v->web);
    GtkAllocation whole;
    gtk_widget_get_allocation(web, &whole);
    // A height of 1 would shrink to 0, so at least 2 is required.
    if (whole.height < 2) return false;
    GtkAllocation smaller = whole;
    smaller.height -= 1;
    // The smaller size is allocated at once, while queue_resize only asks for a later layout. A
    // view 600 high is thus laid out at 599 first and gets its 600 back from its parent in the
    // next pass.
    gtk_widget_size_allocate(web, &smaller);
    gtk_widget_queue_resize(web);
    return true;
}

// The signal's data pointer must be a View that lives as long as the connection.
void GtkShell::on_composited_changed(GdkScreen*, gpointer view) { apply_shape(*static_cast<View*>(view)); }

std::string GtkShell::decoration_layout() {
    gchar* layout = nullptr;
    // g_object_get hands over a newly allocated string, which is why it is freed below. Without
    // default settings or a value, the layout stays null, g_free accepts that, and the result is
    // empty.
    if (GtkSettings* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-decoration-layout", &layout, nullptr);
    std::string out = layout ? layout : "";
    g_free(layout);
    return out;
}

// The status is stored before quitting because run() reads it once gtk_main has returned. It needs
// a running main loop, and when it is called more than once before that, the last status wins.
void GtkShell::exit(int status) {
    m_exit_status = status;
    gtk_main_quit();
}

// The order of the first steps matters: XInitThreads has to come before other Xlib calls, and
// GDK's backend must be chosen before GTK opens the display. The result is 1 when the display or
// the application cannot be set up, 101 when the build context fails, and otherwise the status of
// the main loop.
int run(const Options& options, Wiring wiring) {
    // Other threads keep X connections of their own (keys, typing into X clients).
    XInitThreads();
    // Native Wayland where the compositor can host the HUD as an overlay
    // surface; X11 (XWayland on a Wayland desktop) everywhere else.
    const platform::DisplayBackend backend = platform::choose_display_backend();
    platform::set_display_backend(backend);
    gdk_set_allowed_backends(platform::backend_name(backend));
    log_event(std::string("display backend: ") + platform::backend_name(backend));
    // The checking variant returns false when no display opens, where gtk_init would end the
    // process itself, so the message and exit status stay under this function's control.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "error while building Sorvel desktop app: cannot open the display\n");
        return 1;
    }
    // The installed theme icon (share/icons/hicolor/*/apps/sorvel.*) names every window.
    gtk_window_set_default_icon_name("sorvel");
    BuildContext context;
    if (!make_build_context(context)) return 101;
    // The callbacks registered in GtkShell::run() capture this pointer without owning it, so they
    // depend on the shell not being deleted.
    static GtkShell* shell = new GtkShell(options, std::move(wiring));  // lives for the whole process
    if (!shell->build(std::move(context))) {
        std::fprintf(stderr, "error while building Sorvel desktop app\n");
        return 1;
    }
    return shell->run();
}

}  // namespace sorvel::shell
