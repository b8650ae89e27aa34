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
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
    g_setenv("NO_AT_BRIDGE", "1", FALSE);
    if (argc > 1 && std::strcmp(argv[1], "--startup") == 0) return startup();
    return window(argc, argv);
}
