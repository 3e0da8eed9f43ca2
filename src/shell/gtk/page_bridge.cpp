// The bridge between the pages and the program: command calls answered
// through the catalogue, the events each page listens to, and window drags.
#include "shell/gtk/shell_core.h"

#include <cstring>
#include <string>

#include "util/json_text.h"

namespace sorvel::shell {

namespace {

/// The longest command call that is read: far above the longest text a page
/// hands over (insert_text's 100,000 characters, the dictionary), far below
/// what would hold the main thread for a noticeable time while it is parsed.
constexpr std::size_t max_call_bytes = std::size_t{4} << 20;
/// The longest listener change that is read (an event name and a flag).
constexpr std::size_t max_listen_bytes = 4096;

}  // namespace

// The signal's user data carries the View, so the shell is found through the data stored on its
// web view. Returning TRUE tells WebKit that the reply is taken care of here, even when the answer
// comes later.
gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                              gpointer view_ptr) {
    auto* view = static_cast<View*>(view_ptr);
    auto* self = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(view->web), "sorvel-shell"));
    self->on_page_call(*view, message, reply);
    return TRUE;
}

// Checks the call step by step, cheapest test first, then hands it to the catalogue. Each path out
// either calls `answer` once or moves it into dispatch.
void GtkShell::on_page_call(View& view, JSCValue* message, WebKitScriptMessageReply* reply) {
    JSCContext* js = jsc_value_get_context(message);
    // The command may answer after this handler has returned, so the lambda holds its own
    // references to the context and the reply. It gives both back at its end and must therefore
    // run exactly once: a second run would release them twice, and none would leak them and leave
    // the page waiting.
    auto answer = [js = JSC_CONTEXT(g_object_ref(js)), reply = webkit_script_message_reply_ref(reply)](
                      Result<nlohmann::ordered_json> result) {
        nlohmann::ordered_json out = result.ok() ? nlohmann::ordered_json{{"ok", true}, {"value", *result}}
                                                 : nlohmann::ordered_json{{"ok", false}, {"error", result.error()}};
        // Bytes that are not valid UTF-8 are replaced; the default handler would throw here
        // instead of answering.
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
    // Counts UTF-8 bytes, not characters: a call of exactly 4,194,304 bytes is still read, one
    // byte more is refused before any parsing.
    const std::size_t size = std::strlen(text);
    if (size > max_call_bytes) {
        g_free(text);
        answer(err("command call too large: " + std::to_string(size) + " bytes (at most " +
                   std::to_string(max_call_bytes) + ")"));
        return;
    }
    auto parsed = parse_json(text);
    g_free(text);
    // A failed parse becomes JSON null, which is no object, so the check below refuses both cases
    // with the same error.
    nlohmann::json call = parsed ? std::move(parsed).value() : nlohmann::json();
    if (!call.is_object() || !call.contains("command") || !call["command"].is_string()) {
        answer(err("malformed command call"));
        return;
    }
    nlohmann::json args = call.contains("args") ? call["args"] : nlohmann::json::object();
    dispatch(m_catalogue, m_ctx, call["command"].get<std::string>(), args, std::move(answer));
}

// Takes a JSON text such as {"event":"x","on":true}. A view's events are a set: turning one on
// twice stores it once, and a single "on":false removes it.
gboolean GtkShell::on_listen_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                     gpointer view_ptr) {
    auto* view = static_cast<View*>(view_ptr);
    if (is_own_page(webkit_web_view_get_uri(view->web)) && jsc_value_is_string(message)) {
        char* text = jsc_value_to_string(message);
        // Starts as an error, so a text over the limit skips the parser and ends as null like one
        // that does not parse.
        Result<nlohmann::json> parsed = err("too long");
        if (std::strlen(text) <= max_listen_bytes) parsed = parse_json(text);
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
    // Ignored messages get the same null reply, so the page's call is settled but does not tell
    // whether the change was taken.
    JSCValue* done = jsc_value_new_null(jsc_value_get_context(message));
    webkit_script_message_reply_return_value(reply, done);
    g_object_unref(done);
    return TRUE;
}

// The union is rebuilt from all views, because an event one page drops may still be listened to by
// another. The views' own sets are read without the lock; it guards only the union that other
// threads read.
void GtkShell::update_listened() {
    std::set<std::string> all;
    for (const auto& [label, view] : m_views) all.insert(view.listened.begin(), view.listened.end());
    std::lock_guard<std::mutex> lock(m_listened_mutex);
    m_listened_any = std::move(all);
}

void GtkShell::emit(const std::string& event, const nlohmann::ordered_json& payload) {
    {
        // No page listens: nothing to build, and the main loop is not woken.
        std::lock_guard<std::mutex> lock(m_listened_mutex);
        if (!m_listened_any.count(event)) return;
    }
    // The && makes the script do nothing in a document that has not defined the dispatcher.
    // Dumping the name as JSON quotes and escapes it: event x with payload {"n":1} ends in
    // ("x",{"n":1}).
    std::string script = "window.__SORVEL_DISPATCH__&&window.__SORVEL_DISPATCH__(" +
                         nlohmann::json(event).dump() + "," +
                         payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
    // Every page gets the event, except that a page with no listener for it
    // is not woken for nothing.
    run_on_main([this, event, script = std::move(script)] {
        // The views are checked again on the main thread, since a page may have loaded anew or
        // dropped its listener after the first check.
        for (auto& [label, view] : m_views)
            if (view.listened.count(event))
                webkit_web_view_evaluate_javascript(view.web, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr);
    });
}

// A caller that already owns the default main context runs the task at once, before this returns;
// from other threads it is queued. A caller must therefore hold no lock that the task takes, which
// is why emit closes its lock's scope first.
void GtkShell::run_on_main(std::function<void()> task) {
    // The C callback can only carry a pointer, so the task moves to the heap; the destroy function
    // passed last frees it once GLib is done with it.
    auto* boxed = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkShell::on_drag_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer view_ptr) {
    auto* view = static_cast<View*>(view_ptr);
    if (!is_own_page(webkit_web_view_get_uri(view->web))) return;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view->window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    // The message's content is not read: the drag starts from where the pointer is now, as if
    // button 1 had been pressed there.
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(view->window), 1, x, y, GDK_CURRENT_TIME);
}

}  // namespace sorvel::shell
