#include "shell/gtk/content_motion_player.h"

namespace sorvel {

ContentMotionPlayer::ContentMotionPlayer(GtkWidget* widget) : m_widget(widget) {
    g_object_ref(m_widget);
    m_draw_handler = g_signal_connect(m_widget, "draw", G_CALLBACK(on_draw), this);
}

ContentMotionPlayer::~ContentMotionPlayer() {
    if (m_timer) g_source_remove(m_timer);
    g_signal_handler_disconnect(m_widget, m_draw_handler);
    g_object_unref(m_widget);
}

void ContentMotionPlayer::play(const ContentMotion& motion) {
    if (m_timer) g_source_remove(m_timer);
    m_timer = 0;
    m_motion = motion;
    m_started_us = g_get_monotonic_time();
    if (m_motion.still()) {
        show(0);
        return;
    }
    step();
}

gboolean ContentMotionPlayer::on_step(gpointer self) {
    auto* player = static_cast<ContentMotionPlayer*>(self);
    player->m_timer = 0;
    player->step();
    return G_SOURCE_REMOVE;
}

void ContentMotionPlayer::step() {
    const auto elapsed = std::chrono::milliseconds((g_get_monotonic_time() - m_started_us) / 1000);
    const MotionFrame frame = motion_frame(m_motion, elapsed);
    show(frame.rise);
    m_timer = g_timeout_add(static_cast<guint>(frame.until_next.count()), on_step, this);
}

void ContentMotionPlayer::show(double rise) {
    if (rise == m_rise) return;
    m_rise = rise;
    gtk_widget_queue_draw(m_widget);
}

gboolean ContentMotionPlayer::on_draw(GtkWidget* widget, cairo_t* cr, gpointer self) {
    const double rise = static_cast<ContentMotionPlayer*>(self)->m_rise;
    if (rise == 0) return FALSE;  // the widget draws itself as usual
    // The widget's own drawing, into a group that is then painted shifted.
    cairo_push_group(cr);
    GTK_WIDGET_GET_CLASS(widget)->draw(widget, cr);
    cairo_pattern_t* content = cairo_pop_group(cr);
    cairo_matrix_t to_group, shift, shifted;
    cairo_pattern_get_matrix(content, &to_group);
    cairo_matrix_init_translate(&shift, 0, rise);
    cairo_matrix_multiply(&shifted, &shift, &to_group);
    cairo_pattern_set_matrix(content, &shifted);
    cairo_pattern_set_extend(content, CAIRO_EXTEND_PAD);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source(cr, content);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_pattern_destroy(content);
    // The rows carried down come from the bottom of what was redrawn: a
    // partial redraw that ends above the widget's bottom is followed by a
    // whole one.
    double x1, y1, x2, y2;
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    if (y2 < gtk_widget_get_allocated_height(widget)) gtk_widget_queue_draw(widget);
    return TRUE;
}

}  // namespace sorvel
