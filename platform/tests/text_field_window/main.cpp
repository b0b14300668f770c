// A window with one text entry, for the tests that read another program's
// text field. Prints "ready" once the entry has the focus, then takes one
// command a line on standard input and answers "ok" when done:
//   text <UTF-8>        the entry's whole text
//   select <from> <to>  a selection, in characters
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

GtkWidget* g_entry = nullptr;
bool g_ready = false;

void answer(const char* line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

gboolean on_focus(GtkWidget*, GdkEvent*, gpointer) {
    if (!g_ready) {
        g_ready = true;
        answer("ready");
    }
    return FALSE;
}

gboolean on_line(GIOChannel* ch, GIOCondition cond, gpointer) {
    if (cond & (G_IO_HUP | G_IO_ERR)) {
        gtk_main_quit();
        return FALSE;
    }
    gchar* raw = nullptr;
    gsize len = 0;
    if (g_io_channel_read_line(ch, &raw, &len, nullptr, nullptr) != G_IO_STATUS_NORMAL || !raw) {
        gtk_main_quit();
        return FALSE;
    }
    std::string line(raw, len);
    g_free(raw);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("text ", 0) == 0) {
        gtk_entry_set_text(GTK_ENTRY(g_entry), line.c_str() + 5);
    } else if (line.rfind("select ", 0) == 0) {
        int from = 0, to = 0;
        if (std::sscanf(line.c_str() + 7, "%d %d", &from, &to) == 2) gtk_editable_select_region(GTK_EDITABLE(g_entry), from, to);
    }
    answer("ok");
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "text field");
    g_entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(g_entry), "Hei verden");
    gtk_container_add(GTK_CONTAINER(window), g_entry);
    g_signal_connect(g_entry, "focus-in-event", G_CALLBACK(on_focus), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(g_entry);
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_line, nullptr);
    gtk_main();
    return 0;
}
