#include "platform/wayland/typing.h"

#include <chrono>
#include <thread>

#include "core/log.h"
#include "platform/wayland/im_relay.h"
#include "platform/wayland/input_sources.h"
#include "platform/wayland/link_state.h"
#include "platform/wayland/remote_desktop.h"
#include "util/env.h"
#include "util/utf8.h"

namespace sorvel::platform::wayland {

namespace {

/// How long an XWayland client may take to read keys before the keycodes
/// they used are given other keysyms (measured: 50 ms garbled, 200 ms did not).
constexpr int xwayland_settle_ms = 200;
/// A text input focused just before the dictation may not have enabled the
/// input method yet: when it is asked for, it is awaited this long.
constexpr std::chrono::milliseconds activation_wait{1000};

/// `"Ж", "😀"`: each character once, in order.
std::string quoted_list(const std::u32string& chars) {
    std::string out;
    for (char32_t c : chars) {
        if (!out.empty()) out += ", ";
        out += "\"" + utf8::encode(std::u32string(1, c)) + "\"";
    }
    return out;
}

/// Through the portal a character outside the layout in use would be
/// dropped silently: the whole text is checked first, against the keymap
/// group the desktop has locked. Where the desktop finds each key in group
/// `lookup` instead, only the characters that group's key types alike in
/// the group in use go through (a space, a digit); any other would arrive
/// as another character or not at all.
Status check_layout_has(LinkState& s, const std::u32string& text, std::uint32_t group, std::uint32_t lookup) {
    auto keys = seat_layout_keys(s, group);
    if (!keys) return err("cannot read the keyboard layout");
    if (lookup != group) {
        const auto found = seat_layout_keys(s, lookup);
        if (!found) return err("cannot read the keyboard layout");
        std::erase_if(*keys, [&](const auto& entry) {
            const auto there = found->find(entry.first);
            return there == found->end() || !(there->second == entry.second);
        });
    }
    auto missing = chars_outside(*keys, text);
    if (!missing) return Error{missing.error()};
    if (missing->empty()) return ok_status();
    std::string said = "characters outside the keyboard layout: " + quoted_list(*missing);
    if (lookup != group)
        said += " (the desktop's portal types only what its first layout types alike in the one in use;"
                " Sorvel as the desktop's input method types everything)";
    return err(said);
}

}  // namespace

void prepare() { link(); }

Status mask_modifier_release() {
    std::shared_ptr<Link> l = link();
    if (!l) return err("no Wayland display");
    return l->run([](LinkState& s) { return press_unbound_key(s); });
}

std::optional<LinkView> read_link() {
    std::shared_ptr<Link> l = link();
    if (!l) return std::nullopt;
    LinkView view;
    Status read = l->run([&](LinkState& s) -> Status {
        round_trip(s);  // the latest focus and state first
        view.input_method = s.input_method && !s.im_unavailable;
        view.input_method_active = input_method_active(s);
        view.virtual_keyboard = s.seat && s.vk_manager;
        return ok_status();
    });
    if (!read) return std::nullopt;
    // A compositor that starts its input method itself offers it only to that
    // process: Sorvel's, where the user chose it, relays the text.
    if (!l->features().input_method) {
        if (std::optional<RelayState> relay = relay_state()) {
            view.input_method = true;
            view.input_method_active = relay->active;
        }
    }
    return view;
}

namespace {

/// A text input focused just before may not have taken the input method yet:
/// the commit, refused whole until it has, is tried again a moment.
Status commit_through_relay(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + activation_wait;
    while (true) {
        Result<bool> typed = relay_commit(text);
        if (!typed) return Error{typed.error()};
        if (*typed) return ok_status();
        if (std::chrono::steady_clock::now() >= deadline) return err("no text field takes input from the input method");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

Status commit_text(std::string_view text) {
    std::shared_ptr<Link> l = link();
    if (!l) return err("no Wayland display to type on");
    if (!l->features().input_method) return commit_through_relay(text);
    const std::u32string chars = utf8::decode(text);
    // The state is as fresh as read_link() left it a moment ago.
    return l->run([&](LinkState& s) -> Status {
        if (!input_method_active(s) && s.input_method && !s.im_unavailable) {
            auto deadline = std::chrono::steady_clock::now() + activation_wait;
            while (!input_method_active(s) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                round_trip(s);
            }
        }
        return commit_through_input_method(s, chars);
    });
}

Status type_keys(std::string_view text, bool x_client_focused) {
    std::shared_ptr<Link> l = link();
    if (!l) return err("no Wayland display to type on");
    const std::u32string chars = utf8::decode(text);
    return l->run([&](LinkState& s) {
        return type_with_virtual_keyboard(s, chars, x_client_focused ? xwayland_settle_ms : 0);
    });
}

Status type_through_portal(std::string_view text) {
    std::shared_ptr<Link> l = link();
    if (!l) return err("no Wayland display to type on");
    const std::u32string chars = utf8::decode(text);
    // The layout is read on the Wayland thread; the desktop's settings and
    // the portal off it.
    const std::uint32_t group = desktop_active_group().value_or(0);
    const std::uint32_t lookup = portal_lookup_group().value_or(group);
    if (Status fits = l->run([&](LinkState& s) { return check_layout_has(s, chars, group, lookup); }); !fits)
        return fits;
    return type_with_remote_desktop(chars);
}

bool portal_present() { return remote_desktop_available(); }

bool portal_consent(bool ask) {
    if (!ask) return remote_desktop_consented();
    Status started = start_remote_desktop();
    if (!started) log_event("typing consent not given: " + started.error());
    return started.ok();
}

CaretContext caret_context() {
    CaretContext context;
    std::shared_ptr<Link> l = link();
    if (!l) return context;
    auto read_before = [&](const Surrounding& around) {
        std::size_t at = std::min(around.cursor, around.anchor);
        if (at > around.text.size()) return;
        context.known = true;
        std::u32string before = utf8::decode(std::string_view(around.text).substr(0, at));
        if (!before.empty()) context.before = before.back();
    };
    if (!l->features().input_method) {
        if (std::optional<RelayState> relay = relay_state(); relay && relay->active && relay->surrounding)
            read_before(*relay->surrounding);
        return context;
    }
    // A lost connection leaves the context unknown, which is the answer then.
    (void)l->run([&](LinkState& s) -> Status {
        round_trip(s);
        if (std::optional<Surrounding> around = input_method_surrounding(s)) read_before(*around);
        return ok_status();
    });
    return context;
}

}  // namespace sorvel::platform::wayland
