#include "shell/webview/window.hpp"

#include <windows.h>

#include <WebView2.h>
#include <webview_uuids.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include "logger/logger.hpp"
#include "platform/internal/windows_text.hpp"
#include "platform/native_dialogs.hpp"
#include "platform/open_path.hpp"
#include "platform/user_dirs.hpp"
#include "shell/window_layout.hpp"

namespace shell::webview {
namespace {

constexpr wchar_t kWindowClass[] = L"KestruneLauncherWindow";
constexpr wchar_t kLoaderName[] = L"WebView2Loader.dll";

// Posted to the window's thread by the host's operations.
constexpr UINT kMinimise = WM_APP + 1;
constexpr UINT kReload = WM_APP + 2;
constexpr UINT kDrag = WM_APP + 3;

// No frame, no maximise, not resizable: the page draws its own header with minimise and close.
constexpr DWORD kWindowStyle = WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX;

// How long the window's thread waits for the web view to be made before another shell takes over.
constexpr DWORD kViewCreation = 30000;

using CreateEnvironmentFunction = decltype(&CreateCoreWebView2EnvironmentWithOptions);
using RuntimeVersionFunction = decltype(&GetAvailableCoreWebView2BrowserVersionString);

// The loader, from the program's own folder only: a DLL of that name elsewhere on the search path
// must not be run by an elevated launcher.
struct Loader {
  CreateEnvironmentFunction create_environment = nullptr;
  RuntimeVersionFunction runtime_version = nullptr;
};

const Loader& TheLoader() {
  static const Loader loader = [] {
    Loader found;
    wchar_t program[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return found;
    std::wstring path(program, length);
    path.erase(path.find_last_of(L'\\') + 1);
    path += kLoaderName;
    HMODULE dll = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (dll == nullptr) return found;
    found.create_environment = reinterpret_cast<CreateEnvironmentFunction>(
        reinterpret_cast<void*>(GetProcAddress(dll, "CreateCoreWebView2EnvironmentWithOptions")));
    found.runtime_version = reinterpret_cast<RuntimeVersionFunction>(reinterpret_cast<void*>(
        GetProcAddress(dll, "GetAvailableCoreWebView2BrowserVersionString")));
    return found;
  }();
  return loader;
}

// The DPI of the monitor the window is on (GetDpiForWindow is there from Windows 10 1607 on).
unsigned WindowDpi(HWND window) {
  using DpiForWindow = UINT(WINAPI*)(HWND);
  static const auto dpi_for_window = reinterpret_cast<DpiForWindow>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (dpi_for_window != nullptr) return dpi_for_window(window);
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  return static_cast<unsigned>(dpi);
}

core::Error HresultError(std::string_view what, HRESULT hr) {
  return core::Errorf("{} (HRESULT 0x{:08x})", what, static_cast<unsigned>(hr));
}

// An owned reference to a COM object.
template <typename T>
class Com {
 public:
  Com() = default;
  ~Com() { Reset(); }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  void Reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  void Share(T* p) {
    Reset();
    p_ = p;
    if (p_ != nullptr) p_->AddRef();
  }
  T** Out() {
    Reset();
    return &p_;
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A completion or event handler whose Invoke runs `fn`.
template <typename Interface, typename... Args>
class Callback final : public Interface {
 public:
  explicit Callback(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(Interface)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(Args...)> fn_;
};

// Hands a new handler to `add` (which takes its own reference) and drops ours.
template <typename Interface, typename... Args, typename Add, typename Fn>
HRESULT WithHandler(Add add, Fn fn) {
  auto* handler = new Callback<Interface, Args...>(std::function<HRESULT(Args...)>(std::move(fn)));
  const HRESULT hr = add(handler);
  handler->Release();
  return hr;
}

std::string TakeText(LPWSTR text) {
  if (text == nullptr) return "";
  std::string narrow = platform::internal::Narrow(text);
  CoTaskMemFree(text);
  return narrow;
}

bool IsWebAddress(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://");
}

class WebViewHost final : public UiHost {
 public:
  explicit WebViewHost(const WindowSettings& window) : window_(window) {}
  ~WebViewHost() override;

  // Makes the window (hidden) and its web view; pumps the window's messages until both exist.
  [[nodiscard]] core::Status Create(const std::filesystem::path& data_folder);
  // Shows the window with the page at `url` and runs its message loop until it is destroyed.
  void Run(Runtime& runtime, const std::string& url);

  core::Status Minimise() override { return Post(kMinimise); }
  core::Result<bool> Reload() override {
    RETURN_IF_ERROR(Post(kReload));
    return true;
  }
  core::Status StartDrag() override { return Post(kDrag); }
  core::Result<std::string> MessageDialog(app::DialogKind kind, std::string_view title,
                                          std::string_view message) override {
    return platform::ShowMessageBox(kind == app::DialogKind::kQuestion
                                        ? platform::MessageBoxKind::kQuestion
                                        : platform::MessageBoxKind::kError,
                                    title, message);
  }
  core::Result<std::string> DirectoryDialog(std::string_view start,
                                            std::string_view title) override {
    return platform::ShowFolderPicker(start, title);
  }
  void Close() override { static_cast<void>(Post(WM_CLOSE)); }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);
  core::Status Post(UINT message);
  core::Status MakeWindow();
  void PlaceOnMonitor();
  void FitView();
  HRESULT ViewCreated(HRESULT hr, ICoreWebView2Controller* controller);
  core::Status ConfigureView();
  void AddEventHandlers();
  bool IsOwnPage(std::string_view url) const { return url.starts_with(origin_); }
  void Drag();

  const WindowSettings window_;
  std::atomic<HWND> hwnd_{nullptr};
  Runtime* runtime_ = nullptr;
  Com<ICoreWebView2Environment> environment_;
  Com<ICoreWebView2Controller> controller_;
  Com<ICoreWebView2> view_;
  HRESULT creation_ = S_FALSE;  // S_FALSE while the web view is being made
  std::string origin_;          // "http://127.0.0.1:<port>/"
  bool reloaded_after_failure_ = false;
};

WebViewHost::~WebViewHost() {
  platform::SetDialogOwner(0);
  if (controller_) controller_->Close();
  view_.Reset();
  controller_.Reset();
  environment_.Reset();
  if (HWND window = hwnd_.exchange(nullptr); window != nullptr) DestroyWindow(window);
}

core::Status WebViewHost::Post(UINT message) {
  HWND window = hwnd_.load();
  if (window == nullptr || !PostMessageW(window, message, 0, 0)) {
    return core::Fail("the launcher's window is not open");
  }
  return core::Ok();
}

core::Status WebViewHost::MakeWindow() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = &WebViewHost::WindowProc;
  window_class.hInstance = instance;
  window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  window_class.hIconSm = window_class.hIcon;
  window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  window_class.hbrBackground =
      CreateSolidBrush(RGB(window_.background.r, window_.background.g, window_.background.b));
  window_class.lpszClassName = kWindowClass;
  if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return core::Fail(
        HresultError("cannot register the window's class", HRESULT_FROM_WIN32(GetLastError())));
  }
  ASSIGN_OR_RETURN(const std::wstring title, platform::internal::Widen(window_.title));
  // On the task bar like any program's window, though it is a popup.
  HWND window = CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, title.c_str(), kWindowStyle,
                                CW_USEDEFAULT, CW_USEDEFAULT, window_.width, window_.height,
                                nullptr, nullptr, instance, this);
  if (window == nullptr) {
    return core::Fail(
        HresultError("cannot make the launcher's window", HRESULT_FROM_WIN32(GetLastError())));
  }
  hwnd_.store(window);
  PlaceOnMonitor();
  return core::Ok();
}

// Centred on the work area of the monitor the window opens on, at that monitor's scale.
void WebViewHost::PlaceOnMonitor() {
  HWND window = hwnd_.load();
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const Rect place = CentredRect(
      {monitor.rcWork.left, monitor.rcWork.top, monitor.rcWork.right, monitor.rcWork.bottom},
      ScaledSize(window_.width, window_.height, WindowDpi(window)));
  SetWindowPos(window, nullptr, place.left, place.top, place.right - place.left,
               place.bottom - place.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

void WebViewHost::FitView() {
  if (!controller_) return;
  RECT client{};
  GetClientRect(hwnd_.load(), &client);
  controller_->put_Bounds(client);
}

core::Status WebViewHost::Create(const std::filesystem::path& data_folder) {
  const Loader& loader = TheLoader();
  if (loader.create_environment == nullptr) {
    return core::Fail("the web view's loader (WebView2Loader.dll) is missing beside the program");
  }
  RETURN_IF_ERROR(platform::EnsurePrivateDirectory(data_folder),
                  "cannot make the web view's data folder");
  RETURN_IF_ERROR(MakeWindow());
  const HRESULT started = WithHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                      HRESULT, ICoreWebView2Environment*>(
      [&](auto* handler) {
        return loader.create_environment(nullptr, data_folder.c_str(), nullptr, handler);
      },
      [this](HRESULT hr, ICoreWebView2Environment* environment) -> HRESULT {
        if (FAILED(hr) || environment == nullptr) {
          creation_ = FAILED(hr) ? hr : E_POINTER;
          return S_OK;
        }
        environment_.Share(environment);
        const HRESULT asked = WithHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                          HRESULT, ICoreWebView2Controller*>(
            [&](auto* handler) {
              return environment->CreateCoreWebView2Controller(hwnd_.load(), handler);
            },
            [this](HRESULT hr, ICoreWebView2Controller* controller) {
              return ViewCreated(hr, controller);
            });
        if (FAILED(asked)) creation_ = asked;
        return S_OK;
      });
  if (FAILED(started)) return core::Fail(HresultError("cannot start the web view", started));
  // The runtime answers through the window's messages.
  const DWORD deadline = GetTickCount() + kViewCreation;
  MSG message;
  while (creation_ == S_FALSE && GetTickCount() < deadline) {
    if (MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT) != WAIT_OBJECT_0) continue;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  if (creation_ == S_FALSE) return core::Fail("the web view was not made in time");
  if (FAILED(creation_)) return core::Fail(HresultError("cannot make the web view", creation_));
  return ConfigureView();
}

HRESULT WebViewHost::ViewCreated(HRESULT hr, ICoreWebView2Controller* controller) {
  if (FAILED(hr) || controller == nullptr) {
    creation_ = FAILED(hr) ? hr : E_POINTER;
    return S_OK;
  }
  controller_.Share(controller);
  const HRESULT got = controller->get_CoreWebView2(view_.Out());
  creation_ = FAILED(got) ? got : (view_ ? S_OK : E_POINTER);
  return S_OK;
}

// What a browser offers and the launcher's window must not: its menus, bars, zoom and keys.
core::Status WebViewHost::ConfigureView() {
  Com<ICoreWebView2Settings> settings;
  HRESULT hr = view_->get_Settings(settings.Out());
  if (FAILED(hr) || !settings)
    return core::Fail(HresultError("cannot reach the web view's settings", hr));
#ifdef NDEBUG
  constexpr BOOL kDevTools = FALSE;
#else
  constexpr BOOL kDevTools = TRUE;
#endif
  settings->put_AreDefaultContextMenusEnabled(window_.context_menu ? TRUE : FALSE);
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_IsZoomControlEnabled(window_.user_zoom ? TRUE : FALSE);
  settings->put_AreDevToolsEnabled(kDevTools);
  Com<ICoreWebView2Settings3> keys;
  if (SUCCEEDED(settings->QueryInterface(__uuidof(ICoreWebView2Settings3),
                                         reinterpret_cast<void**>(keys.Out())))) {
    keys->put_AreBrowserAcceleratorKeysEnabled(kDevTools);
  }
  controller_->put_ZoomFactor(window_.zoom);
  Com<ICoreWebView2Controller2> colours;
  if (SUCCEEDED(controller_->QueryInterface(__uuidof(ICoreWebView2Controller2),
                                            reinterpret_cast<void**>(colours.Out())))) {
    colours->put_DefaultBackgroundColor(
        {window_.background.a, window_.background.r, window_.background.g, window_.background.b});
  }
  AddEventHandlers();
  FitView();
  return core::Ok();
}

void WebViewHost::AddEventHandlers() {
  EventRegistrationToken token;
  // New windows and outside links open in the default browser; the window shows only its page.
  WithHandler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
              ICoreWebView2NewWindowRequestedEventArgs*>(
      [&](auto* handler) { return view_->add_NewWindowRequested(handler, &token); },
      [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
        args->put_Handled(TRUE);
        LPWSTR uri = nullptr;
        args->get_Uri(&uri);
        const std::string url = TakeText(uri);
        if (IsWebAddress(url)) core::IgnoreError(platform::OpenUrl(url));
        return S_OK;
      });
  WithHandler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
              ICoreWebView2NavigationStartingEventArgs*>(
      [&](auto* handler) { return view_->add_NavigationStarting(handler, &token); },
      [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
        LPWSTR uri = nullptr;
        args->get_Uri(&uri);
        const std::string url = TakeText(uri);
        if (IsOwnPage(url)) return S_OK;
        args->put_Cancel(TRUE);
        if (IsWebAddress(url)) core::IgnoreError(platform::OpenUrl(url));
        return S_OK;
      });
  // A page process that died leaves a blank window: it is reported and reloaded, once.
  WithHandler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
              ICoreWebView2ProcessFailedEventArgs*>(
      [&](auto* handler) { return view_->add_ProcessFailed(handler, &token); },
      [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
        args->get_ProcessFailedKind(&kind);
        const bool reload = !reloaded_after_failure_;
        const std::string what =
            fmt::format("The window's page process failed (kind {}){}", static_cast<int>(kind),
                        reload ? "; reloading the page" : "; not reloading");
        logger::Error(what);
        if (runtime_ != nullptr) runtime_->Debug(what);
        if (reload) {
          reloaded_after_failure_ = true;
          view_->Reload();
        }
        return S_OK;
      });
}

// The page's drag regions move the window as its title bar would, on every runtime version.
void WebViewHost::Drag() {
  HWND window = hwnd_.load();
  ReleaseCapture();
  SendMessageW(window, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

LRESULT CALLBACK WebViewHost::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* host = reinterpret_cast<WebViewHost*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (host == nullptr || host->hwnd_.load() != window) {
    return DefWindowProcW(window, message, wparam, lparam);
  }
  return host->Handle(message, wparam, lparam);
}

LRESULT WebViewHost::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  HWND window = hwnd_.load();
  switch (message) {
    case kMinimise:
      ShowWindow(window, SW_MINIMIZE);
      return 0;
    case kReload:
      if (view_) view_->Reload();
      return 0;
    case kDrag:
      Drag();
      return 0;
    case WM_SIZE:
      FitView();
      return 0;
    case WM_SETFOCUS:
      // The keys go to the page, not to the empty window around it.
      if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case WM_DPICHANGED: {
      // Kept at its one size, at the new scale, where the system suggests.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      const Size size = ScaledSize(window_.width, window_.height, HIWORD(wparam));
      SetWindowPos(window, nullptr, suggested->left, suggested->top, size.width, size.height,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_CLOSE:
      if (runtime_ == nullptr || runtime_->BeforeClose()) DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      platform::SetDialogOwner(0);
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

void WebViewHost::Run(Runtime& runtime, const std::string& url) {
  runtime_ = &runtime;
  const std::size_t path = url.find('/', url.find("//") + 2);
  origin_ = url.substr(0, path == std::string::npos ? url.size() : path + 1);
  HWND window = hwnd_.load();
  platform::SetDialogOwner(reinterpret_cast<std::uintptr_t>(window));
  if (auto wide = platform::internal::Widen(url)) view_->Navigate(wide->c_str());
  ShowWindow(window, SW_SHOWNORMAL);
  UpdateWindow(window);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (controller_) controller_->Close();
  view_.Reset();
  controller_.Reset();
  hwnd_.store(nullptr);
}

}  // namespace

bool RuntimeInstalled() {
  const Loader& loader = TheLoader();
  if (loader.runtime_version == nullptr) return false;
  LPWSTR version = nullptr;
  const HRESULT hr = loader.runtime_version(nullptr, &version);
  const std::string text = TakeText(version);
  return SUCCEEDED(hr) && !text.empty();
}

core::Result<Ending> RunWindow(RunOptions options, const std::filesystem::path& data_folder) {
  // The web view's runtime wants a single-threaded apartment on the window's thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  auto host = std::make_unique<WebViewHost>(options.window);
  if (auto made = host->Create(data_folder); !made) {
    host.reset();
    if (SUCCEEDED(com)) CoUninitialize();
    return core::Fail(made.error());
  }
  auto runtime = std::make_unique<Runtime>(std::move(options), *host);
  RETURN_IF_ERROR(runtime->Start());
  host->Run(*runtime, runtime->url());
  const Ending ending = runtime->Finish();
  if (ending == Ending::kWorkStillRunning) {
    // Threads still use both; they end with the process, which the caller ends at once.
    static_cast<void>(runtime.release());
    static_cast<void>(host.release());
    return ending;
  }
  runtime.reset();
  host.reset();
  if (SUCCEEDED(com)) CoUninitialize();
  return ending;
}

}  // namespace shell::webview
