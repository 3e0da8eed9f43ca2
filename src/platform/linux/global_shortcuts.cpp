// The GlobalShortcuts portal: one session for the life of the process, on a
// thread whose own main context receives the Activated and Deactivated signals.
#include "platform/global_shortcuts.h"

#include <system_error>
#include <thread>

#include "platform/linux/portal.h"
#include "util/thread_name.h"

namespace sorvel {

namespace {

constexpr const char* interface_name = "org.freedesktop.portal.GlobalShortcuts";
/// The user may be shown a dialog to confirm the keys.
constexpr std::chrono::seconds answer_wait{300};
/// The session's handle token, the same at every start (see the header).
constexpr const char* session_token = "sorvel_push_to_talk";

// Passed by address as the signal callback's user data, so it must stay in place until its
// subscriptions are removed.
struct Listener {
    std::string session;
    GlobalShortcutHandler handler;
    std::vector<guint> subscriptions;
};

// Runs on the thread that made the subscriptions, and so does the handler it calls.
void on_shortcut_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* parameters, gpointer data) {
    // The type check comes first because g_variant_get requires a format that matches the value.
    auto* listener = static_cast<Listener*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    // The & formats borrow from parameters, so both strings last only as long as this call; the
    // timestamp and options are skipped.
    g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
    if (listener->session != session) return;  // another session of this process
    // Just two signals are subscribed to, so whatever is not Activated is a release.
    listener->handler(id, g_strcmp0(signal, "Activated") == 0 ? KeyEdge::Pressed : KeyEdge::Released);
}

// A request can fail in two ways: no answer came at all, or one came with a nonzero code. Only
// code 0 passes.
Status refused_or_failed(const Result<platform::portal::Response>& answer) {
    if (!answer) return err("the global shortcuts portal failed: " + answer.error());
    if (answer->code != 0) return err("the global shortcuts were refused");
    return ok_status();
}

/// The shortcuts a BindShortcuts answer names as bound (a(sa{sv}) under "shortcuts").
std::vector<BoundShortcut> bound_in(const platform::portal::Response& answer) {
    std::vector<BoundShortcut> out;
    if (!answer.results) return out;
    // The lookup gives null both for a missing key and for a value of another type; either way the
    // list comes back empty.
    platform::portal::VariantPtr list(
        g_variant_lookup_value(answer.results.get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
    if (!list) return out;
    GVariantIter iter;
    g_variant_iter_init(&iter, list.get());
    const gchar* id = nullptr;
    GVariant* details = nullptr;
    // The @ format hands over a new reference to details each round, which the loop must release
    // itself.
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &details)) {
        const gchar* trigger = nullptr;
        if (!g_variant_lookup(details, "trigger_description", "&s", &trigger)) trigger = "";
        // trigger points into details, so this has to come before the unref.
        out.push_back({id, trigger});
        g_variant_unref(details);
    }
    return out;
}

/// CreateSession, then BindShortcuts; the listener hears the session's
/// signals from before the binding on. Answers what the desktop bound.
Result<std::vector<BoundShortcut>> bind_shortcuts(GDBusConnection* bus, const std::vector<GlobalShortcut>& shortcuts,
                                                  Listener& listener) {
    namespace portal = platform::portal;
    if (!portal::interface_version(bus, interface_name)) return err("the desktop has no global shortcuts portal");

    auto created = portal::create_session(bus, interface_name, answer_wait, session_token);
    if (auto status = refused_or_failed(created); !status) return Error{status.error()};
    std::optional<std::string> session = created->text("session_handle");
    if (!session) return err("the global shortcuts portal failed: it named no session");
    // Set before subscribing, because the callback drops signals whose session differs from this
    // one.
    listener.session = *session;
    // GDBus delivers to the main context that is the thread's default at subscription, so this
    // must run on the thread that later runs the loop. The ids are kept so that run() can
    // unsubscribe if binding fails.
    for (const char* signal : {"Activated", "Deactivated"})
        listener.subscriptions.push_back(g_dbus_connection_signal_subscribe(
            bus, portal::bus_name, interface_name, signal, portal::object_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            on_shortcut_signal, &listener, nullptr));

    auto bound = portal::request(
        bus, interface_name, "BindShortcuts",
        [&](const std::string& token) {
            GVariantBuilder list;
            g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
            for (const GlobalShortcut& s : shortcuts) {
                GVariantBuilder details;
                g_variant_builder_init(&details, G_VARIANT_TYPE_VARDICT);
                g_variant_builder_add(&details, "{sv}", "description", g_variant_new_string(s.description.c_str()));
                g_variant_builder_add(&details, "{sv}", "preferred_trigger",
                                      g_variant_new_string(s.preferred_trigger.c_str()));
                // Adding &details also ends that builder, which is why each shortcut starts a
                // fresh one; the same happens to list below.
                g_variant_builder_add(&list, "(sa{sv})", s.id.c_str(), &details);
            }
            return g_variant_new("(oa(sa{sv})s@a{sv})", session->c_str(), &list, "", portal::options(token));
        },
        answer_wait);
    if (auto status = refused_or_failed(bound); !status) return Error{status.error()};
    std::vector<BoundShortcut> result = bound_in(*bound);
    // An accepted request may still bind nothing, so success means at least one shortcut. If two
    // were asked for and one was bound, the result holds just that one.
    if (result.empty()) return err("the desktop bound none of the shortcuts");
    return result;
}

using BoundHandler = std::function<void(Result<std::vector<BoundShortcut>>)>;

// Calls bound exactly once, whether the bus, the binding or neither fails. It does so before
// entering the loop, so a slow callback holds up the signals.
void run(std::vector<GlobalShortcut> shortcuts, GlobalShortcutHandler handler, BoundHandler bound) {
    name_this_thread("sorvel-shortcuts");
    // Has to exist before the subscriptions are made, since they attach to the current default
    // context.
    platform::portal::ThreadContext context;
    auto bus = platform::portal::session_bus();
    if (!bus) {
        bound(err("the desktop has no global shortcuts portal (" + bus.error() + ")"));
        return;
    }
    // Lives with the thread, which lives for the process: the signals that
    // reach it come until the end.
    auto* listener = new Listener{{}, std::move(handler), {}};
    auto result = bind_shortcuts(bus->get(), shortcuts, *listener);
    if (!result) {
        // Unsubscribing precedes the delete because the subscriptions hold the listener's raw
        // address.
        for (guint id : listener->subscriptions) g_dbus_connection_signal_unsubscribe(bus->get(), id);
        delete listener;
        bound(std::move(result));
        return;
    }
    bound(std::move(result));
    GMainLoop* loop = g_main_loop_new(context.get(), FALSE);
    // Nothing here quits the loop, so the bus, context and listener stay alive with it.
    g_main_loop_run(loop);
}

}  // namespace

// Returns without waiting for the desktop's answer. bound is normally called on the new thread,
// but on the caller's own thread when that thread cannot be started.
void bind_global_shortcuts(std::vector<GlobalShortcut> shortcuts, GlobalShortcutHandler handler,
                           BoundHandler bound) {
    try {
        // bound is copied while the others are moved, because the catch block still needs it.
        std::thread(run, std::move(shortcuts), std::move(handler), bound).detach();
    } catch (const std::system_error&) {
        bound(err("failed to spawn thread"));
    }
}

}  // namespace sorvel
