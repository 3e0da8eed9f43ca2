#pragma once
// What the core needs from the desktop shell. The GTK shell implements it;
// unit tests use a recording fake. Window operations must be called on the
// main thread; emit and run_on_main may be called from any thread.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/content_motion.h"

namespace sorvel {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

struct MonitorInfo {
    Rect geometry;        ///< in physical pixels
    double scale = 1.0;   ///< physical pixels per logical point
    Rect workarea{};      ///< what panels leave of the monitor, in physical pixels; empty: unknown
};

/// A rounded rectangle of a window's visible part, in logical points.
struct ShapePart {
    double x = 0, y = 0, width = 0, height = 0, radius = 0;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;

    /// Sends an event to every page. Any thread.
    virtual void emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;
    /// Queues a task on the main thread. Any thread.
    virtual void run_on_main(std::function<void()> task) = 0;
    /// Whether some page listens to `event` now, so that an emitter can skip
    /// work nobody would see. Any thread.
    virtual bool has_listener(const std::string& event) = 0;

    // Windows, by label ("main", "hud"). Main thread only; operations on a
    // missing window do nothing and answer false.
    virtual bool window_exists(const std::string& label) = 0;
    virtual bool window_show(const std::string& label) = 0;
    virtual bool window_hide(const std::string& label) = 0;
    virtual bool window_minimize(const std::string& label) = 0;
    virtual bool window_unminimize(const std::string& label) = 0;
    virtual bool window_focus(const std::string& label) = 0;
    /// Brings the window in front of other applications' windows.
    virtual bool window_present(const std::string& label) = 0;
    virtual bool window_is_visible(const std::string& label) = 0;
    /// Outer frame in physical pixels.
    virtual std::optional<Rect> window_frame(const std::string& label) = 0;
    virtual bool window_set_position(const std::string& label, int x, int y) = 0;  ///< physical pixels
    virtual bool window_set_size(const std::string& label, double width, double height) = 0;  ///< logical points
    virtual std::optional<MonitorInfo> window_monitor(const std::string& label) = 0;
    /// (Re)applies the overlay settings (above others, every workspace, out of
    /// task bar and pager, never focused, click-through) and shows the window
    /// in front without activating it. The default does nothing and answers false.
    virtual bool window_apply_overlay(const std::string& label) {
        (void)label;
        return false;
    }

    /// Plays `motion` on the window's content from now on, endlessly, in
    /// place of any earlier one; a still motion puts the content back at
    /// rest. The default cannot move content and answers false.
    virtual bool window_set_motion(const std::string& label, const ContentMotion& motion) {
        (void)label;
        (void)motion;
        return false;
    }

    /// Cuts the window to `parts` (in the window's logical points) where the
    /// screen cannot blend a transparent window with what lies below it (an X
    /// screen without a compositing manager); the parts are kept and applied
    /// again when that changes. Answers whether the cut is in force now. The
    /// default cannot shape and answers false.
    virtual bool window_set_shape(const std::string& label, const std::vector<ShapePart>& parts) {
        (void)label;
        (void)parts;
        return false;
    }

    /// Draws the window's page afresh, all of it, dropping what the view kept of earlier frames:
    /// a transparent page drawn without GPU compositing blends each partial update over the
    /// earlier frames, so that parts that moved leave a trail. Answers whether that was needed
    /// and done. The default keeps no such store and answers false.
    virtual bool window_repaint_whole(const std::string& label) {
        (void)label;
        return false;
    }

    /// Puts `text` on the desktop's clipboard, when the user asks to copy it
    /// (dictations are typed, never pasted). The default has no clipboard.
    virtual bool clipboard_set(const std::string& text) {
        (void)text;
        return false;
    }

    /// GTK's decoration layout of the desktop ("menu:minimize,close"): which
    /// window controls go on which side. Empty where the shell cannot say.
    virtual std::string decoration_layout() { return {}; }

    /// The language of the shell's own words (the tray menu): "ru" or "en".
    /// Main thread. The default has no words of its own and does nothing.
    virtual void set_language(const std::string& lang) { (void)lang; }

    /// The application configuration directory, if it can be resolved.
    virtual std::optional<std::filesystem::path> config_dir() = 0;
    /// Ends the event loop and the process with `status`.
    virtual void exit(int status) = 0;
};

}  // namespace sorvel
