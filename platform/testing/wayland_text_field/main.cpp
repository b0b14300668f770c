// A native Wayland window with one text entry that holds the keyboard focus,
// for tests under a Wayland compositor. After every change it writes the
// entry's whole text to the file named by its one argument (written aside
// and renamed, so a reader never sees half of it), appends each key event
// to "<out-file>.keys" ("press Control_L"), and prints "ready" once the
// entry has the focus. The user's clipboard, for a compositor that lets no
// other client read it: SIGUSR1 copies the text of "<out-file>.copy" to the
// clipboard, as the user's own copy; SIGUSR2 writes what the clipboard holds
// to "<out-file>.clipboard" (empty when it holds no text).
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

std::string g_out;
bool g_ready = false;

void write_file(const std::string& path, const char* text);
void write_text(const char* text) { write_file(g_out, text); }

void write_file(const std::string& path, const char* text) {
    const std::string tmp = path + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
        std::fputs(text, f);
        std::fclose(f);
        std::rename(tmp.c_str(), path.c_str());
    }
}

void on_changed(GtkEditable* e, gpointer) { write_text(gtk_entry_get_text(GTK_ENTRY(e))); }

gboolean on_copy(gpointer) {
    gchar* text = nullptr;
    if (g_file_get_contents((g_out + ".copy").c_str(), &text, nullptr, nullptr)) {
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text, -1);
        gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        g_free(text);
    }
    return G_SOURCE_CONTINUE;
}

gboolean on_read_clipboard(gpointer) {
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer) { write_file(g_out + ".clipboard", text ? text : ""); }, nullptr);
    return G_SOURCE_CONTINUE;
}

gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer) {
    if (FILE* f = std::fopen((g_out + ".keys").c_str(), "a")) {
        const char* name = gdk_keyval_name(e->keyval);
        std::fprintf(f, "%s %s\n", e->type == GDK_KEY_PRESS ? "press" : "release", name ? name : "?");
        std::fclose(f);
    }
    return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEvent*, gpointer) {
    if (!g_ready) {
        g_ready = true;
        std::puts("ready");
        std::fflush(stdout);
    }
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: wayland_text_field <out-file>\n", stderr);
        return 2;
    }
    g_out = argv[1];
    gdk_set_allowed_backends("wayland");
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("no Wayland display\n", stderr);
        return 1;
    }
    write_text("");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "wayland text field");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 80);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
    g_signal_connect(entry, "focus-in-event", G_CALLBACK(on_focus), nullptr);
    g_signal_connect(entry, "key-press-event", G_CALLBACK(on_key), nullptr);
    g_signal_connect(entry, "key-release-event", G_CALLBACK(on_key), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_unix_signal_add(SIGUSR1, on_copy, nullptr);
    g_unix_signal_add(SIGUSR2, on_read_clipboard, nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);
    gtk_main();
    return 0;
}
