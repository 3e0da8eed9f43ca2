#include "platform/wayland/typing.h"

#include <chrono>
#include <thread>

#include "core/log.h"
#include "platform/linux/xtest_typing.h"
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

/// Through the portal a character outside the layout would be dropped
/// silently: the whole text is checked first.
Status check_layout_has(LinkState& s, const std::u32string& text) {
    const auto keys = seat_layout_keys(s);
    if (!keys) return err("cannot read the keyboard layout");
    auto missing = chars_outside(*keys, text);
    if (!missing) return Error{missing.error()};
    if (!missing->empty()) return err("characters outside the keyboard layout: " + quoted_list(*missing));
    return ok_status();
}

}  // namespace

const char* mechanism_name(Mechanism mechanism) {
    switch (mechanism) {
    case Mechanism::input_method: return "input method";
    case Mechanism::virtual_keyboard: return "virtual keyboard";
    case Mechanism::remote_desktop: return "RemoteDesktop portal";
    case Mechanism::xtest: return "XTest";
    }
    return "";
}

std::optional<Mechanism> forced_mechanism() {
    const std::string value = env_or("SORVEL_TYPING", "");
    if (value == "input-method") return Mechanism::input_method;
    if (value == "virtual-keyboard") return Mechanism::virtual_keyboard;
    if (value == "remote-desktop") return Mechanism::remote_desktop;
    if (value == "xtest") return Mechanism::xtest;
    return std::nullopt;
}

void prepare() { link(); }

Status mask_modifier_release() {
    std::shared_ptr<Link> l = link();
    if (!l) return err("no Wayland display");
    return l->run([](LinkState& s) { return press_unbound_key(s); });
}

bool typing_available() {
    if (auto l = link()) {
        WaylandFeatures f = l->features();
        if (f.seat && (f.input_method || f.virtual_keyboard)) return true;
    }
    return x11_window_focused() || !env_or("DISPLAY", "").empty();
}

Status insert_text(std::string_view text) {
    if (text.empty()) return ok_status();
    const std::u32string chars = utf8::decode(text);
    std::optional<Mechanism> forced = forced_mechanism();
    std::shared_ptr<Link> l = link();
    if (!l) {
        if (forced && *forced != Mechanism::xtest) return err("no Wayland display to type on");
        return insert_text_xtest(text);
    }

    // Asked here, not on the Wayland thread: only where the compositor offers
    // no virtual keyboard (GNOME) is the portal a candidate.
    const bool portal_present = !forced && !l->features().virtual_keyboard && remote_desktop_available();
    bool xwayland_focused = false;
    Mechanism chosen = Mechanism::virtual_keyboard;
    Status status = l->run([&](LinkState& s) -> Status {
        round_trip(s);  // the latest focus and state first
        const bool want_im = forced ? *forced == Mechanism::input_method : true;
        if (want_im && forced && !input_method_active(s) && s.input_method && !s.im_unavailable) {
            auto deadline = std::chrono::steady_clock::now() + activation_wait;
            while (!input_method_active(s) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                round_trip(s);
            }
        }
        if (want_im && input_method_active(s)) {
            chosen = Mechanism::input_method;
            return commit_through_input_method(s, chars);
        }
        if (forced == Mechanism::input_method) return err("no text field takes input from the input method");
        xwayland_focused = x11_window_focused();
        if (forced == Mechanism::remote_desktop || (!forced && !xwayland_focused && !s.vk_manager && portal_present)) {
            chosen = Mechanism::remote_desktop;
            return check_layout_has(s, chars);  // typed below, off the Wayland thread
        }
        if (forced == Mechanism::xtest || (!forced && (xwayland_focused || !s.vk_manager))) {
            chosen = Mechanism::xtest;
            return ok_status();  // typed below, off the Wayland thread
        }
        chosen = Mechanism::virtual_keyboard;
        return type_with_virtual_keyboard(s, chars, xwayland_focused ? xwayland_settle_ms : 0);
    });
    if (status && chosen == Mechanism::xtest) return insert_text_xtest(text);
    if (status && chosen == Mechanism::remote_desktop) status = type_with_remote_desktop(chars);
    if (!status) return status;
    log_event("inserted " + std::to_string(chars.size()) + " chars via the " + mechanism_name(chosen) +
              " (no clipboard)");
    return ok_status();
}

std::optional<bool> portal_typing_consent(bool ask) {
    std::optional<Mechanism> forced = forced_mechanism();
    if (forced && *forced != Mechanism::remote_desktop) return std::nullopt;
    if (!forced) {
        std::shared_ptr<Link> l = link();
        if (!l) return std::nullopt;
        const WaylandFeatures f = l->features();
        if (!f.seat || f.input_method || f.virtual_keyboard) return std::nullopt;
    }
    if (!remote_desktop_available()) return std::nullopt;
    if (!ask) return remote_desktop_consented();
    Status started = start_remote_desktop();
    if (!started) log_event("typing consent not given: " + started.error());
    return started.ok();
}

CaretContext caret_context() {
    CaretContext context;
    std::shared_ptr<Link> l = link();
    if (!l) return context;
    // A lost connection leaves the context unknown, which is the answer then.
    (void)l->run([&](LinkState& s) -> Status {
        round_trip(s);
        std::optional<Surrounding> around = input_method_surrounding(s);
        if (!around) return ok_status();
        std::size_t at = std::min(around->cursor, around->anchor);
        if (at > around->text.size()) return ok_status();
        context.known = true;
        std::u32string before = utf8::decode(std::string_view(around->text).substr(0, at));
        if (!before.empty()) context.before = before.back();
        return ok_status();
    });
    return context;
}

}  // namespace sorvel::platform::wayland
