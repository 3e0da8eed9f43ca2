// A page whose web process ended is loaded again.
#include "shell/gtk/shell_core.h"

#include <cstring>

#include "core/commands.h"
#include "core/log.h"

namespace sorvel::shell {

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
    auto* shell = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(web), "sorvel-shell"));
    view->listened.clear();
    shell->update_listened();
    // The HUD page conducts the dictation under way: without it the recording
    // would run on unseen. It is finished here as at a release, so the words
    // said so far are typed or kept in the history (a session that is not
    // open is skipped quietly).
    if (std::strcmp(view->config->label, "hud") == 0) {
        dispatch(shell->m_catalogue, shell->m_ctx, "finish_recording", nlohmann::json::object(),
                 [](Result<nlohmann::ordered_json> summary) {
                     if (!summary) {
                         log_event("finishing the dictation the HUD page left failed: " + summary.error());
                         return;
                     }
                     if (summary->value("duration_ms", 0) == 0) return;
                     log_event("the dictation under way when the HUD page's process ended was finished");
                 });
    }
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

}  // namespace sorvel::shell
