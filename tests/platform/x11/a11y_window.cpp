// Another program's window for the element-detection tests: a GTK window at a given place with
// two buttons, a list of three rows (each row a text in it) and a text field, on whatever
// accessibility bus the session has (GTK's accessibility bridge registers it there by itself). Once
// the window is on the screen it prints each widget's rectangle in screen coordinates, one line
// each ("name x y w h"), then "ready", and runs until it is ended. With "dialog" it also shows a
// second window of its own over the first, as a program's dialog stands over its main window,
// with one button ("dialog", "ok").
//
//     zv-a11y-window X Y [dialog]

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

namespace {

std::vector<std::pair<const char*, GtkWidget*>> g_widgets;

void print_rect(const char* name, GtkWidget* widget) {
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    std::printf("%s %d %d %d %d\n", name, ox + x, oy + y, a.width, a.height);
}

gboolean report(gpointer) {
    for (const auto& [name, widget] : g_widgets) print_rect(name, widget);
    std::printf("ready\n");
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
}

int g_windows_to_draw = 1;

gboolean on_draw(GtkWidget* window, cairo_t*, gpointer) {
    // Each window's first frame counts once.
    if (g_object_get_data(G_OBJECT(window), "drawn")) return FALSE;
    g_object_set_data(G_OBJECT(window), "drawn", window);
    if (--g_windows_to_draw == 0) {
        // After this frame: every allocation is final.
        g_idle_add(report, nullptr);
    }
    return FALSE;
}

GtkWidget* sized(GtkWidget* w, int width, int height) {
    gtk_widget_set_size_request(w, width, height);
    return w;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const int x = argc > 1 ? std::atoi(argv[1]) : 0;
    const int y = argc > 2 ? std::atoi(argv[2]) : 0;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Accessible window");
    gtk_window_move(GTK_WINDOW(window), x, y);
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 360);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* grid = gtk_grid_new();
    gtk_container_set_border_width(GTK_CONTAINER(grid), 20);
    gtk_grid_set_row_spacing(GTK_GRID(grid), 16);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 16);
    gtk_container_add(GTK_CONTAINER(window), grid);

    GtkWidget* save = sized(gtk_button_new_with_label("Save"), 180, 64);
    GtkWidget* cancel = sized(gtk_button_new_with_label("Cancel"), 180, 64);
    gtk_grid_attach(GTK_GRID(grid), save, 0, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), cancel, 1, 0, 1, 1);

    GtkWidget* list = sized(gtk_list_box_new(), 376, 150);
    for (const char* text : {"First row", "Second row", "Third row"}) {
        GtkWidget* row = gtk_list_box_row_new();
        gtk_container_add(GTK_CONTAINER(row), sized(gtk_label_new(text), -1, 44));
        gtk_container_add(GTK_CONTAINER(list), row);
    }
    gtk_grid_attach(GTK_GRID(grid), list, 0, 1, 2, 1);

    GtkWidget* entry = sized(gtk_entry_new(), 376, 40);
    gtk_entry_set_text(GTK_ENTRY(entry), "some text");
    gtk_grid_attach(GTK_GRID(grid), entry, 0, 2, 2, 1);

    g_widgets = {
        {"window", window}, {"save", save}, {"cancel", cancel}, {"list", list}, {"entry", entry}};
    int i = 0;
    gtk_container_foreach(
        GTK_CONTAINER(list),
        [](GtkWidget* row, gpointer data) {
            static const char* kNames[] = {"row1", "row2", "row3"};
            static const char* kTexts[] = {"row1-text", "row2-text", "row3-text"};
            int& n = *static_cast<int*>(data);
            if (n >= 3) return;
            g_widgets.emplace_back(kNames[n], row);
            g_widgets.emplace_back(kTexts[n++], gtk_bin_get_child(GTK_BIN(row)));
        },
        &i);

    g_signal_connect(window, "draw", G_CALLBACK(on_draw), nullptr);
    gtk_widget_show_all(window);

    if (argc > 3 && std::string_view(argv[3]) == "dialog") {
        GtkWidget* dialog = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(dialog), "Accessible dialog");
        gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(window));
        gtk_window_move(GTK_WINDOW(dialog), x + 60, y + 80);
        gtk_window_set_default_size(GTK_WINDOW(dialog), 260, 140);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_set_border_width(GTK_CONTAINER(box), 30);
        GtkWidget* ok = sized(gtk_button_new_with_label("OK"), 120, 40);
        gtk_widget_set_halign(ok, GTK_ALIGN_CENTER);
        gtk_container_add(GTK_CONTAINER(box), ok);
        gtk_container_add(GTK_CONTAINER(dialog), box);
        g_widgets.emplace_back("dialog", dialog);
        g_widgets.emplace_back("ok", ok);
        ++g_windows_to_draw;
        g_signal_connect(dialog, "draw", G_CALLBACK(on_draw), nullptr);
        gtk_widget_show_all(dialog);
    }
    gtk_main();
    return 0;
}
