// What a platform backend implements, and the runtime through which it reaches the
// application's hooks. Applications use shell.hpp only; backends and the test double use this.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.hpp"

namespace shell {

enum class InstanceRole { Primary, Secondary };

// A platform's windows, web views, menus, tray, dialogs and event loop.
//
// Unless said otherwise, methods are called on the event-loop thread only. Windows are
// addressed by label; an unknown label is an Error, never a crash.
class Backend {
 public:
  virtual ~Backend() = default;

  // Connects to the platform (display, engine). Called once, on the thread that will run the
  // loop, before any other method but load_default_icon().
  virtual Status init(Runtime& runtime) = 0;
  // Services, in the application's registration order.
  virtual Status init_message_dialogs() = 0;
  // Primary: this is the first instance; the backend now answers later launches by calling
  // Runtime::second_instance on the loop thread. Secondary: the arguments and working directory
  // were handed to the first instance (or it did not answer in about a second).
  virtual Result<InstanceRole> init_single_instance(const std::string& identifier) = 0;

  // Runs the event loop on the calling thread. Once the loop is ready it calls `ready`, which
  // runs the set-up hook; when `ready` fails, the loop ends with its error unchanged. Answers
  // the code given to request_exit(), after releasing the tray icon and every window.
  virtual Result<int> run_loop(const std::function<Status()>& ready) = 0;
  // Any thread. Queues `task` to run on the loop thread after every task queued before it.
  // False when the loop has ended (the task is dropped).
  virtual bool post(std::function<void()> task) = 0;
  // Any thread.
  virtual bool on_loop_thread() const = 0;
  virtual void request_exit(int code) = 0;

  virtual Status build_window(const WindowOptions& options) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual Status navigate(const std::string& label, const Url& url) = 0;
  virtual Status eval(const std::string& label, const std::string& script) = 0;
  virtual Status show(const std::string& label) = 0;
  virtual Status focus(const std::string& label) = 0;
  virtual Status destroy(const std::string& label) = 0;
  virtual Status set_title(const std::string& label, const std::string& title) = 0;
  virtual Result<PhysicalPosition> outer_position(const std::string& label) = 0;
  virtual Result<PhysicalSize> outer_size(const std::string& label) = 0;
  virtual Status set_outer_position(const std::string& label, PhysicalPosition position) = 0;
  // Sets (or with nullopt removes) the menu bar; answers with the previous menu.
  virtual Result<std::optional<MenuId>> set_menu(const std::string& label,
                                                 std::optional<MenuId> menu) = 0;

  virtual Result<MenuId> create_menu_item(const MenuItemOptions& options) = 0;
  virtual Result<MenuId> create_menu(const std::vector<MenuId>& items) = 0;
  virtual Result<TrayId> build_tray(const TrayOptions& options) = 0;

  // Shows the dialog without blocking the loop; `answer` runs on a thread of the service.
  virtual void show_message_dialog(const MessageDialog& dialog,
                                   std::function<void(DialogAnswer)> answer) = 0;

  // Any thread. The application icon at the system's large icon size, or nullopt.
  virtual std::optional<Icon> load_default_icon() = 0;
};

// The shell's platform-neutral core, shared by every App and Window handle. Backends call the
// dispatch methods below on the event-loop thread.
class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  explicit Runtime(std::unique_ptr<Backend> backend);

  App app();
  Window window(std::string label);
  Backend& backend() { return *backend_; }
  const Context& context() const { return *context_; }
  bool has_message_dialogs() const { return message_dialogs_; }

  // Calls the window-event hooks; a hook may refuse a close request on `event`.
  void window_event(const std::string& label, WindowEvent& event);
  void menu_event(const MenuEvent& event);
  void tray_event(const TrayEvent& event);
  void second_instance(std::vector<std::string> args, std::string cwd);
  // A message that a page sent through the bridge. Answers the script that settles the page's
  // call, to be evaluated in the sending page; nullopt for a malformed message.
  std::optional<std::string> page_message(const RequestOrigin& from, std::string_view message);
  // Scripts that every page gets at document start: the bridge, and the dialog page script
  // when the message-dialog service is registered.
  std::string page_scripts() const;

  // Carries out `op` on the loop thread: at once on it, else posted (fire-and-forget: ok once
  // posted) or posted and waited for (queries).
  Status request(std::function<Status()> op);
  template <class T>
  Result<T> query(std::function<Result<T>()> op);

 private:
  friend class Builder;
  friend class App;
  std::unique_ptr<Backend> backend_;
  std::optional<Context> context_;
  bool message_dialogs_ = false;
  std::optional<SingleInstanceCallback> single_instance_;
  std::vector<WindowEventHook> window_hooks_;
  SetupHook setup_;
  std::mutex handlers_mutex_;
  MenuHandler menu_handler_;
  TrayHandler tray_handler_;
};

template <class T>
Result<T> Runtime::query(std::function<Result<T>()> op) {
  if (backend_->on_loop_thread()) return op();
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto answer = promise->get_future();
  // The task holds the only reference to the promise, so that a loop that drops it breaks the
  // promise and wakes the caller instead of leaving it waiting.
  if (!backend_->post(
          [promise = std::move(promise), op = std::move(op)] { promise->set_value(op()); })) {
    return Error{"the event loop has ended"};
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {  // the loop ended and dropped the request
    return Error{"the event loop has ended"};
  }
}

}  // namespace shell
