/* The reference: a bare WebKitGTK window of the main window's size showing a page of the same
   background colour, with a small mark in its middle so its first painted frame can be seen. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static void on_load(WebKitWebView* v, WebKitLoadEvent ev, gpointer data) {
    (void)v;
    (void)data;
    if (ev != WEBKIT_LOAD_FINISHED) return;
    printf("loaded\n");
    fflush(stdout);
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "bare");
    gtk_window_set_default_size(GTK_WINDOW(win), 1440, 900);
    gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    GdkRGBA bg = {11 / 255.0, 13 / 255.0, 23 / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &bg);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    webkit_web_view_load_html(view,
                              "<!doctype html><html><body style=\"margin:0;height:100vh;background:#0b0d17;display:grid;"
                              "place-items:center\"><div style=\"width:104px;height:104px;border-radius:24px;"
                              "background:#e8eaf4\"></div></body></html>",
                              "about:blank");
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}
