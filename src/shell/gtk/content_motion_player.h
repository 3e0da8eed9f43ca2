#pragma once
// Plays a ContentMotion on one widget: a timer wakes once per step and the
// widget is redrawn shifted up by the step's rise, its bottom row carried
// down into the rows the shift uncovers (the HUD's tab continues below the
// window's edge). Main thread only.
#include <gtk/gtk.h>

#include "core/content_motion.h"

namespace sorvel {

class ContentMotionPlayer {
public:
    explicit ContentMotionPlayer(GtkWidget* widget);
    ~ContentMotionPlayer();
    ContentMotionPlayer(const ContentMotionPlayer&) = delete;
    ContentMotionPlayer& operator=(const ContentMotionPlayer&) = delete;

    /// Starts `motion` from its first step now; a still motion stops.
    void play(const ContentMotion& motion);
    double rise() const { return m_rise; }

private:
    static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer self);
    static gboolean on_step(gpointer self);
    void step();
    void show(double rise);

    GtkWidget* m_widget;
    gulong m_draw_handler = 0;
    guint m_timer = 0;
    ContentMotion m_motion;
    gint64 m_started_us = 0;
    double m_rise = 0;
};

}  // namespace sorvel
