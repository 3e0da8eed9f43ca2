// The leading-space rule through AT-SPI: find the focused accessible on the
// accessibility bus, read its caret offset and the character before the caret.
//
// The queries go over a private D-Bus connection of their own with blocking
// calls, not through libatspi's shared connection: in this process GTK's own
// accessibility bridge uses that one from the main loop, and these queries run
// on worker threads.
#include "platform/text_input.h"
#include "platform/display_backend.h"
#include "platform/linux/last_typed.h"
#include "platform/wayland/typing.h"

#include <atspi/atspi-constants.h>
#include <dbus/dbus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "util/utf8.h"

namespace sorvel::platform {

std::optional<char32_t> char_at_utf16_index(std::string_view text, std::size_t index) {
    std::size_t position = 0;
    for (char32_t c : utf8::decode(text)) {
        std::size_t units = c > 0xFFFF ? 2 : 1;
        if (index < position + units) return c;
        position += units;
    }
    return std::nullopt;
}

std::string with_leading_space_rule(const std::string& text, std::optional<char32_t> before_caret) {
    if (text.empty()) return text;
    if (utf8::is_white_space(utf8::decode(text).front())) return text;
    if (!before_caret || utf8::is_white_space(*before_caret)) return text;
    return " " + text;
}

namespace {

constexpr int call_timeout_ms = 250;
/// The whole search for the focused accessible gives up after this long.
constexpr std::chrono::milliseconds search_budget{600};
/// ... or after visiting this many accessibles.
constexpr int node_budget = 4000;

constexpr const char* registry_name = "org.a11y.atspi.Registry";
constexpr const char* root_path = "/org/a11y/atspi/accessible/root";
constexpr const char* accessible_iface = "org.a11y.atspi.Accessible";
constexpr const char* text_iface = "org.a11y.atspi.Text";

struct ConnectionCloser {
    void operator()(DBusConnection* connection) const {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
using ConnectionPtr = std::unique_ptr<DBusConnection, ConnectionCloser>;

struct MessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

/// An accessible object: the bus name of its application and its object path.
struct ObjectRef {
    std::string name;
    std::string path;
};

class ErrorScope {
public:
    ErrorScope() { dbus_error_init(&m_error); }
    ~ErrorScope() { dbus_error_free(&m_error); }
    ErrorScope(const ErrorScope&) = delete;
    ErrorScope& operator=(const ErrorScope&) = delete;
    DBusError* get() { return &m_error; }

private:
    DBusError m_error;
};

/// Opens a private connection to the bus at `address` and registers on it.
ConnectionPtr open_bus(const char* address) {
    ErrorScope error;
    DBusConnection* raw = dbus_connection_open_private(address, error.get());
    if (!raw) return nullptr;
    ConnectionPtr connection(raw);
    dbus_connection_set_exit_on_disconnect(raw, FALSE);
    if (!dbus_bus_register(raw, error.get())) return nullptr;
    return connection;
}

MessagePtr call(DBusConnection* bus, DBusMessage* request) {
    MessagePtr owned(request);
    if (!request) return nullptr;
    ErrorScope error;
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, request, call_timeout_ms, error.get());
    return MessagePtr(reply);
}

MessagePtr call_method(DBusConnection* bus, const ObjectRef& object, const char* iface, const char* method) {
    return call(bus, dbus_message_new_method_call(object.name.c_str(), object.path.c_str(), iface, method));
}

/// The address of the accessibility bus: AT_SPI_BUS_ADDRESS, else what the
/// session bus's launcher answers.
std::optional<std::string> accessibility_bus_address() {
    if (const char* direct = std::getenv("AT_SPI_BUS_ADDRESS"); direct && *direct) return std::string(direct);
    const char* session_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!session_address || !*session_address) return std::nullopt;
    ConnectionPtr session = open_bus(session_address);
    if (!session) return std::nullopt;
    MessagePtr reply = call(session.get(),
                            dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"));
    if (!reply) return std::nullopt;
    const char* address = nullptr;
    ErrorScope error;
    if (!dbus_message_get_args(reply.get(), error.get(), DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID) || !address)
        return std::nullopt;
    return std::string(address);
}

std::vector<ObjectRef> children_of(DBusConnection* bus, const ObjectRef& object) {
    std::vector<ObjectRef> out;
    MessagePtr reply = call_method(bus, object, accessible_iface, "GetChildren");
    if (!reply) return out;
    DBusMessageIter iter, array;
    if (!dbus_message_iter_init(reply.get(), &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_ARRAY)
        return out;
    dbus_message_iter_recurse(&iter, &array);
    while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT) {
        DBusMessageIter item;
        dbus_message_iter_recurse(&array, &item);
        const char* name = nullptr;
        const char* path = nullptr;
        if (dbus_message_iter_get_arg_type(&item) == DBUS_TYPE_STRING) {
            dbus_message_iter_get_basic(&item, &name);
            dbus_message_iter_next(&item);
            if (dbus_message_iter_get_arg_type(&item) == DBUS_TYPE_OBJECT_PATH)
                dbus_message_iter_get_basic(&item, &path);
        }
        if (name && path && *name) out.push_back({name, path});
        dbus_message_iter_next(&array);
    }
    return out;
}

/// The state bits of an accessible (64 bits in two words), 0 when unreadable.
std::uint64_t states_of(DBusConnection* bus, const ObjectRef& object) {
    MessagePtr reply = call_method(bus, object, accessible_iface, "GetState");
    if (!reply) return 0;
    DBusMessageIter iter, array;
    if (!dbus_message_iter_init(reply.get(), &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_ARRAY)
        return 0;
    dbus_message_iter_recurse(&iter, &array);
    std::uint64_t bits = 0;
    for (int word = 0; word < 2 && dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_UINT32; ++word) {
        dbus_uint32_t value = 0;
        dbus_message_iter_get_basic(&array, &value);
        bits |= static_cast<std::uint64_t>(value) << (32 * word);
        dbus_message_iter_next(&array);
    }
    return bits;
}

bool has_state(std::uint64_t bits, AtspiStateType state) { return (bits >> state) & 1u; }

std::optional<std::uint32_t> process_of(DBusConnection* bus, const std::string& name) {
    DBusMessage* request = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "GetConnectionUnixProcessID");
    if (!request) return std::nullopt;
    const char* arg = name.c_str();
    dbus_message_append_args(request, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID);
    MessagePtr reply = call(bus, request);
    if (!reply) return std::nullopt;
    dbus_uint32_t pid = 0;
    ErrorScope error;
    if (!dbus_message_get_args(reply.get(), error.get(), DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID))
        return std::nullopt;
    return pid;
}

struct Search {
    DBusConnection* bus;
    std::chrono::steady_clock::time_point deadline;
    int visited = 0;

    bool exhausted() const { return visited >= node_budget || std::chrono::steady_clock::now() > deadline; }

    /// Depth-first search below a showing accessible for the focused one.
    std::optional<ObjectRef> focused_below(const ObjectRef& object) {
        for (const ObjectRef& child : children_of(bus, object)) {
            if (exhausted()) return std::nullopt;
            ++visited;
            std::uint64_t states = states_of(bus, child);
            if (has_state(states, ATSPI_STATE_FOCUSED)) return child;
            // Hidden parts hold no focus; descendants of a managing container are transient.
            if (!has_state(states, ATSPI_STATE_SHOWING) || has_state(states, ATSPI_STATE_MANAGES_DESCENDANTS))
                continue;
            if (auto found = focused_below(child)) return found;
        }
        return std::nullopt;
    }
};

/// The focused accessible of another process, active windows searched first.
std::optional<ObjectRef> find_focused(DBusConnection* bus) {
    Search search{bus, std::chrono::steady_clock::now() + search_budget};
    const std::uint32_t own_pid = static_cast<std::uint32_t>(getpid());
    std::vector<ObjectRef> active, others;
    for (const ObjectRef& app : children_of(bus, {registry_name, root_path})) {
        auto pid = process_of(bus, app.name);
        if (!pid || *pid == own_pid) continue;  // our own windows answer on our main loop
        for (const ObjectRef& window : children_of(bus, app)) {
            if (search.exhausted()) return std::nullopt;
            ++search.visited;
            std::uint64_t states = states_of(bus, window);
            if (has_state(states, ATSPI_STATE_FOCUSED)) return window;
            if (has_state(states, ATSPI_STATE_ACTIVE)) active.push_back(window);
            else if (has_state(states, ATSPI_STATE_SHOWING)) others.push_back(window);
        }
    }
    for (const auto* group : {&active, &others})
        for (const ObjectRef& window : *group)
            if (auto found = search.focused_below(window)) return found;
    return std::nullopt;
}

std::optional<std::int32_t> caret_offset(DBusConnection* bus, const ObjectRef& object) {
    DBusMessage* request = dbus_message_new_method_call(object.name.c_str(), object.path.c_str(),
                                                        "org.freedesktop.DBus.Properties", "Get");
    if (!request) return std::nullopt;
    const char* iface = text_iface;
    const char* property = "CaretOffset";
    dbus_message_append_args(request, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
    MessagePtr reply = call(bus, request);
    if (!reply) return std::nullopt;
    DBusMessageIter iter, variant;
    if (!dbus_message_iter_init(reply.get(), &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_VARIANT)
        return std::nullopt;
    dbus_message_iter_recurse(&iter, &variant);
    if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_INT32) return std::nullopt;
    dbus_int32_t offset = 0;
    dbus_message_iter_get_basic(&variant, &offset);
    return offset;
}

/// The text between two character offsets of an accessible's text.
std::optional<std::string> text_between(DBusConnection* bus, const ObjectRef& object, std::int32_t start,
                                        std::int32_t end) {
    DBusMessage* request =
        dbus_message_new_method_call(object.name.c_str(), object.path.c_str(), text_iface, "GetText");
    if (!request) return std::nullopt;
    dbus_int32_t from = start, to = end;
    dbus_message_append_args(request, DBUS_TYPE_INT32, &from, DBUS_TYPE_INT32, &to, DBUS_TYPE_INVALID);
    MessagePtr reply = call(bus, request);
    if (!reply) return std::nullopt;
    const char* text = nullptr;
    ErrorScope error;
    if (!dbus_message_get_args(reply.get(), error.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) || !text)
        return std::nullopt;
    return std::string(text);
}

/// The start of the first selection of an accessible's text (the lower of
/// its two offsets), or nothing when no text is selected.
std::optional<std::int32_t> selection_start(DBusConnection* bus, const ObjectRef& object) {
    DBusMessage* request =
        dbus_message_new_method_call(object.name.c_str(), object.path.c_str(), text_iface, "GetSelection");
    if (!request) return std::nullopt;
    dbus_int32_t index = 0;
    dbus_message_append_args(request, DBUS_TYPE_INT32, &index, DBUS_TYPE_INVALID);
    MessagePtr reply = call(bus, request);
    if (!reply) return std::nullopt;
    dbus_int32_t start = 0, end = 0;
    ErrorScope error;
    if (!dbus_message_get_args(reply.get(), error.get(), DBUS_TYPE_INT32, &start, DBUS_TYPE_INT32, &end,
                               DBUS_TYPE_INVALID))
        return std::nullopt;
    if (start == end) return std::nullopt;
    return std::min(start, end);
}

/// A connection of this thread's own to the accessibility bus, or nothing.
ConnectionPtr accessibility_bus() {
    static std::once_flag threads_once;
    std::call_once(threads_once, [] { dbus_threads_init_default(); });
    auto address = accessibility_bus_address();
    if (!address) return nullptr;
    return open_bus(address->c_str());
}

/// The character just before where typed text will land, as the focused
/// accessible tells it: typing replaces a selection, so that is the
/// selection's start, else the caret. Unknown when any part cannot be read.
wayland::CaretContext accessible_caret_context() {
    wayland::CaretContext unknown;
    ConnectionPtr bus = accessibility_bus();
    if (!bus) return unknown;
    auto focused = find_focused(bus.get());
    if (!focused) return unknown;
    // Offsets of the text interface count characters, not UTF-16 units.
    auto caret = selection_start(bus.get(), *focused);
    if (!caret) caret = caret_offset(bus.get(), *focused);
    if (!caret) return unknown;
    if (*caret <= 0) return {true, std::nullopt};
    auto before = text_between(bus.get(), *focused, *caret - 1, *caret);
    if (!before || before->empty()) return unknown;
    return {true, char_at_utf16_index(*before, 0)};
}

}  // namespace

std::optional<std::string> text_before_caret(std::size_t chars) {
    ConnectionPtr bus = accessibility_bus();
    if (!bus) return std::nullopt;
    auto focused = find_focused(bus.get());
    if (!focused) return std::nullopt;
    auto caret = caret_offset(bus.get(), *focused);
    if (!caret || *caret < 0) return std::nullopt;
    const std::int32_t from = std::max<std::int64_t>(0, std::int64_t{*caret} - static_cast<std::int64_t>(chars));
    return text_between(bus.get(), *focused, from, *caret);
}

std::string prepare_insert_text(const std::string& text) {
    if (text.empty() || utf8::is_white_space(utf8::decode(text).front())) return text;
    wayland::CaretContext context = accessible_caret_context();
    // Without an accessible answer, a native Wayland text input may have told
    // its input method the text around the caret.
    if (!context.known && display_backend() == DisplayBackend::wayland) context = wayland::caret_context();
    // Nor that: what this process typed last, while nothing can have moved the caret.
    if (!context.known)
        if (std::optional<char32_t> last = char_before_caret_by_last_typing()) context = {true, *last};
    return with_leading_space_rule(text, context.before);
}

}  // namespace sorvel::platform
