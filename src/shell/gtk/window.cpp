#include "shell/gtk/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <variant>

#include "core/mutex.hpp"
#include "platform/files.hpp"
#include "platform/self_process.hpp"
#include "platform/utf8_path.hpp"
#include "shell/gtk/first_frame.hpp"

namespace shell::gtk {
namespace {

// A piece of work for the GTK main thread. GTK, WebKit and JavaScriptCore objects may only be
// touched there; other threads queue work with g_idle_add.
class GtkHost;
struct MainTask {
  GtkHost* host;
  std::function<void(bool window_alive)> run;
};

core::Status Done(const core::Result<std::monostate>& result) {
  if (!result) return core::Fail(result.error());
  return core::Ok();
}

class GtkHost final : public UiHost {
 public:
  ~GtkHost() override = default;

  void Attach(Runtime* runtime, GtkWindow* window, WebKitWebView* view) {
    runtime_ = runtime;
    window_ = window;
    view_ = view;
  }

  // Runs `fn` on the main thread and waits for its answer. Never called on the main thread.
  template <class T>
  core::Result<T> OnMain(std::function<void(std::shared_ptr<std::promise<core::Result<T>>>)> fn) {
    auto promise = std::make_shared<std::promise<core::Result<T>>>();
    auto future = promise->get_future();
    const bool queued = Queue([fn = std::move(fn), promise](bool alive) {
      if (!alive) {
        promise->set_value(core::Fail("the launcher's window is closed"));
        return;
      }
      fn(promise);
    });
    if (!queued) return core::Fail("the launcher's window is closed");
    return future.get();
  }

  core::Status Minimise() override {
    return Done(OnMain<std::monostate>([this](auto promise) {
      gtk_window_iconify(window_);
      promise->set_value(std::monostate{});
    }));
  }

  core::Result<bool> Reload() override {
    return OnMain<bool>([this](auto promise) {
      webkit_web_view_reload(view_);
      promise->set_value(true);
    });
  }

  core::Status StartDrag() override {
    return Done(OnMain<std::monostate>([this](auto promise) {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
      GdkSeat* seat = gdk_display_get_default_seat(display);
      GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
      if (pointer == nullptr) {
        promise->set_value(core::Fail("cannot move the window: no pointer"));
        return;
      }
      int x = 0;
      int y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
      runtime_->Debug(fmt::format("window drag from {},{}", x, y));
      promise->set_value(std::monostate{});
    }));
  }

  core::Result<std::string> MessageDialog(app::DialogKind kind, std::string_view title,
                                          std::string_view message) override {
    return OnMain<std::string>(
        [this, kind, title = std::string(title), message = std::string(message)](auto promise) {
          GtkWidget* dialog = gtk_message_dialog_new(
              window_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
              kind == app::DialogKind::kQuestion ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_ERROR,
              kind == app::DialogKind::kQuestion ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s",
              message.c_str());
          gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
          Respond(dialog, [promise, kind](GtkDialog*, int response) {
            if (kind == app::DialogKind::kError) {
              promise->set_value(std::string("Ok"));
            } else {
              promise->set_value(std::string(response == GTK_RESPONSE_YES ? "Yes" : "No"));
            }
          });
        });
  }

  core::Result<std::string> DirectoryDialog(std::string_view start,
                                            std::string_view title) override {
    return OnMain<std::string>([this, start = std::string(start),
                                title = std::string(title)](auto promise) {
      GtkWidget* dialog = gtk_file_chooser_dialog_new(
          title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
          GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
      gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
      gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
      const auto start_info = platform::Stat(platform::PathFromUtf8(start), /*follow_links=*/true);
      if (!start.empty() && start_info && start_info->type == platform::FileType::kDirectory) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
      }
      Respond(dialog, [promise](GtkDialog* d, int response) {
        std::string chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
            chosen = path;
            g_free(path);
          }
        }
        promise->set_value(std::move(chosen));
      });
    });
  }

  void Close() override {
    Queue([this](bool alive) {
      if (!alive || closing_) return;
      if (!runtime_->BeforeClose()) return;
      closing_ = true;
      gtk_widget_destroy(GTK_WIDGET(window_));  // "destroy" ends the main loop
    });
  }

  // Called by the window's delete-event (the window manager's close): closes unless the
  // before-close hook says no.
  bool AllowWindowManagerClose() {
    if (closing_) return true;
    if (!runtime_->BeforeClose()) return false;
    closing_ = true;
    return true;
  }

  // The window's "destroy": from now on no task touches it.
  void WindowDestroyed() { destroyed_ = true; }

  // After the main loop ended: work still queued learns that the window is gone.
  void Drain() {
    {
      core::MutexLock lock(mu_);
      window_gone_ = true;
    }
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  }

 private:
  // Queues work for the main thread; false when the window is already gone.
  bool Queue(std::function<void(bool)> fn) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    if (window_gone_) return false;
    auto* task = new MainTask{this, std::move(fn)};
    g_idle_add(
        [](gpointer data) -> gboolean {
          std::unique_ptr<MainTask> task(static_cast<MainTask*>(data));
          task->run(!task->host->destroyed_);
          return G_SOURCE_REMOVE;
        },
        task);
    return true;
  }

  // Shows a modal dialog without a nested main loop; `done` runs once with the response.
  template <class F>
  void Respond(GtkWidget* dialog, F done) {
    auto* callback = new std::function<void(GtkDialog*, int)>(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
          auto* cb = static_cast<std::function<void(GtkDialog*, int)>*>(data);
          if (*cb) {
            (*cb)(d, response);
            *cb = nullptr;  // a dialog answers once
          }
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        callback,
        +[](gpointer data, GClosure*) {
          auto* cb = static_cast<std::function<void(GtkDialog*, int)>*>(data);
          // Destroyed without an answer (the window closed): the caller still gets one.
          if (*cb) (*cb)(nullptr, GTK_RESPONSE_NONE);
          delete cb;
        },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
  }

  Runtime* runtime_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool closing_ = false;    // main thread only
  bool destroyed_ = false;  // main thread only
  core::Mutex mu_;
  bool window_gone_ GUARDED_BY(mu_) = false;
};

// The view's own directories, outside the home folder, removed when the window closes.
std::string MakeDataDirectory() {
  gchar* dir = g_dir_make_tmp("kestrune-webview-XXXXXX", nullptr);
  if (dir == nullptr) return {};
  std::string path = dir;
  g_free(dir);
  return path;
}

gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
  return TRUE;  // the web view's own context menu stays off
}

// The user's zoom controls stay off: Ctrl with the wheel or with +, - and 0 does nothing.
gboolean OnScroll(GtkWidget*, GdkEventScroll* event, gpointer) {
  return (event->state & GDK_CONTROL_MASK) != 0;
}
gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer) {
  if ((event->state & GDK_CONTROL_MASK) == 0) return FALSE;
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_minus:
    case GDK_KEY_0:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_KP_0:
      return TRUE;
    default:
      return FALSE;
  }
}

core::Status InitGtk() {
  if (gtk_init_check(nullptr, nullptr)) return core::Ok();
  const std::string display = platform::DisplayFromEnvironment();
  if (display.empty()) {
    return core::Fail(
        "cannot open the launcher's window: no display (DISPLAY is not set); start it with "
        "--browser to use the interface in a web browser");
  }
  return core::Fail(
      "cannot open the launcher's window: display \"{}\" cannot be opened; start it with "
      "--browser to use the interface in a web browser",
      display);
}

// Window building, step 1: the top-level window, fixed at its one size, centred, in its colour.
GtkWidget* BuildWindow(const WindowSettings& settings) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), settings.frameless ? FALSE : TRUE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), settings.always_on_top ? TRUE : FALSE);
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = settings.width;
  geometry.min_height = geometry.max_height = settings.height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry,
                                GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  GtkCssProvider* css = gtk_css_provider_new();
  const std::string background =
      fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", settings.background.r,
                  settings.background.g, settings.background.b, settings.background.a / 255.0);
  gtk_css_provider_load_from_data(css, background.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  return window;
}

// Window building, step 2: the web view with its own data directories (or none kept at all),
// its size, colour and zoom, and the user's zoom and context menu off.
WebKitWebView* BuildView(const WindowSettings& settings, const std::string& data_dir) {
  WebKitWebsiteDataManager* data_manager =
      data_dir.empty() ? webkit_website_data_manager_new_ephemeral()
                       : webkit_website_data_manager_new(
                             "base-data-directory", (data_dir + "/data").c_str(),
                             "base-cache-directory", (data_dir + "/cache").c_str(), nullptr);
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager, nullptr));
  g_object_unref(data_manager);
  GtkWidget* view_widget = webkit_web_view_new_with_context(context);
  g_object_unref(context);

  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  // A non-resizable GTK window ignores its default size; the view's request sets it.
  gtk_widget_set_size_request(view_widget, settings.width, settings.height);
  const GdkRGBA background{settings.background.r / 255.0, settings.background.g / 255.0,
                           settings.background.b / 255.0, settings.background.a / 255.0};
  webkit_web_view_set_background_color(view, &background);
  webkit_web_view_set_zoom_level(view, settings.zoom);
  WebKitSettings* web_settings = webkit_web_view_get_settings(view);
  webkit_settings_set_media_playback_requires_user_gesture(web_settings, FALSE);
  // Without a GPU, compositing mode renders through a software GL stack: the first frame comes
  // about a second later and the background video costs twice the processor time. The page is
  // one fixed 1060x650 view, which the plain software path draws well enough on any machine.
  webkit_settings_set_hardware_acceleration_policy(web_settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(web_settings, settings.debug_diagnostics);
  if (!settings.context_menu) {
    g_signal_connect(view, "context-menu", G_CALLBACK(OnContextMenu), nullptr);
  }
  if (!settings.user_zoom) {
    g_signal_connect(view, "scroll-event", G_CALLBACK(OnScroll), nullptr);
    g_signal_connect(view, "key-press-event", G_CALLBACK(OnKey), nullptr);
  }
  return view;
}

// Window building, step 3: the view goes into the window under its first frame, and the window's
// close and destroy reach the host (closing the window ends the application).
void ConnectWindow(GtkWidget* window, WebKitWebView* view, AssetTree assets, GtkHost& host,
                   Runtime& runtime) {
  AddViewUnderFirstFrame(window, view, assets);
  host.Attach(&runtime, GTK_WINDOW(window), view);
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     return static_cast<GtkHost*>(data)->AllowWindowManagerClose() ? FALSE : TRUE;
                   }),
                   &host);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<GtkHost*>(data)->WindowDestroyed();
                     gtk_main_quit();
                   }),
                   &host);
}

// Loads the page, shows the window and runs the main loop until the window is gone.
void ShowAndRun(GtkWidget* window, WebKitWebView* view, const WindowSettings& settings,
                Runtime& runtime, bool announce_address) {
  if (announce_address) {
    // The end-to-end tests reach the window's server the way browser mode tells its address.
    std::fputs(fmt::format("Interface: {}\n", runtime.url()).c_str(), stdout);
    std::fflush(stdout);
  }
  webkit_web_view_load_uri(view, runtime.url().c_str());
  if (!settings.start_hidden) gtk_widget_show_all(window);
  runtime.Debug("window shown");
  gtk_main();
}

}  // namespace

core::Result<Ending> RunWindow(RunOptions options) {
  RETURN_IF_ERROR(InitGtk());
  const WindowSettings settings = options.window;
  const bool test_routes = options.test_routes;
  const AssetTree assets = options.assets;
  auto host = std::make_unique<GtkHost>();
  auto runtime = std::make_unique<Runtime>(std::move(options), *host);
  // The server and the start-up hook start first, so start-up runs while the window appears.
  RETURN_IF_ERROR(runtime->Start());

  const std::string data_dir = MakeDataDirectory();
  GtkWidget* window = BuildWindow(settings);
  WebKitWebView* view = BuildView(settings, data_dir);
  ConnectWindow(window, view, assets, *host, *runtime);
  ShowAndRun(window, view, settings, *runtime, test_routes);
  host->Drain();

  const Ending ending = runtime->Finish();
  if (!data_dir.empty()) core::IgnoreError(platform::RemoveTree(platform::PathFromUtf8(data_dir)));
  if (ending == Ending::kWorkStillRunning) {
    static_cast<void>(runtime.release());
    static_cast<void>(host.release());
  }
  return ending;
}

}  // namespace shell::gtk
