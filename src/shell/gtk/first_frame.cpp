#include "shell/gtk/first_frame.hpp"

#include <algorithm>

namespace shell::gtk {
namespace {

// Where the page puts its header and status bar (1060x650, see the page's styles): the header is
// a rounded bar 20 px from the top, 90% wide; the status bar a panel along the bottom.
constexpr double kHeaderLeft = 53, kHeaderTop = 20, kHeaderWidth = 954, kHeaderHeight = 58;
constexpr double kStatusTop = 560;
// How long the frame stays after the page's load has finished: the view draws its first frame
// of the page a moment after that.
constexpr unsigned kLingerMs = 150;

struct FirstFrame {
  GdkPixbuf* poster = nullptr;  // owned
  GtkWidget* area = nullptr;
  guint linger = 0;
};

GdkPixbuf* LoadPoster(AssetTree assets) {
  const Asset* asset = FindAsset(assets, "/assets/poster.jpg");
  if (asset == nullptr) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* poster = nullptr;
  if (gdk_pixbuf_loader_write(loader, asset->data, asset->size, nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    poster = gdk_pixbuf_loader_get_pixbuf(loader);
    if (poster != nullptr) g_object_ref(poster);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return poster;
}

// The poster scaled to cover the area and centred, as the page's video shows it.
void DrawPoster(cairo_t* cr, GdkPixbuf* poster, double width, double height) {
  const double pw = gdk_pixbuf_get_width(poster), ph = gdk_pixbuf_get_height(poster);
  const double scale = std::max(width / pw, height / ph);
  cairo_save(cr);
  cairo_translate(cr, (width - pw * scale) / 2, (height - ph * scale) / 2);
  cairo_scale(cr, scale, scale);
  gdk_cairo_set_source_pixbuf(cr, poster, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

void DrawShade(cairo_t* cr, double height) {
  cairo_pattern_t* shade = cairo_pattern_create_linear(0, 0, 0, height);
  cairo_pattern_add_color_stop_rgba(shade, 0.0, 0, 0, 0, 0.6);
  cairo_pattern_add_color_stop_rgba(shade, 0.5, 0, 0, 0, 0.45);
  cairo_pattern_add_color_stop_rgba(shade, 1.0, 0, 0, 0, 0.75);
  cairo_set_source(cr, shade);
  cairo_paint(cr);
  cairo_pattern_destroy(shade);
}

// The page's panels: white at 10% with a border of the same.
void DrawPanels(cairo_t* cr, double width, double height) {
  const double r = kHeaderHeight / 2;
  cairo_new_sub_path(cr);
  cairo_arc(cr, kHeaderLeft + kHeaderWidth - r, kHeaderTop + r, r, -G_PI / 2, G_PI / 2);
  cairo_arc(cr, kHeaderLeft + r, kHeaderTop + r, r, G_PI / 2, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_rectangle(cr, 0, kStatusTop, width, height - kStatusTop);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.1);
  cairo_fill_preserve(cr);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

gboolean OnDraw(GtkWidget* area, cairo_t* cr, gpointer data) {
  const auto* frame = static_cast<FirstFrame*>(data);
  const double width = gtk_widget_get_allocated_width(area);
  const double height = gtk_widget_get_allocated_height(area);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  if (frame->poster != nullptr) DrawPoster(cr, frame->poster, width, height);
  DrawShade(cr, height);
  DrawPanels(cr, width, height);
  return TRUE;
}

void RemoveFrame(FirstFrame* frame) {
  if (frame->area == nullptr) return;
  GtkWidget* area = frame->area;
  g_signal_handlers_disconnect_by_data(area, frame);
  g_object_remove_weak_pointer(G_OBJECT(area), reinterpret_cast<gpointer*>(&frame->area));
  frame->area = nullptr;
  gtk_widget_destroy(area);
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* frame = static_cast<FirstFrame*>(data);
  if (event != WEBKIT_LOAD_FINISHED || frame->area == nullptr || frame->linger != 0) return;
  frame->linger = g_timeout_add(
      kLingerMs,
      +[](gpointer data) -> gboolean {
        auto* frame = static_cast<FirstFrame*>(data);
        frame->linger = 0;
        RemoveFrame(frame);
        return G_SOURCE_REMOVE;
      },
      frame);
}

void FreeFrame(gpointer data, GClosure*) {
  auto* frame = static_cast<FirstFrame*>(data);
  if (frame->linger != 0) g_source_remove(frame->linger);
  if (frame->area != nullptr) {
    g_signal_handlers_disconnect_by_data(frame->area, frame);
    g_object_remove_weak_pointer(G_OBJECT(frame->area), reinterpret_cast<gpointer*>(&frame->area));
  }
  if (frame->poster != nullptr) g_object_unref(frame->poster);
  delete frame;
}

}  // namespace

void AddViewUnderFirstFrame(GtkWidget* window, WebKitWebView* view, AssetTree assets) {
  auto* frame = new FirstFrame{.poster = LoadPoster(assets), .area = gtk_drawing_area_new()};
  // The area may go first (with the window): the frame then forgets it.
  g_object_add_weak_pointer(G_OBJECT(frame->area), reinterpret_cast<gpointer*>(&frame->area));
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), frame->area);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  g_signal_connect(frame->area, "draw", G_CALLBACK(OnDraw), frame);
  // The frame's state lives as long as the view's signal handler: freed with the view.
  g_signal_connect_data(view, "load-changed", G_CALLBACK(OnLoadChanged), frame, FreeFrame,
                        GConnectFlags(0));
}

}  // namespace shell::gtk
