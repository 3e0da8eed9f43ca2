// A tiny GTK 3 program with one text entry (or, given "multiline" after the
// title, a multi-line text view, which keeps tabs and line breaks), driven
// over standard input so a test can read back exactly what was typed into
// it. One command per line:
//   get            -> {"text": ..., "caret": n, "focus": bool}
//   set <json>     -> replaces the text with the JSON string; caret at its end
//   caret <n>      -> puts the caret at character offset n
//   select <a> <b> -> selects characters a..b (the caret ends at b)
//   focus          -> asks the X server to focus the window
//   quit
// It answers every command with one JSON line and prints {"ready":true} once
// the window is shown.
#include <gtk/gtk.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

GtkWidget* g_entry = nullptr;
GtkWidget* g_window = nullptr;

void answer(const nlohmann::json& value) {
    std::cout << value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

GtkTextBuffer* text_buffer() {
    return GTK_IS_TEXT_VIEW(g_entry) ? gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_entry)) : nullptr;
}

std::string field_text() {
    GtkTextBuffer* buffer = text_buffer();
    if (!buffer) return gtk_entry_get_text(GTK_ENTRY(g_entry));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string out(text);
    g_free(text);
    return out;
}

int caret() {
    GtkTextBuffer* buffer = text_buffer();
    if (!buffer) return gtk_editable_get_position(GTK_EDITABLE(g_entry));
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_mark(buffer, &at, gtk_text_buffer_get_insert(buffer));
    return gtk_text_iter_get_offset(&at);
}

void set_field_text(const std::string& text) {
    if (GtkTextBuffer* buffer = text_buffer()) {
        gtk_text_buffer_set_text(buffer, text.c_str(), -1);
        GtkTextIter end;
        gtk_text_buffer_get_end_iter(buffer, &end);
        gtk_text_buffer_place_cursor(buffer, &end);
        return;
    }
    gtk_entry_set_text(GTK_ENTRY(g_entry), text.c_str());
    gtk_editable_set_position(GTK_EDITABLE(g_entry), -1);
}

void select_range(int from, int to) {
    if (GtkTextBuffer* buffer = text_buffer()) {
        GtkTextIter a, b;
        gtk_text_buffer_get_iter_at_offset(buffer, &a, from);
        gtk_text_buffer_get_iter_at_offset(buffer, &b, to);
        gtk_text_buffer_select_range(buffer, &b, &a);  // the insert mark (caret) ends at `to`
        return;
    }
    gtk_editable_select_region(GTK_EDITABLE(g_entry), from, to);
}

void place_caret(int offset) {
    if (text_buffer()) select_range(offset, offset);
    else gtk_editable_set_position(GTK_EDITABLE(g_entry), offset);
}

nlohmann::json state() {
    return {{"text", field_text()}, {"caret", caret()}, {"focus", static_cast<bool>(gtk_widget_has_focus(g_entry))}};
}

void handle(const std::string& line) {
    auto space = line.find(' ');
    std::string command = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "get") {
        answer(state());
    } else if (command == "set") {
        auto value = nlohmann::json::parse(rest, nullptr, false);
        std::string text = value.is_string() ? value.get<std::string>() : "";
        set_field_text(text);
        answer(state());
    } else if (command == "caret") {
        place_caret(std::stoi(rest));
        answer(state());
    } else if (command == "select") {
        auto gap = rest.find(' ');
        select_range(std::stoi(rest.substr(0, gap)), std::stoi(rest.substr(gap + 1)));
        answer(state());
    } else if (command == "max") {
        // A field that takes only its first N characters (0: no limit); single-line fields only.
        if (GTK_IS_ENTRY(g_entry)) gtk_entry_set_max_length(GTK_ENTRY(g_entry), std::stoi(rest));
        answer(state());
    } else if (command == "focus") {
        gtk_window_present(GTK_WINDOW(g_window));
        gtk_widget_grab_focus(g_entry);
        answer(state());
    } else if (command == "quit") {
        answer(state());
        gtk_main_quit();
    } else {
        answer({{"error", "unknown command"}});
    }
}

gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer) {
    if (condition & (G_IO_HUP | G_IO_ERR)) {
        gtk_main_quit();
        return FALSE;
    }
    gchar* line = nullptr;
    gsize length = 0;
    GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_EOF) {
        gtk_main_quit();
        return FALSE;
    }
    if (status == G_IO_STATUS_NORMAL && line) {
        std::string text(line, length);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        handle(text);
    }
    g_free(line);
    return TRUE;
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
    // A compositor may map the window again (sway does on Wayland): one
    // "ready" only, or the answers to later commands would fall out of step.
    static bool told = false;
    if (!told) answer({{"ready", true}});
    told = true;
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const char* title = argc > 1 ? argv[1] : "sorvel-text-field";
    g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(g_window), title);
    gtk_window_set_default_size(GTK_WINDOW(g_window), 600, 80);
    g_entry = argc > 2 && std::string(argv[2]) == "multiline" ? gtk_text_view_new() : gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(g_window), g_entry);
    g_signal_connect(g_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(g_window, "map-event", G_CALLBACK(on_mapped), nullptr);

    GIOChannel* channel = g_io_channel_unix_new(0);
    g_io_channel_set_encoding(channel, nullptr, nullptr);
    g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);

    gtk_widget_show_all(g_window);
    gtk_main();
    return 0;
}
