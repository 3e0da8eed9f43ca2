#pragma once
// The desktop portal (org.freedesktop.portal.Desktop) on the session bus, as
// its clients (global_shortcuts.cpp, wayland/remote_desktop.cpp) speak to it:
// a call that answers later through its Request object's Response signal is
// subscribed to before it is made, and the answer is awaited on the calling
// thread's default main context.
#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/result.h"

namespace sorvel::platform::portal {

constexpr const char* bus_name = "org.freedesktop.portal.Desktop";
constexpr const char* object_path = "/org/freedesktop/portal/desktop";

struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
struct ObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
using BusPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

/// A main context of its own, the calling thread's default while the object lives.
class ThreadContext {
public:
    ThreadContext() : m_context(g_main_context_new()) { g_main_context_push_thread_default(m_context); }
    ~ThreadContext() {
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;
    GMainContext* get() const { return m_context; }

private:
    GMainContext* m_context;
};

/// The session bus; an error naming why there is none.
Result<BusPtr> session_bus();

/// The `version` property of the portal's `interface`: an error when no
/// portal answers or it has no such interface.
Result<std::uint32_t> interface_version(GDBusConnection* bus, const char* interface);

/// A handle token no other request of this process uses.
std::string new_token();

/// The object path the portal gives a Request (kind "request") or a Session
/// (kind "session") made with `token`: /org/freedesktop/portal/desktop/<kind>/
/// <this connection's unique name without ':' and with '.' as '_'>/<token>.
std::string handle_path(GDBusConnection* bus, const char* kind, const std::string& token);

/// The Response of a request: code 0 granted, 1 cancelled by the user, 2 ended otherwise.
struct Response {
    std::uint32_t code = 2;
    VariantPtr results;  ///< a{sv}
    /// The string (or object path) member `key` of the results.
    std::optional<std::string> text(const char* key) const;
    /// The uint32 member `key` of the results.
    std::optional<std::uint32_t> number(const char* key) const;
};

/// Calls `method` of the portal's `interface` with the arguments
/// `arguments(token)` builds (a floating tuple whose options carry `token` as
/// handle_token), and waits up to `wait` for the Response, iterating the
/// thread's default main context meanwhile.
Result<Response> request(GDBusConnection* bus, const char* interface, const char* method,
                         const std::function<GVariant*(const std::string& token)>& arguments,
                         std::chrono::seconds wait);

/// CreateSession of the portal's `interface`, with `session_token` (a fresh
/// one unless given); a granted Response names the session in its results
/// ("session_handle").
Result<Response> create_session(GDBusConnection* bus, const char* interface, std::chrono::seconds wait,
                                const std::string& session_token = new_token());

/// Calls `method` of the portal's `interface` with `arguments` (a floating
/// tuple) and answers its reply.
Result<VariantPtr> call(GDBusConnection* bus, const char* interface, const char* method, GVariant* arguments);

/// An a{sv} options dictionary with handle_token set to `token`, plus `more`
/// entries added by the caller.
GVariant* options(const std::string& token, const std::function<void(GVariantBuilder&)>& more = {});

}  // namespace sorvel::platform::portal
