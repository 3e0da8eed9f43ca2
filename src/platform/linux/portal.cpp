/*
 * Calls the desktop portal over the session bus and turns its answers, which come as signals, into
 * blocking calls. request makes a token, works out from it the object path the Response will come
 * from, subscribes there and makes the call. It then runs the calling thread's GLib context until
 * on_response has stored an answer or a timer fires. create_session is such a request with a
 * session token among its options. Replies are kept in owning pointers, and failures are returned
 * as errors with GLib's text.
 */
#include "platform/linux/portal.h"

#include <unistd.h>

#include <atomic>

namespace sorvel::platform::portal {

namespace {

/// GLib's error as text, D-Bus's remote error name left out.
std::string error_text(GError* error) {
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    std::string text = error->message;
    // Frees the error, so a caller must not touch it afterwards.
    g_error_free(error);
    return text;
}

struct Awaited {
    std::optional<Response> response;
};

using SharedAwaited = std::shared_ptr<Awaited>;

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
    Awaited* awaited = static_cast<SharedAwaited*>(data)->get();
    // The first well-formed answer is kept. request may subscribe to two paths, and a later signal
    // must not replace a response that is already stored.
    if (awaited->response || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    Response response;
    GVariant* results = nullptr;
    // The "@" format hands out a new reference, which `results` takes over in the next line.
    g_variant_get(parameters, "(u@a{sv})", &response.code, &results);
    response.results.reset(results);
    awaited->response = std::move(response);
}

// Each subscription holds its own reference: a signal already queued when the
// wait ends may still be dispatched later on the same context.
guint subscribe_response(GDBusConnection* bus, const std::string& path, const SharedAwaited& awaited) {
    return g_dbus_connection_signal_subscribe(
        bus, bus_name, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_response, new SharedAwaited(awaited), +[](gpointer data) { delete static_cast<SharedAwaited*>(data); });
}

}  // namespace

Result<BusPtr> session_bus() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return err("no session bus: " + error_text(error));
    return BusPtr(bus);
}

Result<VariantPtr> call(GDBusConnection* bus, const char* interface, const char* method, GVariant* arguments) {
    GError* error = nullptr;
    // No reply type is demanded here, so callers check the type before they unpack; -1 means
    // GDBus's default timeout.
    GVariant* reply = g_dbus_connection_call_sync(bus, bus_name, object_path, interface, method, arguments, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) return err(error_text(error));
    return VariantPtr(reply);
}

Result<std::uint32_t> interface_version(GDBusConnection* bus, const char* interface) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, bus_name, object_path, "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) return err(error_text(error));
    VariantPtr held(reply);
    GVariant* value = nullptr;
    // "v" unpacks to a new reference to the inner value, hence its own owner besides the reply's.
    g_variant_get(reply, "(v)", &value);
    VariantPtr version(value);
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return err("the portal's version is not a number");
    return g_variant_get_uint32(value);
}

std::string new_token() {
    static std::atomic<unsigned> next{0};
    // Process id and counter keep tokens apart between processes and between calls: process 4711
    // gets sorvel_4711_1, then sorvel_4711_2.
    return "sorvel_" + std::to_string(getpid()) + "_" + std::to_string(++next);
}

// A unique name of ":1.42" becomes "1_42", so a request path ends in /request/1_42/sorvel_4711_1.
// It has to match the portal's own rule, or the early subscription in request would hear nothing.
std::string handle_path(GDBusConnection* bus, const char* kind, const std::string& token) {
    std::string sender = g_dbus_connection_get_unique_name(bus) ? g_dbus_connection_get_unique_name(bus) : "";
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.') c = '_';
    return std::string(object_path) + "/" + kind + "/" + sender + "/" + token;
}

std::optional<std::string> Response::text(const char* key) const {
    if (!results) return std::nullopt;
    // Looked up without a type because strings and object paths both count as text, and
    // g_variant_get_string reads either.
    VariantPtr value(g_variant_lookup_value(results.get(), key, nullptr));
    if (!value || !(g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
                    g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH)))
        return std::nullopt;
    return std::string(g_variant_get_string(value.get(), nullptr));
}

std::optional<std::uint32_t> Response::number(const char* key) const {
    if (!results) return std::nullopt;
    // A value of another type gives null here, the same as a missing key.
    VariantPtr value(g_variant_lookup_value(results.get(), key, G_VARIANT_TYPE_UINT32));
    if (!value) return std::nullopt;
    return g_variant_get_uint32(value.get());
}

// Returns a floating value, which the g_variant_new around it takes over. `more` adds its entries
// before the dictionary is closed.
GVariant* options(const std::string& token, const std::function<void(GVariantBuilder&)>& more) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    if (more) more(builder);
    return g_variant_builder_end(&builder);
}

Result<Response> request(GDBusConnection* bus, const char* interface, const char* method,
                         const std::function<GVariant*(const std::string& token)>& arguments,
                         std::chrono::seconds wait) {
    const std::string token = new_token();
    const std::string expected = handle_path(bus, "request", token);
    // The portal may answer before the call returns: the Response is
    // subscribed to first, on the path the portal will use.
    auto awaited = std::make_shared<Awaited>();
    guint subscriptions[2] = {subscribe_response(bus, expected, awaited), 0};
    // `arguments` has to pass the token on in its options, as `expected` was built from it.
    auto reply = call(bus, interface, method, arguments(token));
    if (reply) {
        const gchar* path = nullptr;
        if (g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(o)"))) g_variant_get(reply->get(), "(&o)", &path);
        // A portal older than the handle rule names its own path.
        if (path && expected != path) subscriptions[1] = subscribe_response(bus, path, awaited);
    }
    bool timed_out = false;
    if (reply) {
        // GLib delivers a subscription's signals on the context that was the thread's default when
        // it was made, so this context must run here for on_response to be called.
        GMainContext* context = g_main_context_ref_thread_default();
        // Also wakes the blocking iteration below, which could otherwise sleep on when no signal
        // comes.
        GSource* timer = g_timeout_source_new_seconds(static_cast<guint>(wait.count()));
        g_source_set_callback(
            timer, +[](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &timed_out, nullptr);
        g_source_attach(timer, context);
        while (!awaited->response && !timed_out) g_main_context_iteration(context, TRUE);
        // The timer holds the address of the local timed_out, so it must be gone before this
        // function returns, even when the answer came first.
        g_source_destroy(timer);
        g_source_unref(timer);
        g_main_context_unref(context);
    }
    // Comes before the error returns, so a failed call or a timeout drops its subscriptions too.
    for (guint id : subscriptions)
        if (id) g_dbus_connection_signal_unsubscribe(bus, id);
    if (!reply) return Error{reply.error()};
    if (!awaited->response) return err(std::string("the desktop did not answer ") + method + " in time");
    // Any well-formed Response counts as success here, whatever its code; the caller has to check
    // that.
    return std::move(*awaited->response);
}

Result<Response> create_session(GDBusConnection* bus, const char* interface, std::chrono::seconds wait,
                                const std::string& session_token) {
    return request(
        bus, interface, "CreateSession",
        [&](const std::string& token) {
            // Two tokens travel together: handle_token names this request, session_handle_token
            // the session it creates.
            return g_variant_new("(@a{sv})", options(token, [&](GVariantBuilder& b) {
                                     g_variant_builder_add(&b, "{sv}", "session_handle_token",
                                                           g_variant_new_string(session_token.c_str()));
                                 }));
        },
        wait);
}

}  // namespace sorvel::platform::portal
