// A stand-in for the web view's loader and runtime, for the window's tests under wine (which cannot
// run the real runtime). Built from the SDK's own header in its C form, so that every interface's
// layout is the header's; the calls the launcher makes are answered and written, one line each, to
// the file KESTRUNE_WEBVIEW_STANDIN_LOG names. Every other method answers E_NOTIMPL.
//
// KESTRUNE_WEBVIEW_STANDIN_RUNTIME: "missing" (no runtime installed), "broken" (the environment
// cannot be made), else a working runtime. StandInRaise lets a test fire the web view's events.
#define CINTERFACE
#define COBJMACROS
#include <windows.h>

#include <WebView2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Keeps lines from different threads whole and one after another in the log.
std::mutex log_mu;

std::string Narrow(const wchar_t* text) {
  if (text == nullptr) return "(null)";
  // With -1 as the input length the count includes the terminator: "abc" gives 4 and a string of 3
  // characters. A failed conversion gives 0 and ends as an empty string.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(size > 0 ? size - 1 : 0, '\0');
  // The terminator written here lands on the string's own one, just past its last character. Size
  // 1 means an empty text, with nothing to convert.
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), size, nullptr, nullptr);
  return narrow;
}

// Opens and closes the file for each line, so a line has been handed to the system by the time the
// recorded call returns and a test can read it at once. Without the variable, or when the file
// cannot be opened, the line is dropped.
void Record(const std::string& line) {
  const char* path = std::getenv("KESTRUNE_WEBVIEW_STANDIN_LOG");
  if (path == nullptr) return;
  std::lock_guard lock(log_mu);
  if (FILE* file = std::fopen(path, "ab")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

// Read afresh at each call rather than once at load.
std::string Mode() {
  const char* mode = std::getenv("KESTRUNE_WEBVIEW_STANDIN_RUNTIME");
  return mode == nullptr ? "" : mode;
}

HRESULT STDMETHODCALLTYPE NotImplemented() {
  return E_NOTIMPL;
}

// A vtable of the header's layout whose every slot answers E_NOTIMPL (on x64 the caller cleans up
// its arguments, so one function serves every slot); the stand-in then sets the slots it answers.
template <typename Vtbl>
Vtbl Unanswered() {
  Vtbl table;
  void** slots = reinterpret_cast<void**>(&table);
  // The table is treated as a plain array of pointers, which holds for the header's C tables of
  // function pointers: one of 80 bytes has 10 slots on x64. The loop must cover them all, since
  // the table starts uninitialised.
  for (std::size_t i = 0; i < sizeof(Vtbl) / sizeof(void*); ++i) {
    slots[i] = reinterpret_cast<void*>(&NotImplemented);
  }
  return table;
}

// Objects that live for the whole process: reference counts are answered, never acted on.
template <typename T>
ULONG STDMETHODCALLTYPE Count(T*) {
  // Release never reaches 0, so the static objects below can be handed out without AddRef and
  // survive any number of releases.
  return 1;
}

// Answers every interface ID with the same object. That suits T's own interface and those it
// derives from, whose slots are the leading part of T's table; a caller asking for a newer
// interface needs a larger table here first.
template <typename T>
HRESULT STDMETHODCALLTYPE Self(T* self, REFIID, void** out) {
  *out = self;
  return S_OK;
}

// One slot per event, filled by the add_ methods through Keep and read by StandInRaise. A later
// registration replaces the earlier one, and null means that nobody has registered.
ICoreWebView2NewWindowRequestedEventHandler* new_window_handler = nullptr;
ICoreWebView2NavigationStartingEventHandler* navigation_handler = nullptr;
ICoreWebView2ProcessFailedEventHandler* failure_handler = nullptr;

// --- settings ---------------------------------------------------------------------------------

#define STANDIN_FLAG(member)                                                    \
  HRESULT STDMETHODCALLTYPE Put_##member(ICoreWebView2Settings3*, BOOL value) { \
    Record(std::string("settings " #member "=") + (value ? "true" : "false"));  \
    return S_OK;                                                                \
  }
// Each line defines one setter, Put_ and the member's name, that logs for example "settings
// IsStatusBarEnabled=false". The value is only logged, not stored.
STANDIN_FLAG(AreDefaultContextMenusEnabled)
STANDIN_FLAG(IsStatusBarEnabled)
STANDIN_FLAG(IsZoomControlEnabled)
STANDIN_FLAG(AreDevToolsEnabled)
STANDIN_FLAG(AreBrowserAcceleratorKeysEnabled)
#undef STANDIN_FLAG

ICoreWebView2Settings3Vtbl settings_table = [] {
  // Runs during the module's static initialisation, so the table is complete before an exported
  // function can be called. The same holds for the other tables.
  auto table = Unanswered<ICoreWebView2Settings3Vtbl>();
  table.QueryInterface = &Self<ICoreWebView2Settings3>;
  table.AddRef = &Count<ICoreWebView2Settings3>;
  table.Release = &Count<ICoreWebView2Settings3>;
  table.put_AreDefaultContextMenusEnabled = &Put_AreDefaultContextMenusEnabled;
  table.put_IsStatusBarEnabled = &Put_IsStatusBarEnabled;
  table.put_IsZoomControlEnabled = &Put_IsZoomControlEnabled;
  table.put_AreDevToolsEnabled = &Put_AreDevToolsEnabled;
  table.put_AreBrowserAcceleratorKeysEnabled = &Put_AreBrowserAcceleratorKeysEnabled;
  return table;
}();
// In the C form an object is just a pointer to its table. GetSettings hands this one out as the
// base ICoreWebView2Settings, which works because a derived interface's table begins with the
// base's slots; QueryInterface then leads back to Settings3.
ICoreWebView2Settings3 settings{&settings_table};

// --- the web view -----------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE GetSettings(ICoreWebView2*, ICoreWebView2Settings** out) {
  *out = reinterpret_cast<ICoreWebView2Settings*>(&settings);
  return S_OK;
}

// Only logs the address: nothing loads and no NavigationStarting follows. A test that wants the
// event fires it through StandInRaise.
HRESULT STDMETHODCALLTYPE Navigate(ICoreWebView2*, LPCWSTR uri) {
  Record("navigate " + Narrow(uri));
  return S_OK;
}

HRESULT STDMETHODCALLTYPE Reload(ICoreWebView2*) {
  Record("reload");
  return S_OK;
}

template <typename Handler>
HRESULT Keep(Handler** slot, Handler* handler, EventRegistrationToken* token, const char* name) {
  handler->lpVtbl->AddRef(handler);
  *slot = handler;
  // Every registration gets the same token. The remove_ slots are left at E_NOTIMPL, so nothing
  // here looks it up.
  token->value = 1;
  Record(std::string("add ") + name);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE AddNewWindow(ICoreWebView2*,
                                       ICoreWebView2NewWindowRequestedEventHandler* handler,
                                       EventRegistrationToken* token) {
  return Keep(&new_window_handler, handler, token, "NewWindowRequested");
}

HRESULT STDMETHODCALLTYPE AddNavigation(ICoreWebView2*,
                                        ICoreWebView2NavigationStartingEventHandler* handler,
                                        EventRegistrationToken* token) {
  return Keep(&navigation_handler, handler, token, "NavigationStarting");
}

HRESULT STDMETHODCALLTYPE AddFailure(ICoreWebView2*,
                                     ICoreWebView2ProcessFailedEventHandler* handler,
                                     EventRegistrationToken* token) {
  return Keep(&failure_handler, handler, token, "ProcessFailed");
}

// Registration goes through the three add_ slots, and the matching events come from StandInRaise.
// A method the launcher starts to use must be set here, or it gets E_NOTIMPL.
ICoreWebView2Vtbl view_table = [] {
  auto table = Unanswered<ICoreWebView2Vtbl>();
  table.QueryInterface = &Self<ICoreWebView2>;
  table.AddRef = &Count<ICoreWebView2>;
  table.Release = &Count<ICoreWebView2>;
  table.get_Settings = &GetSettings;
  table.Navigate = &Navigate;
  table.Reload = &Reload;
  table.add_NewWindowRequested = &AddNewWindow;
  table.add_NavigationStarting = &AddNavigation;
  table.add_ProcessFailed = &AddFailure;
  return table;
}();
ICoreWebView2 view{&view_table};

// --- the controller ---------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE PutBounds(ICoreWebView2Controller2*, RECT bounds) {
  // Logs the size and not the position: left 10, top 20, right 810, bottom 620 gives "bounds
  // 800x600".
  Record("bounds " + std::to_string(bounds.right - bounds.left) + "x" +
         std::to_string(bounds.bottom - bounds.top));
  return S_OK;
}

// std::to_string writes six decimals, so 1.25 is logged as "zoom 1.250000"; a test must compare
// with that form.
HRESULT STDMETHODCALLTYPE PutZoom(ICoreWebView2Controller2*, double zoom) {
  Record("zoom " + std::to_string(zoom));
  return S_OK;
}

HRESULT STDMETHODCALLTYPE GetView(ICoreWebView2Controller2*, ICoreWebView2** out) {
  *out = &view;
  return S_OK;
}

// Nothing is torn down: the controller and the view are static and still answer after this.
HRESULT STDMETHODCALLTYPE CloseController(ICoreWebView2Controller2*) {
  Record("close");
  return S_OK;
}

// Logged in the order red, green, blue, alpha, although the struct begins with alpha. The bytes
// are written as decimal numbers: an opaque 16, 24, 32 gives "background 16,24,32,255".
HRESULT STDMETHODCALLTYPE PutBackground(ICoreWebView2Controller2*, COREWEBVIEW2_COLOR colour) {
  Record("background " + std::to_string(colour.R) + "," + std::to_string(colour.G) + "," +
         std::to_string(colour.B) + "," + std::to_string(colour.A));
  return S_OK;
}

// Built on the Controller2 table because put_DefaultBackgroundColor is not in the first version of
// the interface.
ICoreWebView2Controller2Vtbl controller_table = [] {
  auto table = Unanswered<ICoreWebView2Controller2Vtbl>();
  table.QueryInterface = &Self<ICoreWebView2Controller2>;
  table.AddRef = &Count<ICoreWebView2Controller2>;
  table.Release = &Count<ICoreWebView2Controller2>;
  table.put_Bounds = &PutBounds;
  table.put_ZoomFactor = &PutZoom;
  table.get_CoreWebView2 = &GetView;
  table.Close = &CloseController;
  table.put_DefaultBackgroundColor = &PutBackground;
  return table;
}();
ICoreWebView2Controller2 controller{&controller_table};

// --- the environment --------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE
CreateController(ICoreWebView2Environment*, HWND parent,
                 ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  char line[64];
  std::snprintf(line, sizeof line, "controller parent %p", static_cast<void*>(parent));
  Record(line);
  // The handler runs before this method returns, whereas the real runtime calls it later from the
  // message loop. The caller must therefore have everything its handler uses ready before asking
  // for a controller. The result returned is the handler's own.
  return handler->lpVtbl->Invoke(handler, S_OK,
                                 reinterpret_cast<ICoreWebView2Controller*>(&controller));
}

ICoreWebView2EnvironmentVtbl environment_table = [] {
  auto table = Unanswered<ICoreWebView2EnvironmentVtbl>();
  table.QueryInterface = &Self<ICoreWebView2Environment>;
  table.AddRef = &Count<ICoreWebView2Environment>;
  table.Release = &Count<ICoreWebView2Environment>;
  table.CreateCoreWebView2Controller = &CreateController;
  return table;
}();
// Stateless like the other objects, so repeated requests for an environment can share it.
ICoreWebView2Environment environment{&environment_table};

// --- event arguments the tests raise ----------------------------------------------------------

std::wstring event_uri;

// Serves get_Uri of two argument types; their self pointer is not used, hence void* here and the
// casts in the tables. By COM's rule the caller frees the copy with CoTaskMemFree. The size counts
// the terminator: 3 characters take (3 + 1) * 2 = 8 bytes.
HRESULT STDMETHODCALLTYPE CopyUri(void*, LPWSTR* out) {
  const std::size_t bytes = (event_uri.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  std::memcpy(*out, event_uri.c_str(), bytes);
  return S_OK;
}

// The handler's decision goes to the log, which is where a test can see it; no window is opened or
// held back.
HRESULT STDMETHODCALLTYPE NewWindowHandled(ICoreWebView2NewWindowRequestedEventArgs*,
                                           BOOL handled) {
  Record(std::string("new-window handled=") + (handled ? "true" : "false"));
  return S_OK;
}

// As with new windows, the decision is only logged, since no navigation is under way.
HRESULT STDMETHODCALLTYPE NavigationCancel(ICoreWebView2NavigationStartingEventArgs*, BOOL cancel) {
  Record(std::string("navigation cancel=") + (cancel ? "true" : "false"));
  return S_OK;
}

// The kind is fixed, so each raised failure reports an exited render process.
HRESULT STDMETHODCALLTYPE FailureKind(ICoreWebView2ProcessFailedEventArgs*,
                                      COREWEBVIEW2_PROCESS_FAILED_KIND* kind) {
  *kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
  return S_OK;
}

// QueryInterface is not set in the argument tables and answers E_NOTIMPL, so a handler can use
// only the interface it is given.
ICoreWebView2NewWindowRequestedEventArgsVtbl new_window_args_table = [] {
  auto table = Unanswered<ICoreWebView2NewWindowRequestedEventArgsVtbl>();
  table.AddRef = &Count<ICoreWebView2NewWindowRequestedEventArgs>;
  table.Release = &Count<ICoreWebView2NewWindowRequestedEventArgs>;
  table.get_Uri = reinterpret_cast<decltype(table.get_Uri)>(&CopyUri);
  table.put_Handled = &NewWindowHandled;
  return table;
}();
ICoreWebView2NewWindowRequestedEventArgs new_window_args{&new_window_args_table};

ICoreWebView2NavigationStartingEventArgsVtbl navigation_args_table = [] {
  auto table = Unanswered<ICoreWebView2NavigationStartingEventArgsVtbl>();
  table.AddRef = &Count<ICoreWebView2NavigationStartingEventArgs>;
  table.Release = &Count<ICoreWebView2NavigationStartingEventArgs>;
  table.get_Uri = reinterpret_cast<decltype(table.get_Uri)>(&CopyUri);
  table.put_Cancel = &NavigationCancel;
  return table;
}();
ICoreWebView2NavigationStartingEventArgs navigation_args{&navigation_args_table};

// Offers the failure kind alone; any other detail a handler asks for answers E_NOTIMPL.
ICoreWebView2ProcessFailedEventArgsVtbl failure_args_table = [] {
  auto table = Unanswered<ICoreWebView2ProcessFailedEventArgsVtbl>();
  table.AddRef = &Count<ICoreWebView2ProcessFailedEventArgs>;
  table.Release = &Count<ICoreWebView2ProcessFailedEventArgs>;
  table.get_ProcessFailedKind = &FailureKind;
  return table;
}();
ICoreWebView2ProcessFailedEventArgs failure_args{&failure_args_table};

}  // namespace

// The loader's two entry points the launcher uses.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  *version = nullptr;
  // Logged before the mode is looked at, so the call shows up even when the runtime is "missing".
  // The output is already null by then, which is what a failing call leaves behind.
  Record("version");
  if (Mode() == "missing") return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  // An array rather than a pointer, so sizeof gives the whole text with its terminator: 17
  // characters of 2 bytes, 34 in all. The caller frees the copy with CoTaskMemFree.
  const wchar_t text[] = L"0.0.0.0 stand-in";
  *version = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof text));
  std::memcpy(*version, text, sizeof text);
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR data_folder, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  Record("environment data=" + Narrow(data_folder));
  // Here the call itself fails and the handler is never invoked.
  if (Mode() == "missing") return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  // Here the handler is invoked with E_FAIL and no environment, and the call returns whatever the
  // handler returns. This exercises the launcher's other failure path.
  if (Mode() == "broken") return handler->lpVtbl->Invoke(handler, E_FAIL, nullptr);
  // As with the controller, the handler has finished by the time this call returns.
  return handler->lpVtbl->Invoke(handler, S_OK, &environment);
}

// Fires one of the web view's events on the calling thread (the window's, as the runtime does):
// "new-window" or "navigation" with `uri`, or "process-failed".
extern "C" __declspec(dllexport) HRESULT StandInRaise(const char* event, const wchar_t* uri) {
  // Set before the handler runs, because get_Uri copies it from there. Both argument objects share
  // this one string, so it holds only until the next raise.
  event_uri = uri == nullptr ? L"" : uri;
  // The event name must not be null; only the address may be.
  const std::string name = event;
  if (name == "new-window" && new_window_handler != nullptr) {
    // The test receives the handler's own result.
    return new_window_handler->lpVtbl->Invoke(new_window_handler, &view, &new_window_args);
  }
  if (name == "navigation" && navigation_handler != nullptr) {
    return navigation_handler->lpVtbl->Invoke(navigation_handler, &view, &navigation_args);
  }
  if (name == "process-failed" && failure_handler != nullptr) {
    return failure_handler->lpVtbl->Invoke(failure_handler, &view, &failure_args);
  }
  // Returned for an unknown name and also for a known event without a registered handler, so a
  // test must wait for the "add" line in the log before raising one.
  return E_INVALIDARG;
}
