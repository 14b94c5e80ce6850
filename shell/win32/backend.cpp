// The Win32 backend: native windows each holding one WebView2 web view, menus, the tray icon,
// task dialogs and the single-instance guard, driven by one Win32 message loop.
//
// Requests from other threads reach the loop through post(): a queue under a mutex and a
// message to a hidden message-only window, which runs the queued tasks in order.
#include <windows.h>
// After windows.h:
#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "com.hpp"
#include "shell/backend.hpp"
#include "shell/bridge.hpp"
#include "shell/platform.hpp"
#include "webview2.hpp"
#include "win32_text.hpp"

namespace shell {
namespace {

using wv2::ICoreWebView2;
using wv2::ICoreWebView2Controller;
using wv2::ICoreWebView2Environment;

// Posted to the message-only window whenever post() finds the task queue empty; helper_proc
// answers it by draining the whole queue.
constexpr UINT kRunTasks = WM_APP + 1;
// The notification message that every tray icon sends to tray_window_. With NOTIFYICON_VERSION_4,
// lparam carries the event and the icon id, and wparam carries the pointer position.
constexpr UINT kTrayCallback = WM_APP + 2;
constexpr ULONG_PTR kInstanceMagic = 0x54415649;  // "TAVI": tags the second launch's message
// Caps the JSON text of a second launch, both when it is sent and when it is accepted.
constexpr DWORD kMaxInstanceMessage = 64 * 1024;
// Command ids start at 1 because TrackPopupMenu with TPM_RETURNCMD returns 0 for "nothing chosen".
constexpr UINT kFirstCommand = 1;
constexpr UINT kLastCommand = 0xEFFF;  // below the system's command range
constexpr wchar_t kWindowClass[] = L"TavimoShellWindow";
constexpr wchar_t kTrayClass[] = L"TavimoShellTray";
// The application's own origin, under which the embedded files are served.
constexpr std::string_view kOwnOrigin = "https://app.localhost";
// Registered on every web view, so requests under the own origin reach serve_asset instead of the
// network.
constexpr wchar_t kOwnOriginFilter[] = L"https://app.localhost/*";

// FOLDERID_LocalAppData, spelt out so that the program does not link the whole id library.
constexpr KNOWNFOLDERID kLocalAppData = {
    0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};

template <class T>
using Com = com::Ref<T>;

// A COM handler object around a function; the runtime holds it as long as it needs it.
template <class Interface, class... Args>
class Handler final : public com::Object<Interface> {
 public:
  // The function is called on every Invoke, with the runtime's arguments passed unchanged.
  explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  std::function<HRESULT(Args...)> fn_;
};

// std::type_identity_t stops Args from being deduced from the lambda, so callers name Interface
// and Args explicitly and pass any callable.
template <class Interface, class... Args>
Com<Interface> handler(std::type_identity_t<std::function<HRESULT(Args...)>> fn) {
  return Com<Interface>::adopt(new Handler<Interface, Args...>(std::move(fn)));
}

// A string the runtime allocated with CoTaskMemAlloc, as UTF-8.
std::string take_co_string(LPWSTR text) {
  // Frees the runtime's buffer in every case, including a null one, so callers never free it
  // themselves.
  std::string out = text ? narrow(text) : std::string();
  CoTaskMemFree(text);
  return out;
}

std::string hresult_text(HRESULT hr) {
  char buffer[16];
  // Prints the HRESULT as eight uppercase hex digits after "0x"; the 11 characters with the
  // terminator fit in 16.
  std::snprintf(buffer, sizeof buffer, "0x%08lX", static_cast<unsigned long>(hr));
  return buffer;
}

// A function of a loaded library, or nullptr.
template <class F>
F library_function(HMODULE module, const char* name) {
  // A null module, such as one whose load failed, yields nullptr without calling GetProcAddress.
  return module ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)))
                : nullptr;
}

// Windows functions of Windows 10 1607 and later, looked up at run time.
struct DpiFunctions {
  using SetContext = BOOL(WINAPI*)(HANDLE);
  using ForWindow = UINT(WINAPI*)(HWND);
  using AdjustForDpi = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  // Each pointer stays null when user32 lacks the function, and every use falls back to the older
  // call.
  SetContext set_context = nullptr;
  ForWindow for_window = nullptr;
  AdjustForDpi adjust = nullptr;

  DpiFunctions() {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    set_context = library_function<SetContext>(user32, "SetProcessDpiAwarenessContext");
    for_window = library_function<ForWindow>(user32, "GetDpiForWindow");
    adjust = library_function<AdjustForDpi>(user32, "AdjustWindowRectExForDpi");
  }
  // Without GetDpiForWindow, the system DPI of a device context is used, and 96
  // (USER_DEFAULT_SCREEN_DPI) when that reads as zero.
  UINT dpi(HWND hwnd) const {
    if (for_window) return for_window(hwnd);
    HDC dc = GetDC(hwnd);
    const int value = GetDeviceCaps(dc, LOGPIXELSX);
    ReleaseDC(hwnd, dc);
    return value > 0 ? static_cast<UINT>(value) : USER_DEFAULT_SCREEN_DPI;
  }
  // The outer size of a window of `style` whose client area is `client` physical pixels.
  SIZE outer(SIZE client, DWORD style, DWORD ex_style, bool menu, UINT dpi_value) const {
    RECT rect{0, 0, client.cx, client.cy};
    if (adjust) {
      // The argument order follows AdjustWindowRectExForDpi: rectangle, style, menu flag, extended
      // style, DPI.
      adjust(&rect, style, menu, ex_style, dpi_value);
    } else {
      AdjustWindowRectEx(&rect, style, menu, ex_style);
    }
    return {rect.right - rect.left, rect.bottom - rect.top};
  }
};

const DpiFunctions& dpi_functions() {
  // Built once on first use; a function-local static is initialised only once, even across
  // threads.
  static const DpiFunctions functions;
  return functions;
}

LONG to_physical(double logical, UINT dpi) {
  // Scales from 96 DPI and rounds to nearest: 800 logical pixels at 144 DPI give 800 × 144 / 96 +
  // 0.5 = 1200.5, which truncates to 1200.
  return static_cast<LONG>(logical * dpi / USER_DEFAULT_SCREEN_DPI + 0.5);
}

// An Icon (RGBA) as an HICON, or nullptr.
HICON icon_handle(const Icon& icon) {
  // Rejects empty or oversized images and pixel data whose length is not width × height × 4,
  // computed in size_t. A 1024×1024 icon needs exactly 4 194 304 bytes.
  if (icon.width == 0 || icon.height == 0 || icon.width > 1024 || icon.height > 1024 ||
      icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return nullptr;
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = static_cast<LONG>(icon.width);
  header.bV5Height = -static_cast<LONG>(icon.height);  // top-down rows
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  // With these masks each little-endian 32-bit pixel lies in memory as B, G, R, A, so the loop
  // below swaps red and blue.
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                    &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!colour) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  // Writes into the DIB section's own memory; bits stays valid until colour is deleted.
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    out[i + 0] = icon.rgba[i + 2];
    out[i + 1] = icon.rgba[i + 1];
    out[i + 2] = icon.rgba[i + 0];
    out[i + 3] = icon.rgba[i + 3];
  }
  HBITMAP mask =
      CreateBitmap(static_cast<int>(icon.width), static_cast<int>(icon.height), 1, 1, nullptr);
  // fIcon TRUE with a zero hotspot makes an icon rather than a cursor. The icon holds its own
  // copies of both bitmaps, so they are deleted right after.
  ICONINFO info{TRUE, 0, 0, mask, colour};
  HICON result = CreateIconIndirect(&info);
  DeleteObject(mask);
  DeleteObject(colour);
  return result;
}

// An HICON as an Icon (RGBA), or nullopt.
std::optional<Icon> icon_pixels(HICON handle) {
  ICONINFO info{};
  // GetIconInfo creates copies of the icon's bitmaps that belong to the caller; they are deleted
  // at the end on every path.
  if (!GetIconInfo(handle, &info)) return std::nullopt;
  std::optional<Icon> result;
  BITMAP bitmap{};
  if (info.hbmColor && GetObjectW(info.hbmColor, sizeof bitmap, &bitmap) && bitmap.bmWidth > 0 &&
      bitmap.bmHeight > 0) {
    const auto width = static_cast<std::uint32_t>(bitmap.bmWidth);
    const auto height = static_cast<std::uint32_t>(bitmap.bmHeight);
    BITMAPINFO request{};
    request.bmiHeader.biSize = sizeof request.bmiHeader;
    request.bmiHeader.biWidth = bitmap.bmWidth;
    // A negative height asks for top-down rows, matching the row order of Icon.
    request.bmiHeader.biHeight = -bitmap.bmHeight;
    request.bmiHeader.biPlanes = 1;
    request.bmiHeader.biBitCount = 32;
    request.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint8_t> bgra(std::size_t{width} * height * 4);
    std::vector<std::uint8_t> mask(bgra.size());
    HDC dc = GetDC(nullptr);
    // GetDIBits returns the number of rows copied, so anything short of all rows counts as
    // failure.
    const bool colour_ok = GetDIBits(dc, info.hbmColor, 0, height, bgra.data(), &request,
                                     DIB_RGB_COLORS) == static_cast<int>(height);
    // The mask is read in the same 32-bit layout, so mask[i] is the first byte of each pixel;
    // non-zero (white) marks a transparent pixel.
    const bool mask_ok =
        info.hbmMask && GetDIBits(dc, info.hbmMask, 0, height, mask.data(), &request,
                                  DIB_RGB_COLORS) == static_cast<int>(height);
    ReleaseDC(nullptr, dc);
    if (colour_ok) {
      bool has_alpha = false;
      // Only when every alpha byte is zero is the image treated as having no alpha channel, so the
      // mask is used instead.
      for (std::size_t i = 3; i < bgra.size(); i += 4) has_alpha = has_alpha || bgra[i] != 0;
      Icon icon{width, height, std::vector<std::uint8_t>(bgra.size())};
      for (std::size_t i = 0; i < bgra.size(); i += 4) {
        icon.rgba[i + 0] = bgra[i + 2];
        icon.rgba[i + 1] = bgra[i + 1];
        icon.rgba[i + 2] = bgra[i + 0];
        // Without an alpha channel the mask says which pixels show (mask black = opaque).
        icon.rgba[i + 3] = has_alpha ? bgra[i + 3] : (mask_ok && mask[i] != 0 ? 0 : 255);
      }
      result = std::move(icon);
    }
  }
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return result;
}

HICON load_own_icon(int width, int height) {
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(32512),
                                       IMAGE_ICON, width, height, LR_DEFAULTCOLOR));
}

int icon_metric(int index) {
  const int value = GetSystemMetrics(index);
  // Falls back to 32 pixels when the metric reads as zero.
  return value > 0 ? value : 32;
}

// The origin ("scheme://host[:port]") of an absolute address, or the text itself.
std::string origin_of(const std::string& address) {
  const auto scheme_end = address.find("://");
  if (scheme_end == std::string::npos) return address;
  const auto path = address.find_first_of("/?#", scheme_end + 3);
  return address.substr(0, path);
}

std::wstring user_data_folder(const std::string& identifier) {
  PWSTR base = nullptr;
  std::wstring folder;
  // KF_FLAG_CREATE creates the base folder if it is missing. On failure the result stays empty,
  // and start_engine refuses to start.
  if (SUCCEEDED(SHGetKnownFolderPath(kLocalAppData, KF_FLAG_CREATE, nullptr, &base))) {
    folder = std::wstring(base) + L"\\" + widen(identifier);
  }
  CoTaskMemFree(base);
  return folder;
}

// The identifier keys a mutex, a window class and a folder: reverse-DNS characters only.
bool valid_identifier(const std::string& identifier) {
  // Accepts 1 to 128 letters, digits, '.', '-' and '_' that do not start with '.'.
  // "com.example.app" passes, while ".app" and "my app" fail.
  if (identifier.empty() || identifier.size() > 128) return false;
  for (const char c : identifier) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return identifier.front() != '.';
}

std::wstring menu_caption(const std::string& caption) {
  std::wstring text;
  for (const wchar_t c : widen(caption)) {
    // Every '&' is doubled, so "Save & Quit" reaches the menu as "Save && Quit" and displays as
    // typed.
    if (c == L'&') text += L'&';  // shown literally, never a mnemonic
    text += c;
  }
  return text;
}

class Win32Backend;

// One native window and its web view.
struct WindowState {
  // Lets window_proc, which is static, reach the backend from the window's user data.
  Win32Backend* backend = nullptr;
  // The key of this state in windows_. Callbacks capture the label rather than the state because
  // the state may be freed before they run.
  std::string label;
  // Set in WM_NCCREATE, so it is valid even while CreateWindowExW is still sending messages.
  HWND hwnd = nullptr;
  WindowOptions options;
  // Kept for every later outer-size calculation, which must use the style the window was created
  // with.
  DWORD style = 0;
  // Both stay null until web_view_created succeeds. A non-null view means pending has already been
  // drained and requests run at once.
  Com<ICoreWebView2Controller> controller;
  Com<ICoreWebView2> view;
  // Requests made before the web view existed, carried out in order once it does.
  std::deque<std::function<void(ICoreWebView2*)>> pending;
  // Set when the window answers a new-window request: the engine loads the request into it.
  Com<wv2::ICoreWebView2NewWindowRequestedEventArgs> adopt_args;
  // Completed exactly once, by web_view_created or WM_DESTROY, so the engine never waits on it
  // forever.
  Com<wv2::ICoreWebView2Deferral> adopt_deferral;
  std::optional<MenuId> menu;
  // Owned by this window: destroyed when replaced in set_menu and in WM_DESTROY.
  HMENU menu_handle = nullptr;
};

struct MenuItem {
  std::string id;
  std::string caption;
  bool enabled = true;
  // The WM_COMMAND id for this item, unique across all items and never reused.
  UINT command = 0;
};

struct Tray {
  TrayOptions options;
  HICON icon = nullptr;
  // Whether the shell accepted the icon; tear_down removes only icons that were added.
  bool added = false;
};

class Win32Backend final : public Backend {
 public:
  ~Win32Backend() override {
    if (app_icon_) DestroyIcon(app_icon_);
    if (app_icon_small_) DestroyIcon(app_icon_small_);
  }

  // Must run on the thread that later calls run_loop, whose id on_loop_thread compares against.
  // DPI awareness is set before any window exists, and COM is set up apartment-threaded on this
  // thread for the web-view runtime.
  Status init(Runtime& runtime) override {
    runtime_ = &runtime;
    identifier_ = runtime.context().config.identifier;
    if (!valid_identifier(identifier_)) return Error{"invalid application identifier"};
    loop_thread_ = GetCurrentThreadId();
    if (const auto& dpi = dpi_functions(); dpi.set_context) {
      dpi.set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
      return Error{"could not initialise COM"};
    }
    HINSTANCE instance = GetModuleHandleW(nullptr);
    app_icon_ = load_own_icon(icon_metric(SM_CXICON), icon_metric(SM_CYICON));
    app_icon_small_ = load_own_icon(icon_metric(SM_CXSMICON), icon_metric(SM_CYSMICON));

    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &Win32Backend::window_proc;
    window_class.hInstance = instance;
    window_class.hIcon = app_icon_;
    window_class.hIconSm = app_icon_small_;
    window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&window_class)) return Error{"could not register the window class"};

    WNDCLASSEXW helper{};
    helper.cbSize = sizeof helper;
    helper.lpfnWndProc = &Win32Backend::helper_proc;
    helper.hInstance = instance;
    helper.lpszClassName = kTrayClass;
    if (!RegisterClassExW(&helper)) return Error{"could not register the tray window class"};
    // The message window's class is named after the identifier, so a second launch can find it by
    // class name in hand_over_to_first.
    const std::wstring message_class = widen(identifier_) + L".shell";
    helper.lpszClassName = message_class.c_str();
    if (!RegisterClassExW(&helper)) return Error{"could not register the message window class"};

    // this travels as the creation parameter; helper_proc stores it in the window's user data at
    // WM_NCCREATE.
    message_window_ = CreateWindowExW(0, message_class.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                      nullptr, instance, this);
    // The tray needs a top-level window: it receives "TaskbarCreated" and owns the tray menu.
    tray_window_ = CreateWindowExW(WS_EX_TOOLWINDOW, kTrayClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                   nullptr, instance, this);
    if (!message_window_ || !tray_window_) return Error{"could not create the message window"};
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    // Tasks posted before message_window_ existed were queued without a message, so one is posted
    // now if any are waiting.
    std::lock_guard lock(tasks_mutex_);
    if (!tasks_.empty()) PostMessageW(message_window_, kRunTasks, 0, 0);
    return {};
  }

  Status init_message_dialogs() override {
    // Version 6 of the common controls, which the manifest selects, has task dialogs.
    task_dialog_ =
        library_function<TaskDialogFn>(LoadLibraryW(L"comctl32.dll"), "TaskDialogIndirect");
    if (!task_dialog_) return Error{"task dialogs are not available (Common Controls 6)"};
    return {};
  }

  Result<InstanceRole> init_single_instance(const std::string& identifier) override {
    if (!valid_identifier(identifier)) return Error{"invalid application identifier"};
    const std::wstring key = widen(identifier);
    instance_mutex_ = CreateMutexW(nullptr, FALSE, (L"Local\\" + key + L".instance").c_str());
    if (!instance_mutex_) return Error{"could not create the single-instance mutex"};
    const std::wstring title = key + L".instance";
    // ERROR_ALREADY_EXISTS means another process created the mutex first. Only the primary titles
    // its message window, so FindWindowExW in a later launch finds exactly this one.
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      SetWindowTextW(message_window_, title.c_str());
      return InstanceRole::Primary;
    }
    // Returns Secondary even when the hand-over finds no window or times out.
    hand_over_to_first(key + L".shell", title);
    return InstanceRole::Secondary;
  }

  Result<int> run_loop(const std::function<Status()>& ready) override {
    // start_engine pumps messages itself until the environment is ready, so ready() can build
    // windows. tear_down runs on every exit path, including failures.
    if (auto engine = start_engine(); !engine) {
      tear_down();
      return engine.error();
    }
    if (auto set_up = ready(); !set_up) {
      tear_down();
      return set_up.error();
    }
    MSG msg;
    // GetMessageW returns 0 on WM_QUIT and -1 on error; both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    tear_down();
    return exit_code_;
  }

  bool post(std::function<void()> task) override {
    std::lock_guard lock(tasks_mutex_);
    if (loop_ended_) return false;
    tasks_.push_back(std::move(task));
    // Only the step from an empty queue to one task posts a message, because run_tasks drains
    // everything. Three posts before the loop turns cost one kRunTasks message that runs three
    // tasks.
    if (message_window_ && tasks_.size() == 1) PostMessageW(message_window_, kRunTasks, 0, 0);
    return true;
  }

  bool on_loop_thread() const override { return GetCurrentThreadId() == loop_thread_; }

  void request_exit(int code) override {
    exit_code_ = code;
    // PostQuitMessage affects only the calling thread's queue, so from any other thread it is sent
    // to the loop as a task.
    if (on_loop_thread()) {
      PostQuitMessage(code);
    } else {
      post([code] { PostQuitMessage(code); });
    }
  }

  Status build_window(const WindowOptions& options) override {
    if (windows_.count(options.label))
      return Error{"a window labelled " + options.label + " exists"};
    if (!environment_) return Error{"the web-view engine is not ready"};
    HWND owner = nullptr;
    if (options.owner) {
      WindowState* owner_state = find(*options.owner);
      if (!owner_state) return Error{"no window labelled " + *options.owner};
      owner = owner_state->hwnd;
    }
    auto state = std::make_unique<WindowState>();
    state->backend = this;
    state->label = options.label;
    state->options = options;
    state->style = WS_OVERLAPPEDWINDOW;
    if (!options.resizable) state->style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    // The state pointer goes in as the creation parameter, so window_proc can bind it before the
    // state is stored in windows_.
    HWND hwnd = CreateWindowExW(0, kWindowClass, widen(options.title).c_str(), state->style,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, owner,
                                nullptr, GetModuleHandleW(nullptr), state.get());
    if (!hwnd) return Error{"could not create the window " + options.label};
    // The pointer stays valid after the move, since windows_ owns the same heap object.
    WindowState* raw = state.get();
    windows_.emplace(options.label, std::move(state));

    // The inner size is logical, so it is scaled by the DPI of the monitor the window landed on,
    // then grown to the outer size the frame needs.
    const UINT dpi = dpi_functions().dpi(hwnd);
    const SIZE client{to_physical(options.inner_size.width, dpi),
                      to_physical(options.inner_size.height, dpi)};
    const SIZE outer = dpi_functions().outer(client, raw->style, 0, false, dpi);
    RECT current{};
    GetWindowRect(hwnd, &current);
    POINT position{current.left, current.top};
    if (options.centered) {
      MONITORINFO monitor{};
      monitor.cbSize = sizeof monitor;
      GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &monitor);
      const RECT& work = monitor.rcWork;
      // Centres within the work area, which leaves out the taskbar. A 1216-pixel-wide window in a
      // 1920-pixel work area gets left = (1920 − 1216) / 2 = 352.
      position = {work.left + (work.right - work.left - outer.cx) / 2,
                  work.top + (work.bottom - work.top - outer.cy) / 2};
    }
    SetWindowPos(hwnd, nullptr, position.x, position.y, outer.cx, outer.cy,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    if (options.visible) ShowWindow(hwnd, SW_SHOWNORMAL);
    // The web view arrives asynchronously. Until then navigate and eval queue their work in
    // pending, and options.url is loaded once the view exists.
    create_web_view(options.label, hwnd);
    return {};
  }

  std::vector<std::string> window_labels() override {
    std::vector<std::string> labels;
    for (const auto& [label, state] : windows_) labels.push_back(label);
    return labels;
  }

  Status navigate(const std::string& label, const Url& url) override {
    const std::wstring address = widen(url.str());
    // The address is captured by value because the operation may run only after the view is
    // created.
    return with_view(label, [address](ICoreWebView2* view) { view->Navigate(address.c_str()); });
  }

  Status eval(const std::string& label, const std::string& script) override {
    return with_view(label, [this, script](ICoreWebView2* view) { execute(view, script); });
  }

  Status show(const std::string& label) override {
    WindowState* state = find(label);
    if (!state) return unknown(label);
    // SW_SHOW leaves a minimised window minimised: showing never restores it.
    ShowWindow(state->hwnd, SW_SHOW);
    return {};
  }

  Status focus(const std::string& label) override {
    WindowState* state = find(label);
    if (!state) return unknown(label);
    // Activates the window without restoring it when it is minimised.
    SetForegroundWindow(state->hwnd);
    if (state->controller) state->controller->MoveFocus(wv2::MoveFocusProgrammatic);
    return {};
  }

  Status destroy(const std::string& label) override {
    WindowState* state = find(label);
    if (!state) return unknown(label);
    // WM_NCDESTROY erases the state from windows_, so state must not be used after this call.
    DestroyWindow(state->hwnd);
    return {};
  }

  Status set_title(const std::string& label, const std::string& title) override {
    WindowState* state = find(label);
    if (!state) return unknown(label);
    SetWindowTextW(state->hwnd, widen(title).c_str());
    return {};
  }

  Result<PhysicalPosition> outer_position(const std::string& label) override {
    WindowState* state = find(label);
    if (!state) return unknown(label);
    RECT rect{};
    GetWindowRect(state->hwnd, &rect);
    // Screen coordinates in physical pixels, since the process is per-monitor DPI aware.
    return PhysicalPosition{rect.left, rect.top};
  }

  Result<PhysicalSize> outer_size(const std::string& label) override {
    WindowState* state = find(label);
    if (!state) return unknown(label);
    RECT rect{};
    GetWindowRect(state->hwnd, &rect);
    return PhysicalSize{static_cast<std::uint32_t>(rect.right - rect.left),
                        static_cast<std::uint32_t>(rect.bottom - rect.top)};
  }

  Status set_outer_position(const std::string& label, PhysicalPosition position) override {
    WindowState* state = find(label);
    if (!state) return unknown(label);
    SetWindowPos(state->hwnd, nullptr, position.x, position.y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    return {};
  }

  Result<std::optional<MenuId>> set_menu(const std::string& label,
                                         std::optional<MenuId> menu) override {
    WindowState* state = find(label);
    if (!state) return unknown(label);
    HMENU handle = nullptr;
    if (menu) {
      auto built = build_menu(*menu, CreateMenu());
      if (!built) return built.error();
      handle = built.value();
    }
    // The menu bar takes its height from the frame: the inner size stays as it was.
    RECT client{};
    // The client size is read before the menu changes, then the outer size is recomputed with or
    // without a menu bar. That keeps the page area unchanged.
    GetClientRect(state->hwnd, &client);
    SetMenu(state->hwnd, handle);
    if (state->menu_handle) DestroyMenu(state->menu_handle);
    state->menu_handle = handle;
    const SIZE outer = dpi_functions().outer({client.right, client.bottom}, state->style, 0,
                                             handle != nullptr, dpi_functions().dpi(state->hwnd));
    SetWindowPos(state->hwnd, nullptr, 0, 0, outer.cx, outer.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Returns the menu id the window had before this call, or nullopt.
    return std::exchange(state->menu, menu);
  }

  Result<MenuId> create_menu_item(const MenuItemOptions& options) override {
    // Command ids are never reused, so at most kLastCommand − kFirstCommand + 1 items can be
    // created in the process's lifetime.
    if (next_command_ > kLastCommand) return Error{"too many menu items"};
    // Items and menus draw from one counter, so each MenuId names either an item or a menu, never
    // both.
    const MenuId id = next_menu_id_++;
    items_[id] = MenuItem{options.id, options.caption, options.enabled, next_command_++};
    return id;
  }

  Result<MenuId> create_menu(const std::vector<MenuId>& items) override {
    for (const MenuId item : items) {
      // Every id must be an existing item. Because of this check, build_menu can use items_.at
      // safely later.
      if (!items_.count(item)) return Error{"no menu item " + std::to_string(item)};
    }
    const MenuId id = next_menu_id_++;
    menus_[id] = items;
    return id;
  }

  Result<TrayId> build_tray(const TrayOptions& options) override {
    if (options.menu && !menus_.count(*options.menu)) return Error{"no such menu"};
    // The id is taken before the checks, so a failed build still uses up a number.
    const TrayId id = next_tray_id_++;
    Tray tray{options, icon_handle(options.icon), false};
    if (!tray.icon) return Error{"the tray icon image is not valid"};
    trays_[id] = std::move(tray);
    if (!add_tray(id, trays_[id])) {
      DestroyIcon(trays_[id].icon);
      trays_.erase(id);
      return Error{"could not add the tray icon"};
    }
    return id;
  }

  void show_message_dialog(const MessageDialog& dialog,
                           std::function<void(DialogAnswer)> answer) override {
    TaskDialogFn task_dialog = task_dialog_;
    // The dialog runs modally on a detached thread with no parent window, so the loop keeps
    // running. answer is therefore called on that thread, not on the loop thread.
    std::thread([task_dialog, dialog, answer = std::move(answer)] {
      answer(run_task_dialog(task_dialog, dialog));
    }).detach();
  }

  std::optional<Icon> load_default_icon() override {
    HICON icon = load_own_icon(icon_metric(SM_CXICON), icon_metric(SM_CYICON));
    if (!icon) return std::nullopt;
    auto pixels = icon_pixels(icon);
    DestroyIcon(icon);
    return pixels;
  }

 private:
  using TaskDialogFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

  static Error unknown(const std::string& label) { return Error{"no window labelled " + label}; }

  WindowState* find(const std::string& label) {
    const auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  // Runs op now if the view exists, otherwise queues it. Queued operations run in order in
  // web_view_created and are discarded when the view cannot be created.
  Status with_view(const std::string& label, std::function<void(ICoreWebView2*)> op) {
    WindowState* state = find(label);
    if (!state) return unknown(label);
    if (state->view) {
      op(state->view.get());
    } else {
      state->pending.push_back(std::move(op));
    }
    return {};
  }

  void execute(ICoreWebView2* view, const std::string& script) {
    // Completion results are ignored; eval is fire-and-forget.
    auto done = handler<wv2::ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>(
        [](HRESULT, LPCWSTR) { return S_OK; });
    view->ExecuteScript(widen(script).c_str(), done.get());
  }

  void add_script(ICoreWebView2* view, const std::string& script) {
    auto done = handler<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                        HRESULT, LPCWSTR>([](HRESULT, LPCWSTR) { return S_OK; });
    view->AddScriptToExecuteOnDocumentCreated(widen(script).c_str(), done.get());
  }

  // ---- The web-view engine ----------------------------------------------------------------

  Status start_engine() {
    LPWSTR version = nullptr;
    // Asks only whether a runtime is installed; the version string itself is freed unread.
    const HRESULT available = wv2::GetAvailableCoreWebView2BrowserVersionString(nullptr, &version);
    if (FAILED(available) || !version) {
      CoTaskMemFree(version);
      return Error{"the Microsoft Edge WebView2 runtime is not installed (" +
                   hresult_text(available) + ")"};
    }
    CoTaskMemFree(version);

    const std::wstring folder = user_data_folder(identifier_);
    if (folder.empty()) return Error{"could not find the local application data folder"};
    // Shared with the handler, which the engine may still call should the loop end first.
    auto outcome = std::make_shared<HRESULT>(E_PENDING);
    HRESULT& created = *outcome;
    auto done = handler<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                        ICoreWebView2Environment*>(
        [this, outcome](HRESULT result, ICoreWebView2Environment* environment) {
          *outcome = SUCCEEDED(result) && !environment ? E_POINTER : result;
          if (SUCCEEDED(*outcome))
            environment_ = Com<ICoreWebView2Environment>::retain(environment);
          return S_OK;
        });
    const HRESULT started =
        wv2::CreateCoreWebView2EnvironmentWithOptions(nullptr, folder.c_str(), nullptr, done.get());
    // A synchronous failure is recorded at once, so the wait below is skipped.
    if (FAILED(started)) created = started;
    MSG msg;
    // The completion arrives through this thread's messages, so they are pumped until the handler
    // records an outcome. Tasks posted earlier can run inside this wait.
    while (created == E_PENDING && GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // Still pending means GetMessageW returned 0 or −1, such as a WM_QUIT that arrived before the
    // engine was ready.
    if (created == E_PENDING) return Error{"the event loop ended before the web-view engine"};
    if (FAILED(created)) {
      return Error{"could not create the WebView2 environment (" + hresult_text(created) + ")"};
    }
    return {};
  }

  void create_web_view(const std::string& label, HWND hwnd) {
    auto done = handler<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                        ICoreWebView2Controller*>(
        [this, label](HRESULT result, ICoreWebView2Controller* controller) {
          web_view_created(label, result, controller);
          return S_OK;
        });
    const HRESULT started = environment_->CreateCoreWebView2Controller(hwnd, done.get());
    // A synchronous failure takes the same path as a failed completion, so pending work and
    // adoption are cleaned up.
    if (FAILED(started)) web_view_created(label, started, nullptr);
  }

  void web_view_created(const std::string& label, HRESULT result,
                        ICoreWebView2Controller* controller) {
    WindowState* state = find(label);
    if (!state) {  // the window went away meanwhile
      if (controller) controller->Close();
      return;
    }
    Com<ICoreWebView2> view;
    if (SUCCEEDED(result) && controller) controller->get_CoreWebView2(view.out());
    if (!view) {
      // Nothing can be shown in this window; a request waiting for it is refused.
      if (state->adopt_args) state->adopt_args->put_Handled(TRUE);
      if (state->adopt_deferral) state->adopt_deferral->Complete();
      state->adopt_args.reset();
      state->adopt_deferral.reset();
      state->pending.clear();
      return;
    }
    state->controller = Com<ICoreWebView2Controller>::retain(controller);
    fit_web_view(*state);
    state->controller->put_IsVisible(TRUE);

    ICoreWebView2* raw = view.get();
    // The runtime's page scripts run in every document and frame. The window's own init script is
    // wrapped so that it runs only in the top-level document.
    add_script(raw, runtime_->page_scripts());
    if (state->options.init_script) {
      add_script(raw, "if (window.top === window) {\n" + *state->options.init_script + "\n}");
    }
    subscribe(label, raw);
    // Added only after the handlers in subscribe are in place, so no own-origin request arrives
    // before serve_asset is ready.
    raw->AddWebResourceRequestedFilter(kOwnOriginFilter, wv2::WebResourceContextAll);
    state->view = std::move(view);

    // An adopted request makes the engine load its target into this view, so options.url is not
    // loaded.
    if (state->adopt_args) {
      state->adopt_args->put_NewWindow(raw);
      state->adopt_args->put_Handled(TRUE);
      state->adopt_deferral->Complete();
      state->adopt_args.reset();
      state->adopt_deferral.reset();
    } else {
      raw->Navigate(widen(state->options.url.str()).c_str());
    }
    if (GetForegroundWindow() == state->hwnd) {
      state->controller->MoveFocus(wv2::MoveFocusProgrammatic);
    }
    // Pending operations run in order. Each one may destroy the window, which frees pending, so
    // the state is looked up again after every step and the rest is dropped once it is gone.
    while (!state->pending.empty()) {
      auto op = std::move(state->pending.front());
      state->pending.pop_front();
      op(raw);
      state = find(label);  // a request may have removed the window
      if (!state) return;
    }
  }

  void subscribe(const std::string& label, ICoreWebView2* view) {
    // The tokens are discarded: the handlers stay registered for the whole life of the view.
    wv2::EventToken token;
    auto new_window = handler<wv2::ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                              wv2::ICoreWebView2NewWindowRequestedEventArgs*>(
        [this, label](ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs* args) {
          new_window_requested(label, args);
          return S_OK;
        });
    view->add_NewWindowRequested(new_window.get(), &token);

    auto title =
        handler<wv2::ICoreWebView2DocumentTitleChangedEventHandler, ICoreWebView2*, IUnknown*>(
            [this, label](ICoreWebView2* sender, IUnknown*) {
              LPWSTR text = nullptr;
              if (FAILED(sender->get_DocumentTitle(&text))) return S_OK;
              const std::string page_title = take_co_string(text);
              if (WindowState* state = find(label); state && state->options.on_page_title) {
                // The hook is copied before it runs because it may destroy the window and, with
                // it, state->options.
                const PageTitleHook hook = state->options.on_page_title;
                hook(runtime_->window(label), page_title);
              }
              return S_OK;
            });
    view->add_DocumentTitleChanged(title.get(), &token);

    auto message = handler<wv2::ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                           wv2::ICoreWebView2WebMessageReceivedEventArgs*>(
        [this, label](ICoreWebView2* sender, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
          page_message(label, sender, args);
          return S_OK;
        });
    view->add_WebMessageReceived(message.get(), &token);

    auto close =
        handler<wv2::ICoreWebView2WindowCloseRequestedEventHandler, ICoreWebView2*, IUnknown*>(
            [this, label](ICoreWebView2*, IUnknown*) {
              // A page may close only a window that was opened for a page (an owned window).
              if (WindowState* state = find(label); state && state->options.owner) {
                // Posted rather than handled here, so the window closes after the engine's event
                // returns, through the usual WM_CLOSE path and its hook.
                PostMessageW(state->hwnd, WM_CLOSE, 0, 0);
              }
              return S_OK;
            });
    view->add_WindowCloseRequested(close.get(), &token);

    auto resource = handler<wv2::ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                            wv2::ICoreWebView2WebResourceRequestedEventArgs*>(
        [this](ICoreWebView2*, wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
          serve_asset(args);
          return S_OK;
        });
    view->add_WebResourceRequested(resource.get(), &token);
  }

  void new_window_requested(const std::string& label,
                            wv2::ICoreWebView2NewWindowRequestedEventArgs* args) {
    Com<wv2::ICoreWebView2Deferral> deferral;
    // Without a deferral the request cannot wait for the hook, so it is refused.
    if (FAILED(args->GetDeferral(deferral.out())) || !deferral) {
      args->put_Handled(TRUE);
      return;
    }
    LPWSTR uri = nullptr;
    args->get_Uri(&uri);
    std::string address = take_co_string(uri);
    if (address.empty()) address = "about:blank";
    WindowFeatures features = read_features(args);
    // The event args and the deferral are held through a shared_ptr so the task stays copyable, as
    // std::function requires.
    auto request = std::make_shared<std::pair<Com<wv2::ICoreWebView2NewWindowRequestedEventArgs>,
                                              Com<wv2::ICoreWebView2Deferral>>>(
        Com<wv2::ICoreWebView2NewWindowRequestedEventArgs>::retain(args), std::move(deferral));
    // The hook runs on a later turn of the loop, so that it may build windows.
    post([this, label, address, features, request] {
      auto& [request_args, request_deferral] = *request;
      // respond(true) marks the request handled without a new window, which refuses it.
      // respond(false) leaves the engine to open the request itself.
      const auto respond = [&](bool handled) {
        if (handled) request_args->put_Handled(TRUE);
        request_deferral->Complete();
      };
      WindowState* source = find(label);
      const auto url = Url::parse(address);
      // A source window that has gone away, or an address that does not parse, refuses the
      // request.
      if (!source || !url) return respond(true);
      if (!source->options.on_new_window) return respond(false);
      const NewWindowHook hook = source->options.on_new_window;
      const NewWindowResponse response = hook(*url, features);
      switch (response.kind()) {
        case NewWindowResponse::Kind::Allow:
          return respond(false);
        case NewWindowResponse::Kind::Deny:
          return respond(true);
        case NewWindowResponse::Kind::Use:
          break;
      }
      // Use needs an existing window. A response naming none, or an unknown label, refuses the
      // request.
      WindowState* target = response.window() ? find(response.window()->label()) : nullptr;
      if (!target) return respond(true);
      if (target->view || target->adopt_args) {
        // Already showing a page: it cannot become the new window; it goes to the address.
        (void)navigate(target->label, *url);
        return respond(true);
      }
      // The request now waits on the target. web_view_created completes it when the target's view
      // exists, and WM_DESTROY refuses it if the window goes away first.
      target->adopt_args = std::move(request_args);
      target->adopt_deferral = std::move(request_deferral);
    });
  }

  static WindowFeatures read_features(wv2::ICoreWebView2NewWindowRequestedEventArgs* args) {
    WindowFeatures features;
    Com<wv2::ICoreWebView2WindowFeatures> source;
    if (FAILED(args->get_WindowFeatures(source.out())) || !source) return features;
    // flag, a and b are reused across the queries. A position or size is set only when every
    // getter in its chain succeeds.
    BOOL flag = FALSE;
    UINT32 a = 0;
    UINT32 b = 0;
    if (SUCCEEDED(source->get_HasPosition(&flag)) && flag && SUCCEEDED(source->get_Left(&a)) &&
        SUCCEEDED(source->get_Top(&b))) {
      features.position =
          PhysicalPosition{static_cast<std::int32_t>(a), static_cast<std::int32_t>(b)};
    }
    if (SUCCEEDED(source->get_HasSize(&flag)) && flag && SUCCEEDED(source->get_Width(&a)) &&
        SUCCEEDED(source->get_Height(&b))) {
      // The requested size is taken as logical pixels, while the position is taken as physical
      // pixels.
      features.size = LogicalSize{static_cast<double>(a), static_cast<double>(b)};
    }
    if (SUCCEEDED(source->get_ShouldDisplayMenuBar(&flag))) features.menubar = flag != FALSE;
    if (SUCCEEDED(source->get_ShouldDisplayToolbar(&flag))) features.toolbar = flag != FALSE;
    return features;
  }

  void page_message(const std::string& label, ICoreWebView2* sender,
                    wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR text = nullptr;
    // Only string messages are treated as bridge messages. The buffer is freed even when the call
    // fails with a partial result.
    if (FAILED(args->TryGetWebMessageAsString(&text)) || !text) {
      CoTaskMemFree(text);
      return;  // not a string: not a bridge message
    }
    // A UTF-16 unit is at least one UTF-8 byte: longer texts are over the bridge's limit.
    if (std::wcslen(text) > bridge::kMaxMessageBytes) {
      CoTaskMemFree(text);
      return;
    }
    const std::string message = take_co_string(text);
    LPWSTR source = nullptr;
    args->get_Source(&source);
    RequestOrigin from;
    from.window = label;
    from.webview = label;
    from.origin = origin_of(take_co_string(source));
    // Local only when the sender's origin equals kOwnOrigin exactly. A page at any path under the
    // own origin counts, and every other origin does not.
    from.local = from.origin == kOwnOrigin;
    // An answer, if there is one, runs as script in the view that sent the message.
    if (auto answer = runtime_->page_message(from, message)) execute(sender, *answer);
  }

  void serve_asset(wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
    Com<wv2::ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.out())) || !request) return;
    LPWSTR uri = nullptr;
    request->get_Uri(&uri);
    const std::string address = take_co_string(uri);
    const Asset* asset = nullptr;
    // The origin must be followed directly by '/', so a host that merely starts with the own
    // origin's text does not match.
    if (address.compare(0, kOwnOrigin.size(), kOwnOrigin) == 0 &&
        address.size() > kOwnOrigin.size() && address[kOwnOrigin.size()] == '/') {
      std::string path = address.substr(kOwnOrigin.size());
      // The path keeps its leading slash and loses query and fragment: "/index.html?x=1#top"
      // becomes "/index.html".
      path = path.substr(0, path.find_first_of("?#"));
      asset = runtime_->context().assets.find(path);
    }
    Com<wv2::ICoreWebView2WebResourceResponse> response;
    if (asset) {
      Com<IStream> stream;
      *stream.out() = SHCreateMemStream(reinterpret_cast<const BYTE*>(asset->bytes.data()),
                                        static_cast<UINT>(asset->bytes.size()));
      // Header lines are separated by CRLF; a content security policy is added only when the
      // configuration sets one.
      std::string headers = "Content-Type: " + std::string(asset->mime_type);
      if (const auto& csp = runtime_->context().config.content_security_policy) {
        headers += "\r\nContent-Security-Policy: " + *csp;
      }
      environment_->CreateWebResourceResponse(stream.get(), 200, L"OK", widen(headers).c_str(),
                                              response.out());
    } else {
      // Any unknown path under the own origin gets an empty 404 response rather than reaching the
      // network.
      environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", response.out());
    }
    if (response) args->put_Response(response.get());
  }

  void fit_web_view(WindowState& state) {
    if (!state.controller) return;
    RECT client{};
    GetClientRect(state.hwnd, &client);
    // The page fills the whole client area; called on creation and on every WM_SIZE.
    state.controller->put_Bounds(client);
  }

  // ---- Menus and tray -----------------------------------------------------------------------

  Result<HMENU> build_menu(MenuId menu, HMENU handle) {
    const auto it = menus_.find(menu);
    // The handle is consumed either way: destroyed on failure, and owned by the caller on success.
    if (it == menus_.end() || !handle) {
      if (handle) DestroyMenu(handle);
      return Error{"no menu " + std::to_string(menu)};
    }
    for (const MenuId item_id : it->second) {
      const MenuItem& item = items_.at(item_id);
      // Disabled items are grayed. Each item's command id comes back in WM_COMMAND or from
      // TrackPopupMenu.
      AppendMenuW(handle, MF_STRING | (item.enabled ? 0u : MF_GRAYED), item.command,
                  menu_caption(item.caption).c_str());
    }
    return handle;
  }

  void command(UINT id) {
    // A linear search by command id; ids that belong to no item are ignored.
    for (const auto& [menu_id, item] : items_) {
      if (item.command == id) {
        runtime_->menu_event(MenuEvent{item.id});
        return;
      }
    }
  }

  NOTIFYICONDATAW tray_data(TrayId id) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = tray_window_;
    // The shell identifies an icon by owner window and uID, so every call for one tray must use
    // the same pair.
    data.uID = static_cast<UINT>(id);
    return data;
  }

  bool add_tray(TrayId id, Tray& tray) {
    NOTIFYICONDATAW data = tray_data(id);
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = kTrayCallback;
    data.hIcon = tray.icon;
    // The tip is cut to leave room for the terminator in szTip. NIF_SHOWTIP keeps the standard
    // tooltip, which version 4 otherwise leaves out.
    const std::wstring tip = widen(tray.options.tooltip).substr(0, std::size(data.szTip) - 1);
    std::memcpy(data.szTip, tip.c_str(), (tip.size() + 1) * sizeof(wchar_t));
    tray.added = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
    if (tray.added) {
      // Version 4 switches to the callback layout that tray_message decodes.
      data.uVersion = NOTIFYICON_VERSION_4;
      Shell_NotifyIconW(NIM_SETVERSION, &data);
    }
    return tray.added;
  }

  void tray_message(WPARAM wparam, LPARAM lparam) {
    const UINT event = LOWORD(lparam);
    const TrayId id = HIWORD(lparam);
    const auto it = trays_.find(id);
    if (it == trays_.end()) return;
    // The coordinates are cast through short so that negative positions, on monitors left of or
    // above the primary one, keep their sign.
    POINT pointer{static_cast<short>(LOWORD(wparam)), static_cast<short>(HIWORD(wparam))};
    TrayEvent tray_event;
    tray_event.id = id;
    tray_event.position = {pointer.x, pointer.y};
    bool open_menu = false;
    switch (event) {
      case WM_LBUTTONDOWN:
      case WM_LBUTTONUP:
        tray_event.state = event == WM_LBUTTONUP ? ButtonState::Up : ButtonState::Down;
        // A left-button release opens the menu only when the tray asks for it. The press and the
        // release are both reported to the runtime.
        open_menu = event == WM_LBUTTONUP && it->second.options.menu_on_left_click;
        break;
      case WM_LBUTTONDBLCLK:
        tray_event.kind = TrayEvent::Kind::DoubleClick;
        break;
      case WM_RBUTTONDOWN:
      case WM_RBUTTONUP:
        tray_event.button = MouseButton::Right;
        tray_event.state = event == WM_RBUTTONUP ? ButtonState::Up : ButtonState::Down;
        break;
      case WM_CONTEXTMENU:
        // The shell sends WM_CONTEXTMENU after a right click or keyboard selection. It only opens
        // the menu and is not reported as a tray event.
        open_menu = true;
        break;
      default:
        return;
    }
    // The menu id is read before the runtime hook runs, so the iterator is not used after the
    // hook.
    const std::optional<MenuId> menu = it->second.options.menu;
    if (event != WM_CONTEXTMENU) runtime_->tray_event(tray_event);
    if (open_menu && menu) show_tray_menu(*menu, pointer);
  }

  void show_tray_menu(MenuId menu, POINT at) {
    auto popup = build_menu(menu, CreatePopupMenu());
    if (!popup) return;
    // Making the tray window foreground before the menu, and posting WM_NULL after it, lets the
    // menu close when the user clicks elsewhere.
    SetForegroundWindow(tray_window_);
    // TPM_RETURNCMD returns the chosen id directly, or 0 when nothing is chosen, instead of
    // posting WM_COMMAND.
    const UINT chosen = static_cast<UINT>(
        TrackPopupMenu(popup.value(), TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0,
                       tray_window_, nullptr));
    PostMessageW(tray_window_, WM_NULL, 0, 0);
    DestroyMenu(popup.value());
    if (chosen) command(chosen);
  }

  // ---- Dialogs ------------------------------------------------------------------------------

  static DialogAnswer run_task_dialog(TaskDialogFn task_dialog, const MessageDialog& dialog) {
    constexpr int kOkButton = 100;
    constexpr int kCancelButton = 101;
    const std::wstring title = widen(dialog.title);
    const std::wstring message = widen(dialog.message);
    const std::wstring ok = widen(dialog.ok_label.empty() ? "OK" : dialog.ok_label);
    const std::wstring cancel = widen(dialog.cancel_label);
    std::vector<TASKDIALOG_BUTTON> buttons{{kOkButton, ok.c_str()}};
    // The Cancel button appears only when it has a label.
    if (!dialog.cancel_label.empty()) buttons.push_back({kCancelButton, cancel.c_str()});

    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.hwndParent = nullptr;
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION;
    config.pszWindowTitle = title.c_str();
    config.pszContent = message.c_str();
    switch (dialog.kind) {
      case DialogKind::Info:
        config.pszMainIcon = TD_INFORMATION_ICON;
        break;
      case DialogKind::Warning:
        config.pszMainIcon = TD_WARNING_ICON;
        break;
      case DialogKind::Error:
        config.pszMainIcon = TD_ERROR_ICON;
        break;
    }
    config.cButtons = static_cast<UINT>(buttons.size());
    config.pButtons = buttons.data();
    config.nDefaultButton = kOkButton;
    int pressed = 0;
    // A failure, or a dismissal by Escape or the close button (which matches neither button id),
    // gives the default answer. The answer carries dialog.ok_label even when the button showed the
    // default "OK".
    if (!task_dialog || FAILED(task_dialog(&config, &pressed, nullptr, nullptr))) return {};
    if (pressed == kOkButton) return {DialogAnswer::Kind::Ok, dialog.ok_label};
    if (pressed == kCancelButton) return {DialogAnswer::Kind::Cancel, dialog.cancel_label};
    return {};
  }

  // ---- Single instance ----------------------------------------------------------------------

  static void hand_over_to_first(const std::wstring& window_class, const std::wstring& title) {
    HWND first = nullptr;
    // Tries 20 times at 50 ms intervals, about one second in all.
    for (int attempt = 0; attempt < 20 && !first; ++attempt) {
      first = FindWindowExW(HWND_MESSAGE, nullptr, window_class.c_str(), title.c_str());
      if (!first) Sleep(50);  // the first instance may still be starting
    }
    if (!first) return;
    DWORD first_process = 0;
    GetWindowThreadProcessId(first, &first_process);
    // Lets the primary instance bring its own window to the front when it handles the launch.
    AllowSetForegroundWindow(first_process);

    nlohmann::json message{{"args", nlohmann::json::array()}, {"cwd", ""}};
    int count = 0;
    if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count)) {
      // args includes the program path in argv[0], as the command line gives it.
      for (int i = 0; i < count; ++i) message["args"].push_back(narrow(argv[i]));
      LocalFree(argv);
    }
    wchar_t cwd[MAX_PATH * 2] = {};
    if (GetCurrentDirectoryW(static_cast<DWORD>(std::size(cwd)), cwd)) message["cwd"] = narrow(cwd);
    // The replace error handler substitutes invalid UTF-8 instead of throwing. Text over
    // kMaxInstanceMessage is not sent at all.
    const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > kMaxInstanceMessage) return;
    COPYDATASTRUCT data{kInstanceMagic, static_cast<DWORD>(text.size()),
                        const_cast<char*>(text.data())};
    DWORD_PTR result = 0;
    // Waits at most one second, and gives up at once if the first instance is hung. The system
    // copies the data across processes.
    SendMessageTimeoutW(first, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                        1000, &result);
  }

  // Answers a second launch. Anything but a well-formed message changes nothing.
  bool second_launch(const COPYDATASTRUCT* data) {
    // Rejects a missing structure, a foreign tag, an oversized payload, and a non-zero length with
    // no data.
    if (!data || data->dwData != kInstanceMagic || data->cbData > kMaxInstanceMessage ||
        (data->cbData > 0 && !data->lpData)) {
      return false;
    }
    const std::string_view text(static_cast<const char*>(data->lpData), data->cbData);
    // Parsed without exceptions; malformed JSON yields a discarded value, which the is_object
    // check below rejects.
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("args") || !message["args"].is_array() ||
        !message.contains("cwd") || !message["cwd"].is_string()) {
      return false;
    }
    std::vector<std::string> args;
    for (const auto& arg : message["args"]) {
      if (!arg.is_string()) return false;
      args.push_back(arg.get<std::string>());
    }
    std::string cwd = message["cwd"].get<std::string>();
    // The runtime is called on a later loop turn, so the sending process, blocked in
    // SendMessageTimeoutW, is released first.
    post([this, args = std::move(args), cwd = std::move(cwd)]() mutable {
      runtime_->second_instance(std::move(args), std::move(cwd));
    });
    return true;
  }

  // ---- Messages -----------------------------------------------------------------------------

  void run_tasks() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(tasks_mutex_);
      // Tasks run outside the lock, so they may post. A post made during the run finds an empty
      // queue and schedules another kRunTasks.
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }

  void emit(const std::string& label, WindowEvent& event) {
    // Once tear_down starts, window events no longer reach the runtime.
    if (!tearing_down_) runtime_->window_event(label, event);
  }

  static LRESULT CALLBACK helper_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    // WM_NCCREATE is the first message that carries the creation parameter. Messages before it
    // find no backend and go to DefWindowProcW.
    if (msg == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Backend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wparam, lparam);
    if (msg == kRunTasks) {
      self->run_tasks();
      return 0;
    }
    if (msg == kTrayCallback) {
      self->tray_message(wparam, lparam);
      return 0;
    }
    if (msg == WM_COPYDATA) {
      return self->second_launch(reinterpret_cast<const COPYDATASTRUCT*>(lparam)) ? TRUE : FALSE;
    }
    // The non-zero test matters because taskbar_created_ is 0 before init and when registration
    // fails. When the taskbar is recreated, every tray icon is added again.
    if (msg == self->taskbar_created_ && msg != 0) {
      for (auto& [id, tray] : self->trays_) self->add_tray(id, tray);
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_NCCREATE) {
      auto* state =
          static_cast<WindowState*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      // Sets hwnd before CreateWindowExW returns, so handlers of creation messages can already use
      // it.
      state->hwnd = hwnd;
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
    }
    auto* state = reinterpret_cast<WindowState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!state) return DefWindowProcW(hwnd, msg, wparam, lparam);
    Win32Backend& self = *state->backend;
    const std::string label = state->label;  // the state may go away inside a hook
    switch (msg) {
      case WM_SIZE: {
        self.fit_web_view(*state);
        WindowEvent event(WindowEventKind::Resized);
        event.size = {LOWORD(lparam), HIWORD(lparam)};
        self.emit(label, event);
        return 0;
      }
      case WM_MOVE: {
        // Keeps the engine's pop-ups (menus, pickers) where the page is.
        if (state->controller) state->controller->NotifyParentWindowPositionChanged();
        RECT rect{};
        GetWindowRect(hwnd, &rect);
        WindowEvent event(WindowEventKind::Moved);
        event.position = {rect.left, rect.top};
        self.emit(label, event);
        return 0;
      }
      case WM_ACTIVATE: {
        // Deactivation falls through to DefWindowProcW.
        if (LOWORD(wparam) == WA_INACTIVE) break;
        // The keyboard focus goes into the page; without a web view yet, to the window.
        const bool into_page = static_cast<bool>(state->controller);
        if (into_page) state->controller->MoveFocus(wv2::MoveFocusProgrammatic);
        WindowEvent event(WindowEventKind::Focused);
        self.emit(label, event);
        // Returning 0 skips DefWindowProcW, which would otherwise move focus to the window itself
        // and away from the page.
        if (into_page) return 0;
        break;
      }
      case WM_GETMINMAXINFO:
        if (state->options.min_inner_size) {
          const UINT dpi = dpi_functions().dpi(hwnd);
          const SIZE client{to_physical(state->options.min_inner_size->width, dpi),
                            to_physical(state->options.min_inner_size->height, dpi)};
          const SIZE outer =
              dpi_functions().outer(client, state->style, 0, GetMenu(hwnd) != nullptr, dpi);
          auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
          // Minimum inner size, scaled to the current DPI and grown by frame and menu, becomes the
          // minimum outer tracking size.
          info->ptMinTrackSize = {outer.cx, outer.cy};
          return 0;
        }
        break;
      case WM_DPICHANGED: {
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        // Applies the rectangle the system suggests for the new DPI before the event is reported.
        SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        WindowEvent event(WindowEventKind::ScaleFactorChanged);
        self.emit(label, event);
        return 0;
      }
      case WM_COMMAND:
        // A high word of 0 marks a menu command; other values come from accelerators or controls.
        if (HIWORD(wparam) == 0) self.command(LOWORD(wparam));
        return 0;
      case WM_CLOSE: {
        WindowEvent event(WindowEventKind::CloseRequested);
        self.emit(label, event);
        if (!event.close_prevented()) {
          // The hook may have destroyed the window, or put a new window under the same label, so
          // only this very window is destroyed.
          if (WindowState* still = self.find(label); still && still->hwnd == hwnd) {
            DestroyWindow(hwnd);
          }
        }
        return 0;
      }
      case WM_DESTROY: {
        if (state->controller) state->controller->Close();
        // A new-window request still waiting on this window is refused, so the engine is never
        // left waiting for it.
        if (state->adopt_args) state->adopt_args->put_Handled(TRUE);
        if (state->adopt_deferral) state->adopt_deferral->Complete();
        if (state->menu_handle) {
          // The menu is detached before it is destroyed.
          SetMenu(hwnd, nullptr);
          DestroyMenu(state->menu_handle);
          state->menu_handle = nullptr;
        }
        WindowEvent event(WindowEventKind::Destroyed);
        self.emit(label, event);
        return 0;
      }
      case WM_NCDESTROY: {
        // The last message for this window. Clearing the user data sends any later message to
        // DefWindowProcW, and the state is erased only if its label still maps to this window.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        const auto it = self.windows_.find(label);
        if (it != self.windows_.end() && it->second->hwnd == hwnd) self.windows_.erase(it);
        break;
      }
      default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
  }

  void tear_down() {
    // Set first, so destroying windows below emits no events into the runtime.
    tearing_down_ = true;
    for (auto& [id, tray] : trays_) {
      if (tray.added) {
        NOTIFYICONDATAW data = tray_data(id);
        Shell_NotifyIconW(NIM_DELETE, &data);
      }
      DestroyIcon(tray.icon);
    }
    trays_.clear();
    while (!windows_.empty()) {
      HWND hwnd = windows_.begin()->second->hwnd;
      DestroyWindow(hwnd);
      // If destroying a window did not erase its state, it is erased here, so the loop always
      // advances.
      if (!windows_.empty() && windows_.begin()->second->hwnd == hwnd)
        windows_.erase(windows_.begin());
    }
    environment_.reset();
    {
      std::lock_guard lock(tasks_mutex_);
      // From here on, post() refuses new tasks and queued ones are dropped unrun.
      loop_ended_ = true;
      tasks_.clear();
    }
    if (tray_window_) DestroyWindow(tray_window_);
    tray_window_ = nullptr;
  }

  // Not owned; set in init and used by every hook.
  Runtime* runtime_ = nullptr;
  std::string identifier_;
  DWORD loop_thread_ = 0;
  // Message-only window that receives queued tasks and second-launch messages; in the primary
  // instance it carries the instance title.
  HWND message_window_ = nullptr;
  HWND tray_window_ = nullptr;
  UINT taskbar_created_ = 0;
  HANDLE instance_mutex_ = nullptr;
  HICON app_icon_ = nullptr;
  HICON app_icon_small_ = nullptr;
  TaskDialogFn task_dialog_ = nullptr;
  Com<ICoreWebView2Environment> environment_;
  // Keyed by label; each window's state is erased at WM_NCDESTROY or in tear_down.
  std::map<std::string, std::unique_ptr<WindowState>> windows_;
  std::map<MenuId, MenuItem> items_;
  std::map<MenuId, std::vector<MenuId>> menus_;
  std::map<TrayId, Tray> trays_;
  MenuId next_menu_id_ = 1;
  // The next WM_COMMAND id, increased once per created item.
  UINT next_command_ = kFirstCommand;
  TrayId next_tray_id_ = 1;
  int exit_code_ = 0;
  bool tearing_down_ = false;

  // Guards tasks_ and loop_ended_ only, the state that post() touches from other threads.
  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;
  bool loop_ended_ = false;
};

}  // namespace

// The backend is created uninitialised; init must run before any other call.
std::unique_ptr<Backend> make_platform_backend() {
  return std::make_unique<Win32Backend>();
}

}  // namespace shell
