// A shell::Backend test double. It simulates windows (with settable outer geometry), menus, a
// tray icon and message dialogs, logs every request it receives, runs a real task queue as its
// event loop, and lets the test inject events and make any named request fail.
//
// Typical use: hand the backend to shell::Builder (or tavimo::start) and run that on a thread of
// its own, the loop thread; drive the application from the test thread with on_loop() and the
// injectors, which run on the loop thread and wait; read the log through the shared Journal,
// which outlives the backend.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.hpp"

namespace recording {

// A simulated window: its options as built, and its state since.
struct SimWindow {
  shell::WindowOptions options;
  shell::PhysicalPosition position;
  shell::PhysicalSize size;
  bool visible = false;
  std::string title;
  std::optional<shell::MenuId> menu;
  std::vector<std::string> navigations;  // addresses, in order
  std::vector<std::string> evals;        // scripts, in order
};

// Every request the backend received, one line each ("show child-0",
// "set_outer_position child-0 125,110", "request_exit 0"), in order, failed ones included.
class Journal {
 public:
  void add(std::string line);
  std::vector<std::string> lines() const;
  // The lines that begin with `prefix`.
  std::vector<std::string> lines(const std::string& prefix) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class RecordingBackend : public shell::Backend {
 public:
  RecordingBackend();
  ~RecordingBackend() override;

  // ---- Set-up by the test (before the run) -------------------------------------------------
  // Makes every later call of the backend method `request` fail, or only those for the window
  // `label`. Method names as in shell::Backend ("set_outer_position", "build_window", ...).
  void fail(std::string request, std::optional<std::string> label = std::nullopt);
  // The answer of init_single_instance(): Secondary simulates a second launch.
  void set_instance_role(shell::InstanceRole role);

  // ---- Inspection (any thread) ------------------------------------------------------------
  std::shared_ptr<const Journal> journal() const { return journal_; }
  std::optional<SimWindow> window(const std::string& label) const;
  std::vector<shell::MenuItemOptions> menu_items() const;
  std::map<shell::MenuId, std::vector<shell::MenuId>> menus() const;
  std::vector<shell::TrayOptions> trays() const;
  std::vector<shell::MessageDialog> dialogs() const;  // every dialog shown, in order
  std::size_t queued() const;                         // tasks posted and not yet taken by the loop
  void set_geometry(const std::string& label, shell::PhysicalPosition position,
                    shell::PhysicalSize size);

  // ---- Driving the loop (any thread) --------------------------------------------------------
  // The application handle that the shell hands to hooks; valid once init() has run.
  shell::App app() const;
  // Runs `task` on the loop thread and waits for it (at once when called there). False when
  // the loop has ended without running it.
  bool on_loop(const std::function<void()>& task);
  // Injected events. Each runs on the loop thread, like the platform's own, and waits.
  shell::WindowEvent window_event(const std::string& label, shell::WindowEventKind kind);
  // The user closes `label`: a close request, then the window is destroyed unless refused.
  // Answers whether the window was closed.
  bool close(const std::string& label);
  void menu_event(const std::string& id);
  void tray_event(const shell::TrayEvent& event);
  void second_instance(std::vector<std::string> args, std::string cwd);
  // A page of `label` asks for a new window; answers the hook's response (Allow without hook).
  shell::NewWindowResponse new_window(const std::string& label, const shell::Url& url);
  void page_title(const std::string& label, const std::string& title);
  // Answers dialog `index` (in the order shown) on a new thread, as a dialog service does.
  // The thread is joined by join_dialog_threads() or when the backend is destroyed. False
  // when there is no such dialog waiting (dialogs end with the loop).
  bool answer_dialog(std::size_t index, shell::DialogAnswer answer);
  void join_dialog_threads();

  // ---- shell::Backend ------------------------------------------------------------------------
  shell::Status init(shell::Runtime& runtime) override;
  shell::Status init_message_dialogs() override;
  shell::Result<shell::InstanceRole> init_single_instance(const std::string& identifier) override;
  shell::Result<int> run_loop(const std::function<shell::Status()>& ready) override;
  bool post(std::function<void()> task) override;
  bool on_loop_thread() const override;
  void request_exit(int code) override;
  shell::Status build_window(const shell::WindowOptions& options) override;
  std::vector<std::string> window_labels() override;
  shell::Status navigate(const std::string& label, const shell::Url& url) override;
  shell::Status eval(const std::string& label, const std::string& script) override;
  shell::Status show(const std::string& label) override;
  shell::Status focus(const std::string& label) override;
  shell::Status destroy(const std::string& label) override;
  shell::Status set_title(const std::string& label, const std::string& title) override;
  shell::Result<shell::PhysicalPosition> outer_position(const std::string& label) override;
  shell::Result<shell::PhysicalSize> outer_size(const std::string& label) override;
  shell::Status set_outer_position(const std::string& label,
                                   shell::PhysicalPosition position) override;
  shell::Result<std::optional<shell::MenuId>> set_menu(const std::string& label,
                                                       std::optional<shell::MenuId> menu) override;
  shell::Result<shell::MenuId> create_menu_item(const shell::MenuItemOptions& options) override;
  shell::Result<shell::MenuId> create_menu(const std::vector<shell::MenuId>& items) override;
  shell::Result<shell::TrayId> build_tray(const shell::TrayOptions& options) override;
  void show_message_dialog(const shell::MessageDialog& dialog,
                           std::function<void(shell::DialogAnswer)> answer) override;
  std::optional<shell::Icon> load_default_icon() override;

 private:
  struct PendingDialog {
    shell::MessageDialog dialog;
    std::function<void(shell::DialogAnswer)> answer;
  };

  // Logs "<request> <label>[ <detail>]" and answers the injected failure, if any.
  shell::Status record(const std::string& request, const std::string& label,
                       const std::string& detail = {});
  // Runs `change` on the window under the lock; an Error for an unknown label.
  shell::Status with_window(const std::string& label,
                            const std::function<void(SimWindow&)>& change);
  // Removes the window from the registry and hands it over, to be destroyed outside the lock.
  std::optional<SimWindow> take_window(const std::string& label);
  // Drops windows, tray icons and unanswered dialogs: they hold hooks with application handles.
  void release();

  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  shell::Runtime* runtime_ = nullptr;
  std::thread::id loop_thread_;
  std::deque<std::function<void()>> tasks_;
  bool loop_ended_ = false;
  std::optional<int> exit_code_;

  std::set<std::pair<std::string, std::string>> failing_;  // (request, label or "")
  shell::InstanceRole role_ = shell::InstanceRole::Primary;

  std::vector<SimWindow> windows_;  // in order of creation
  std::vector<shell::MenuItemOptions> menu_items_;
  std::map<shell::MenuId, std::vector<shell::MenuId>> menus_;
  shell::MenuId next_menu_id_ = 1;
  std::vector<shell::TrayOptions> trays_;
  std::vector<PendingDialog> dialogs_;
  std::vector<std::thread> dialog_threads_;
};

}  // namespace recording
