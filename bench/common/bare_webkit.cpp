// The bare program with a window engine the benchmarks compare the program with: it links GTK 3
// and WebKitGTK and nothing of ours.
//
//   bench_bare_webkit --startup   initialises GTK on the display, makes a web context and one web
//                                 view in it, prints how long after its process was created that
//                                 was done (as the program measures its own start-up) and ends:
//                                 what any program that shows web pages in GTK pays before it can
//                                 do anything.
//   bench_bare_webkit             the least a GTK + WebKitGTK program holds: a window with one web
//                                 view that has loaded an empty page; prints "ready" once the page
//                                 has loaded, then runs until it is ended.
//   bench_bare_webkit --hidden W H X Y
//                                 an undecorated window of W x H at X, Y whose web view loads a
//                                 plain page (a heading and a line of text on a dark background)
//                                 while the window is hidden; prints "ready" once it has loaded,
//                                 then shows the window on each line "show" read from its input
//                                 and hides it on each "hide"; ends at the end of its input. What a
//                                 GTK + WebKitGTK program pays to show a page it has ready.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/common/proc.h"

namespace {

int startup() {
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    WebKitWebContext* context = webkit_web_context_new();
    GtkWidget* view = webkit_web_view_new_with_context(context);
    g_object_ref_sink(view);
    const auto age = zv::bench::process_age_ms();
    if (!age) return 1;
    std::printf("%.1f\n", *age);
    std::fflush(stdout);
    g_object_unref(view);
    g_object_unref(context);
    return 0;
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    std::printf("ready\n");
    std::fflush(stdout);
}

int window(int& argc, char**& argv) {
    gtk_init(&argc, &argv);
    GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(top), 800, 600);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(top), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    g_signal_connect(top, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>",
                              "about:blank");
    gtk_widget_show_all(top);
    gtk_main();
    return 0;
}

constexpr const char* kPlainPage = R"(<!doctype html>
<meta charset="utf-8">
<title>plain</title>
<style>body { margin: 0; background: #2d3540; color: #e8eaed; font: 14px sans-serif; }
h1 { font-size: 18px; margin: 16px; } p { margin: 16px; }</style>
<body><h1>An already-loaded window</h1><p>Plain text and a background, nothing more.</p></body>
)";

gboolean on_command(GIOChannel* input, GIOCondition, gpointer data) {
    GtkWidget* top = static_cast<GtkWidget*>(data);
    gchar* line = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(input, &line, &length, nullptr, nullptr);
    if (status != G_IO_STATUS_NORMAL) {
        g_free(line);
        gtk_main_quit();
        return FALSE;
    }
    if (std::strncmp(line, "show", 4) == 0) gtk_widget_show_all(top);
    if (std::strncmp(line, "hide", 4) == 0) gtk_widget_hide(top);
    g_free(line);
    return TRUE;
}

int hidden(int& argc, char**& argv) {
    gtk_init(&argc, &argv);
    if (argc < 6) return 2;
    GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(top), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(top), FALSE);
    gtk_widget_set_size_request(top, std::atoi(argv[2]), std::atoi(argv[3]));
    gtk_window_move(GTK_WINDOW(top), std::atoi(argv[4]), std::atoi(argv[5]));
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(top), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPlainPage, "about:blank");
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_command, top);
    gtk_main();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    g_setenv("NO_AT_BRIDGE", "1", FALSE);
    if (argc > 1 && std::strcmp(argv[1], "--startup") == 0) return startup();
    if (argc > 1 && std::strcmp(argv[1], "--hidden") == 0) return hidden(argc, argv);
    return window(argc, argv);
}
