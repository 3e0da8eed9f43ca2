/*
 * Puts an indicator with a small menu on the desktop and turns its clicks into calls on the
 * application. Building runs in a fixed order: the icon goes to disk, the indicator is created and
 * pointed at it, the menu is filled and attached, and the indicator is made active last. The click
 * handlers hold raw pointers to the application and to the private state, so both must outlive the
 * menu. A later language change relabels the same items through pointers kept in that state.
 */
#include "shell/gtk/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/main_window.h"
#include "build_config.h"
#include "core/app_handle.h"

namespace sorvel::shell {

namespace {
constexpr const char* icon_resource = "/app/sorvel/ui/tray-icon.png";
constexpr const char* icon_name = "sorvel-tray";

// The indicator host loads icons by name from a folder, so the embedded PNG
// is written to the user's runtime (or cache) folder first. Answers the
// folder, or nothing when the PNG cannot be decoded or written.
std::optional<std::filesystem::path> export_icon() {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_resource(icon_resource, &error);
    if (!pixbuf) {
        g_clear_error(&error);
        return std::nullopt;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset and an empty variable are treated alike. With XDG_RUNTIME_DIR=/run/user/1000 the
    // file becomes /run/user/1000/sorvel/sorvel-tray.png.
    std::filesystem::path dir = runtime && *runtime ? std::filesystem::path(runtime) / "sorvel"
                                                    : std::filesystem::path(g_get_user_cache_dir()) / "sorvel";
    std::error_code ec;
    // The error code overload does not throw for a file system error. The code is not read,
    // because a folder that could not be made shows up as a failed save below.
    std::filesystem::create_directories(dir, ec);
    std::string file = (dir / (std::string(icon_name) + ".png")).string();
    // The last nullptr ends the variable list of PNG options and must stay.
    bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_clear_error(&error);
    // Released before the result is tested, so both outcomes free the image.
    g_object_unref(pixbuf);
    if (!saved) return std::nullopt;
    return dir;
}
}  // namespace

// The item pointers are borrowed: the menu owns its items, and they are kept here only for
// relabelling. `app` belongs to the caller.
struct Tray::Impl {
    AppHandle* app = nullptr;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    GtkWidget* open = nullptr;
    GtkWidget* retype = nullptr;
    GtkWidget* quit = nullptr;
    std::function<void()> retype_last;
};

Result<std::unique_ptr<Tray>> Tray::build(AppHandle& app, std::function<void()> retype_last) {
    // The constructor is private, which rules out std::make_unique here.
    std::unique_ptr<Tray> tray(new Tray());
    // Stored in the tray at once, so that an early return below frees it through the destructor.
    // The initialisers follow the field order of Impl.
    tray->m_impl = new Impl{&app, nullptr, nullptr, nullptr, nullptr, nullptr, std::move(retype_last)};
    Impl* impl = tray->m_impl;

    auto icon_dir = export_icon();
    impl->indicator = app_indicator_new(build::bundle_id, icon_dir ? icon_name : "",
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!impl->indicator) return err("failed to create the tray icon");
    if (icon_dir) {
        // The host looks the icon up by its name without ".png", so this folder and icon_name must
        // match what export_icon() wrote.
        app_indicator_set_icon_theme_path(impl->indicator, icon_dir->c_str());
        app_indicator_set_icon_full(impl->indicator, icon_name, "Sorvel");
    } else {
        // No usable icon: the window icon when there is one, else a text title.
        const char* fallback = gtk_window_get_default_icon_name();
        if (fallback && *fallback) app_indicator_set_icon_full(impl->indicator, fallback, "Sorvel");
        else app_indicator_set_label(impl->indicator, "Sorvel", "Sorvel");
    }
    app_indicator_set_title(impl->indicator, "Sorvel");  // the tooltip where the host shows one

    impl->menu = gtk_menu_new();
    GtkWidget* open = gtk_menu_item_new_with_label("Open Sorvel");
    gtk_widget_set_name(open, "open");
    GtkWidget* quit = gtk_menu_item_new_with_label("Quit Sorvel");
    gtk_widget_set_name(quit, "quit");
    GtkWidget* retype = gtk_menu_item_new_with_label("Type last dictation again");
    gtk_widget_set_name(retype, "retype");
    impl->open = open;
    impl->retype = retype;
    impl->quit = quit;
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), retype);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), quit);
    g_signal_connect(open, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer a) {
                         show_main_window(*static_cast<AppHandle*>(a));
                     }),
                     &app);
    // The keyboard focus goes back to the window the user works in once the
    // menu has closed: the text is typed a moment later.
    g_signal_connect(retype, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer i) {
                         // G_SOURCE_REMOVE makes the timer fire once, 400 ms after the click. Each
                         // click queues its own timer.
                         g_timeout_add(
                             400, +[](gpointer impl) -> gboolean {
                                 static_cast<Impl*>(impl)->retype_last();
                                 return G_SOURCE_REMOVE;
                             },
                             i);
                     }),
                     impl);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer a) {
                         static_cast<AppHandle*>(a)->exit(0);
                     }),
                     &app);
    // Menu items start hidden; this shows them all, the separator included.
    gtk_widget_show_all(impl->menu);
    app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
    // Hosts that report a primary activation send it as the secondary target.
    app_indicator_set_secondary_activate_target(impl->indicator, open);
    // A new indicator is passive, which hosts do not show, so this comes once icon and menu are in
    // place.
    app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

// Only the exact string "ru" selects Russian; "ru_RU", "RU" or an unknown code gives English.
void Tray::set_language(const std::string& lang) {
    const bool ru = lang == "ru";
    gtk_menu_item_set_label(GTK_MENU_ITEM(m_impl->open), ru ? "Открыть Sorvel" : "Open Sorvel");
    gtk_menu_item_set_label(GTK_MENU_ITEM(m_impl->retype),
                            ru ? "Напечатать последнюю диктовку ещё раз" : "Type last dictation again");
    gtk_menu_item_set_label(GTK_MENU_ITEM(m_impl->quit), ru ? "Выйти из Sorvel" : "Quit Sorvel");
}

Tray::~Tray() {
    if (!m_impl) return;
    // Null when building stopped because the indicator could not be created.
    if (m_impl->indicator) g_object_unref(m_impl->indicator);
    delete m_impl;
}

}  // namespace sorvel::shell
