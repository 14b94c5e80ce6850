// The shell API: native windows with web views, menus, a tray icon, message dialogs and a
// single-instance guard, driven by one event loop on the main thread.
//
// Threading. `App` and `Window` are cheap handles, usable from any thread. On the event-loop
// thread a request is carried out at once and answers with the backend's result. From any
// other thread, fire-and-forget requests (navigate, eval, show, focus, destroy, set_title,
// set_outer_position, exit) are posted to the event loop and carried out there in the order
// they were made; they answer ok once posted. Queries (lookups, geometry) from another thread
// are posted and waited for. Hooks and handlers always run on the event-loop thread, except
// message-dialog answers, which arrive on a thread of the dialog service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/context.hpp"
#include "shell/result.hpp"
#include "shell/url.hpp"

namespace shell {

class Backend;
class Runtime;
class App;
class Window;

// Geometry. Logical sizes are device-independent pixels; positions and sizes of the outer
// window rectangle (frame included) are physical pixels.
struct LogicalSize {
  double width = 0;
  double height = 0;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
};

// ---- Window events ---------------------------------------------------------------------

enum class WindowEventKind {
  Resized,
  Moved,
  CloseRequested,
  Destroyed,
  Focused,
  ScaleFactorChanged,
  ThemeChanged,
  FileDrop,
};

// One event of one window. For CloseRequested, a hook may refuse the close with
// prevent_close(); a refused close leaves the window open.
class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  PhysicalPosition position;  // Moved: the new outer position
  PhysicalSize size;          // Resized: the new inner size
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

// ---- Menus and tray --------------------------------------------------------------------

using MenuId = std::uint64_t;
using TrayId = std::uint64_t;

struct MenuItemOptions {
  std::string id;       // reported by MenuEvent when activated
  std::string caption;  // shown text, taken literally (no mnemonics)
  bool enabled = true;
  std::optional<std::string> accelerator;
};

struct MenuEvent {
  std::string id;
};

struct TrayOptions {
  Icon icon;
  std::string tooltip;
  std::optional<MenuId> menu;
  bool menu_on_left_click = true;  // the menu always opens on a right-button release
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;  // Click, DoubleClick
  ButtonState state = ButtonState::Up;     // Click: a press and its release are two events
  TrayId id = 0;
  PhysicalPosition position;
  PhysicalRect rect;
};

// ---- Message dialogs -------------------------------------------------------------------

enum class DialogKind { Info, Warning, Error };

struct MessageDialog {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::Info;
  std::string ok_label;      // the OK-role button
  std::string cancel_label;  // the Cancel-role button; empty: OK only
};

// What the native dialog reported. `Button` carries the label of the button pressed.
struct DialogAnswer {
  enum class Kind { Ok, Yes, Cancel, No, Closed, Button };
  Kind kind = Kind::Closed;
  std::string label;
};

// The confirmation rule: Ok and Yes confirm; a named button confirms when its label equals the
// OK-role label; everything else (Cancel, No, a closed dialog) does not.
bool dialog_confirmed(const DialogAnswer& answer, const std::string& ok_label);

// ---- Handles ---------------------------------------------------------------------------

// A window with a web view, known by its label. A handle, not an owner: once the window is
// gone every request on it fails with an Error.
class Window {
 public:
  const std::string& label() const { return label_; }
  App app() const;

  Status navigate(const Url& url) const;
  Status eval(std::string script) const;  // runs in the top frame; the result is not read
  Status show() const;
  Status focus() const;    // brings the window to the front with the keyboard focus
  Status destroy() const;  // removes the window at once, without a close request
  Status set_title(std::string title) const;
  Result<PhysicalPosition> outer_position() const;
  Result<PhysicalSize> outer_size() const;
  Status set_outer_position(PhysicalPosition position) const;
  // Attaches `menu` as the window's menu bar; answers with the menu it carried before.
  Result<std::optional<MenuId>> set_menu(MenuId menu) const;
  // Removes the menu bar; answers with the menu it carried before.
  Result<std::optional<MenuId>> remove_menu() const;

 private:
  friend class Runtime;
  Window(std::shared_ptr<Runtime> runtime, std::string label)
      : runtime_(std::move(runtime)), label_(std::move(label)) {}
  std::shared_ptr<Runtime> runtime_;
  std::string label_;
};

// ---- New windows -----------------------------------------------------------------------

// What a page asked for besides the address (window.open features). Informational only.
struct WindowFeatures {
  std::optional<PhysicalPosition> position;
  std::optional<LogicalSize> size;
  bool menubar = true;
  bool toolbar = true;
};

// The answer of a new-window hook.
class NewWindowResponse {
 public:
  enum class Kind { Allow, Use, Deny };
  // The engine opens its own bare pop-up window (no label, no hooks).
  static NewWindowResponse allow();
  // The engine is handed `window`'s web view as the new window of the request. `window` must
  // have been built inside the hook; it does not load its own address then: the engine loads
  // the request into it, and window.opener works.
  static NewWindowResponse use(Window window);
  // Nothing opens; the request is consumed.
  static NewWindowResponse deny();

  Kind kind() const { return kind_; }
  const std::optional<Window>& window() const { return window_; }

 private:
  NewWindowResponse(Kind kind, std::optional<Window> window);
  Kind kind_;
  std::optional<Window> window_;
};

// Hooks of a web view, called on the event-loop thread. New-window hooks run from a later turn
// of the event loop than the engine's request (the shell holds the request open meanwhile), so
// they may build windows. An unparsable requested address is denied by the shell; an empty
// one arrives as "about:blank".
using NewWindowHook = std::function<NewWindowResponse(const Url& url, const WindowFeatures&)>;
using PageTitleHook = std::function<void(const Window& window, const std::string& title)>;

// Everything that describes a window to be built. Backends receive it whole.
struct WindowOptions {
  std::string label;
  Url url;  // an external address (never served from the embedded assets)
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  bool resizable = true;
  bool centered = false;  // on the monitor it opens on
  bool visible = true;
  std::optional<std::string> owner;        // label of the owning window
  std::optional<std::string> init_script;  // runs at document start, top frame only
  PageTitleHook on_page_title;
  NewWindowHook on_new_window;  // none: the engine opens its own pop-up
};

// Builds one window. Settings apply in the order they are made; build() registers the window
// under its label, which must be free.
class WindowBuilder {
 public:
  WindowBuilder(const App& app, std::string label, Url url);
  WindowBuilder& title(std::string title);
  WindowBuilder& inner_size(LogicalSize size);
  WindowBuilder& min_inner_size(LogicalSize size);
  WindowBuilder& resizable(bool resizable);
  WindowBuilder& centered(bool centered);
  WindowBuilder& visible(bool visible);
  WindowBuilder& init_script(std::string script);
  WindowBuilder& on_page_title(PageTitleHook hook);
  WindowBuilder& on_new_window(NewWindowHook hook);
  // Makes `owner` the owner of the window being built (an owned top-level window: in front of
  // its owner, no task-bar entry of its own). Fails when `owner` no longer exists.
  Status owner(const Window& owner);
  Result<Window> build();

 private:
  std::shared_ptr<Runtime> runtime_;
  WindowOptions options_;
};

using MenuHandler = std::function<void(const App&, const MenuEvent&)>;
using TrayHandler = std::function<void(const App&, const TrayEvent&)>;

// The running application. Copy it freely; every copy reaches the same application.
class App {
 public:
  std::optional<Window> get_window(const std::string& label) const;
  std::vector<Window> windows() const;  // every window with a web view, in no set order

  Result<MenuId> create_menu_item(MenuItemOptions options) const;
  Result<MenuId> create_menu(std::vector<MenuId> items) const;
  Result<TrayId> build_tray(TrayOptions options) const;
  // One application-wide handler each; a later registration replaces an earlier one.
  void on_menu_event(MenuHandler handler) const;
  void on_tray_event(TrayHandler handler) const;

  const std::optional<Icon>& default_icon() const;

  // Shows a native, non-modal, parentless message dialog and returns at once. `answer` runs on
  // a thread of the dialog service with whether the user confirmed (see dialog_confirmed).
  // Fails when the message-dialog service was not registered.
  Status show_message_dialog(MessageDialog dialog, std::function<void(bool)> answer) const;

  // Ends the event loop; run() then returns `code`. Should the request not reach the loop
  // (it has ended already), the process is ended at once with `code`.
  void exit(int code) const;

 private:
  friend class Runtime;
  friend class Window;
  friend class WindowBuilder;
  explicit App(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}
  std::shared_ptr<Runtime> runtime_;
};

// ---- Building and running --------------------------------------------------------------

using SingleInstanceCallback =
    std::function<void(const App&, std::vector<std::string> args, std::string cwd)>;
using WindowEventHook = std::function<void(const Window&, WindowEvent&)>;
using SetupHook = std::function<Status(const App&)>;

// Describes the application before it runs. Services are initialised in registration order.
class Builder {
 public:
  explicit Builder(std::unique_ptr<Backend> backend);
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Native message dialogs, and the page script that routes a page's alert/confirm through
  // the bridge (and so through the permission authority).
  Builder& message_dialogs();
  // One running instance per user, keyed by the context's identifier. A second launch hands
  // its arguments and working directory to the first, whose `callback` runs on its event-loop
  // thread; the second launch's run() then returns 0 before any window exists.
  Builder& single_instance(SingleInstanceCallback callback);
  Builder& on_window_event(WindowEventHook hook);
  Builder& setup(SetupHook hook);

  // Builds the application and runs the event loop on the calling thread until an exit is
  // requested; answers with the exit code. A set-up hook that fails ends the run with
  // "Failed to setup app: <error>" on standard error and exit code 101. Error: the application
  // could not be built (no display, a service that failed to start).
  Result<int> run(Context context);

 private:
  std::shared_ptr<Runtime> runtime_;
};

// ---- Threads ---------------------------------------------------------------------------

// Runs `body` on a new thread with exactly `stack_size` bytes of stack, named `name`, and
// waits for it. Error: the thread could not be started (the system's description). Answers
// false when `body` ended by an exception.
Result<bool> run_on_own_thread(const std::string& name, std::size_t stack_size,
                               const std::function<void()>& body);

// Writes `message` and a line end to standard error and ends the process with `code` at once.
[[noreturn]] void fatal(const std::string& message, int code = 101);

}  // namespace shell
