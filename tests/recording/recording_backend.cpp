/*
 * Every backend request passes through record, which first logs a line to the shared Journal and
 * then checks the injected failures; only after that do with_window or the lock-guarded registries
 * apply the change. run_loop claims the loop thread and takes tasks from tasks_ under wake_ until
 * request_exit sets exit_code_. release() then drops the windows, tasks, dialogs and trays.
 * Test-thread helpers reach the loop through on_loop, which posts a task and blocks on a promise.
 * Dialog answers run on their own threads, which are kept in dialog_threads_ and joined later.
 */
#include "recording_backend.hpp"

#include <algorithm>
#include <future>

namespace recording {

// ---- Journal ---------------------------------------------------------------------------------

void Journal::add(std::string line) {
  // Loop, dialog and test threads all add lines, so each add takes the lock.
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

// Returns a copy, so callers read it without holding the lock.
std::vector<std::string> Journal::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> Journal::lines(const std::string& prefix) const {
  std::vector<std::string> matching;
  // Iterates the copy returned by lines(), so moving strings out of it leaves the journal itself
  // untouched.
  for (auto& line : lines()) {
    if (line.starts_with(prefix)) matching.push_back(std::move(line));
  }
  return matching;
}

// ---- Set-up and inspection -------------------------------------------------------------------

RecordingBackend::RecordingBackend() = default;

RecordingBackend::~RecordingBackend() {
  for (auto& thread : dialog_threads_) {
    // The last application handle may be released by an answering thread itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      // Joining its own thread would throw std::system_error, so this thread is detached instead.
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

void RecordingBackend::fail(std::string request, std::optional<std::string> label) {
  std::lock_guard lock(mutex_);
  // A missing label is stored as "", which record matches for every label. For example,
  // fail("show") stores ("show",""), while fail("show","child-0") stores ("show","child-0").
  // Repeating a call adds no second entry.
  failing_.emplace(std::move(request), label.value_or(""));
}

void RecordingBackend::set_instance_role(shell::InstanceRole role) {
  std::lock_guard lock(mutex_);
  role_ = role;
}

std::optional<SimWindow> RecordingBackend::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  for (const auto& window : windows_) {
    // Returns a copy of the first window with this label, so later changes to the window do not
    // show in it.
    if (window.options.label == label) return window;
  }
  return std::nullopt;
}

std::vector<shell::MenuItemOptions> RecordingBackend::menu_items() const {
  std::lock_guard lock(mutex_);
  return menu_items_;
}

std::map<shell::MenuId, std::vector<shell::MenuId>> RecordingBackend::menus() const {
  std::lock_guard lock(mutex_);
  return menus_;
}

std::vector<shell::TrayOptions> RecordingBackend::trays() const {
  std::lock_guard lock(mutex_);
  return trays_;
}

std::vector<shell::MessageDialog> RecordingBackend::dialogs() const {
  std::lock_guard lock(mutex_);
  std::vector<shell::MessageDialog> shown;
  // Answered dialogs are included: answer_dialog only clears their callback, and entries leave
  // only through release().
  for (const auto& pending : dialogs_) shown.push_back(pending.dialog);
  return shown;
}

std::size_t RecordingBackend::queued() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

void RecordingBackend::set_geometry(const std::string& label, shell::PhysicalPosition position,
                                    shell::PhysicalSize size) {
  (void)with_window(label, [&](SimWindow& window) {
    window.position = position;
    window.size = size;
  });
}

// ---- Driving the loop ------------------------------------------------------------------------

shell::App RecordingBackend::app() const {
  std::lock_guard lock(mutex_);
  // runtime_ is null until init() runs, so this must not be called earlier.
  return runtime_->app();
}

bool RecordingBackend::on_loop(const std::function<void()>& task) {
  if (on_loop_thread()) {
    // On the loop thread the task runs inline, because posting and then waiting would block the
    // loop on itself.
    task();
    return true;
  }
  // std::function needs a copyable callable and std::promise is move-only, so the promise is
  // shared. The task is captured by reference, which is valid only because this call waits for it.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (!post([&task, done = std::move(done)] {
        task();
        done->set_value();
      })) {
    // post refuses once loop_ended_ is set, so the task never ran.
    return false;
  }
  try {
    // Returns after set_value; if the loop drops the lambda unrun, the promise is destroyed unset
    // and get throws broken_promise.
    finished.get();
    return true;
  } catch (const std::future_error&) {  // the loop ended and dropped the task
    return false;
  }
}

shell::WindowEvent RecordingBackend::window_event(const std::string& label,
                                                  shell::WindowEventKind kind) {
  shell::WindowEvent event(kind);
  // The hook receives the event by reference and may prevent the close; the event is returned so
  // the test can inspect it.
  on_loop([&] { runtime_->window_event(label, event); });
  return event;
}

bool RecordingBackend::close(const std::string& label) {
  bool closed = false;
  on_loop([&] {
    shell::WindowEvent event(shell::WindowEventKind::CloseRequested);
    runtime_->window_event(label, event);
    // The window is removed without a destroy line in the journal, and the taken SimWindow is
    // destroyed here, after take_window has released the lock.
    if (!event.close_prevented()) closed = take_window(label).has_value();
  });
  return closed;
}

void RecordingBackend::menu_event(const std::string& id) {
  on_loop([&] { runtime_->menu_event(shell::MenuEvent{id}); });
}

void RecordingBackend::tray_event(const shell::TrayEvent& event) {
  on_loop([&] { runtime_->tray_event(event); });
}

void RecordingBackend::second_instance(std::vector<std::string> args, std::string cwd) {
  on_loop([&] { runtime_->second_instance(std::move(args), std::move(cwd)); });
}

shell::NewWindowResponse RecordingBackend::new_window(const std::string& label,
                                                      const shell::Url& url) {
  std::optional<shell::NewWindowResponse> response;
  on_loop([&] {
    // window() takes the lock and returns a copy, so the hook runs without mutex_ held. An unknown
    // label yields an empty hook, which means Allow.
    auto hook = window(label).value_or(SimWindow{}).options.on_new_window;
    response = hook ? hook(url, shell::WindowFeatures{}) : shell::NewWindowResponse::allow();
  });
  // Deny is returned only when the loop ended without running the task.
  return response.value_or(shell::NewWindowResponse::deny());
}

void RecordingBackend::page_title(const std::string& label, const std::string& title) {
  on_loop([&] {
    auto hook = window(label).value_or(SimWindow{}).options.on_page_title;
    if (hook) hook(runtime_->window(label), title);
  });
}

bool RecordingBackend::answer_dialog(std::size_t index, shell::DialogAnswer answer) {
  std::lock_guard lock(mutex_);
  // Each dialog can be answered at most once.
  if (index >= dialogs_.size() || !dialogs_[index].answer) return false;
  auto callback = std::move(dialogs_[index].answer);
  // A moved-from std::function is left in an unspecified state, so it is cleared explicitly; the
  // check above then refuses a second answer.
  dialogs_[index].answer = nullptr;
  dialog_threads_.emplace_back(
      [callback = std::move(callback), answer = std::move(answer)] { callback(answer); });
  return true;
}

void RecordingBackend::join_dialog_threads() {
  // The threads are swapped out under the lock and joined outside it, so answering threads that
  // call locking members can still finish.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(dialog_threads_);
  }
  for (auto& thread : threads) thread.join();
}

// ---- shell::Backend --------------------------------------------------------------------------

shell::Status RecordingBackend::record(const std::string& request, const std::string& label,
                                       const std::string& detail) {
  // For example, ("set_outer_position","child-0","125,110") gives "set_outer_position child-0
  // 125,110", and ("init","") gives "init" because empty parts are skipped.
  std::string line = request;
  for (const auto* part : {&label, &detail}) {
    if (!part->empty()) line += " " + *part;
  }
  // The line is logged before the failure check, so failed requests appear in the journal too.
  journal_->add(std::move(line));
  std::lock_guard lock(mutex_);
  // A request fails if it was failed for every label (the "" entry) or for this label.
  if (failing_.contains({request, ""}) || failing_.contains({request, label})) {
    return shell::Error{request + " failed (injected)"};
  }
  return {};
}

shell::Status RecordingBackend::with_window(const std::string& label,
                                            const std::function<void(SimWindow&)>& change) {
  std::lock_guard lock(mutex_);
  for (auto& window : windows_) {
    if (window.options.label == label) {
      // `change` runs under mutex_ and must not call locking members. build_window rejects
      // duplicate labels, so at most one window matches.
      change(window);
      return {};
    }
  }
  return shell::Error{"no window labelled " + label};
}

std::optional<SimWindow> RecordingBackend::take_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(windows_.begin(), windows_.end(),
                            [&](const SimWindow& window) { return window.options.label == label; });
  if (found == windows_.end()) return std::nullopt;
  SimWindow taken = std::move(*found);
  windows_.erase(found);
  return taken;
}

void RecordingBackend::release() {
  std::vector<SimWindow> windows;
  std::deque<std::function<void()>> tasks;
  std::vector<PendingDialog> dialogs;
  std::vector<shell::TrayOptions> trays;
  {
    std::lock_guard lock(mutex_);
    // Setting this flag makes later posts fail. The swapped-out containers are destroyed when this
    // function returns, after the lock is released; their hooks and callbacks hold application
    // handles. Dropped tasks destroy their promises, which wakes on_loop waiters with false.
    loop_ended_ = true;
    windows.swap(windows_);
    tasks.swap(tasks_);
    dialogs.swap(dialogs_);
    trays.swap(trays_);
  }
  journal_->add("released");
}

shell::Status RecordingBackend::init(shell::Runtime& runtime) {
  // An injected failure returns before runtime_ is set.
  if (auto status = record("init", ""); !status) return status;
  std::lock_guard lock(mutex_);
  runtime_ = &runtime;
  // A provisional value; run_loop records the thread that actually runs the loop.
  loop_thread_ = std::this_thread::get_id();
  return {};
}

shell::Status RecordingBackend::init_message_dialogs() {
  return record("init_message_dialogs", "");
}

shell::Result<shell::InstanceRole> RecordingBackend::init_single_instance(
    const std::string& identifier) {
  if (auto status = record("init_single_instance", identifier); !status) return status.error();
  std::lock_guard lock(mutex_);
  return role_;
}

shell::Result<int> RecordingBackend::run_loop(const std::function<shell::Status()>& ready) {
  {
    std::lock_guard lock(mutex_);
    loop_thread_ = std::this_thread::get_id();
  }
  if (auto status = ready(); !status) {
    // If the ready step fails, the loop is never entered, and everything built so far is released
    // before the error is returned.
    release();
    return status.error();
  }
  std::unique_lock lock(mutex_);
  while (true) {
    // The exit code is checked before the tasks, so once request_exit sets it, queued tasks are
    // left for release() to drop.
    wake_.wait(lock, [this] { return exit_code_ || !tasks_.empty(); });
    if (exit_code_) break;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // The lock is released while a task runs, so the task can call post, with_window and the other
    // locking members.
    lock.unlock();
    task();
    lock.lock();
  }
  const int code = *exit_code_;
  lock.unlock();
  release();
  return code;
}

bool RecordingBackend::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  // Tasks are refused once release() has run, so they are never queued where no loop would take
  // them.
  if (loop_ended_) return false;
  tasks_.push_back(std::move(task));
  wake_.notify_all();
  return true;
}

bool RecordingBackend::on_loop_thread() const {
  std::lock_guard lock(mutex_);
  return loop_thread_ == std::this_thread::get_id();
}

void RecordingBackend::request_exit(int code) {
  // Journaled for every call, but only the first code wins. For example, request_exit(0) followed
  // by request_exit(1) still ends run_loop with 0.
  journal_->add("request_exit " + std::to_string(code));
  std::lock_guard lock(mutex_);
  if (!exit_code_) exit_code_ = code;
  wake_.notify_all();
}

shell::Status RecordingBackend::build_window(const shell::WindowOptions& options) {
  if (auto status = record("build_window", options.label); !status) return status;
  std::lock_guard lock(mutex_);
  for (const auto& window : windows_) {
    // The injected failure is checked before the duplicate label; both calls are journaled.
    if (window.options.label == options.label) return shell::Error{"label in use"};
  }
  SimWindow window;
  window.options = options;
  // The logical size is truncated to whole pixels, so 1280.0×800.0 becomes 1280×800. The position
  // keeps its default value.
  window.size = {static_cast<std::uint32_t>(options.inner_size.width),
                 static_cast<std::uint32_t>(options.inner_size.height)};
  window.visible = options.visible;
  window.title = options.title;
  windows_.push_back(std::move(window));
  return {};
}

// Not journaled and never subject to injected failures.
std::vector<std::string> RecordingBackend::window_labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& window : windows_) labels.push_back(window.options.label);
  return labels;
}

shell::Status RecordingBackend::navigate(const std::string& label, const shell::Url& url) {
  if (auto status = record("navigate", label, url.str()); !status) return status;
  return with_window(label, [&](SimWindow& window) { window.navigations.push_back(url.str()); });
}

shell::Status RecordingBackend::eval(const std::string& label, const std::string& script) {
  if (auto status = record("eval", label, script); !status) return status;
  return with_window(label, [&](SimWindow& window) { window.evals.push_back(script); });
}

shell::Status RecordingBackend::show(const std::string& label) {
  if (auto status = record("show", label); !status) return status;
  return with_window(label, [](SimWindow& window) { window.visible = true; });
}

shell::Status RecordingBackend::focus(const std::string& label) {
  if (auto status = record("focus", label); !status) return status;
  // Focus only checks that the window exists; no state changes.
  return with_window(label, [](SimWindow&) {});
}

shell::Status RecordingBackend::destroy(const std::string& label) {
  if (auto status = record("destroy", label); !status) return status;
  // The removed SimWindow is destroyed here, outside the lock.
  if (!take_window(label)) return shell::Error{"no window labelled " + label};
  return {};
}

shell::Status RecordingBackend::set_title(const std::string& label, const std::string& title) {
  if (auto status = record("set_title", label, title); !status) return status;
  return with_window(label, [&](SimWindow& window) { window.title = title; });
}

shell::Result<shell::PhysicalPosition> RecordingBackend::outer_position(const std::string& label) {
  if (auto status = record("outer_position", label); !status) return status.error();
  shell::PhysicalPosition position;
  if (auto found = with_window(label, [&](SimWindow& window) { position = window.position; });
      !found) {
    return found.error();
  }
  return position;
}

shell::Result<shell::PhysicalSize> RecordingBackend::outer_size(const std::string& label) {
  if (auto status = record("outer_size", label); !status) return status.error();
  shell::PhysicalSize size;
  if (auto found = with_window(label, [&](SimWindow& window) { size = window.size; }); !found) {
    return found.error();
  }
  return size;
}

shell::Status RecordingBackend::set_outer_position(const std::string& label,
                                                   shell::PhysicalPosition position) {
  const std::string detail = std::to_string(position.x) + "," + std::to_string(position.y);
  if (auto status = record("set_outer_position", label, detail); !status) return status;
  return with_window(label, [&](SimWindow& window) { window.position = position; });
}

shell::Result<std::optional<shell::MenuId>> RecordingBackend::set_menu(
    const std::string& label, std::optional<shell::MenuId> menu) {
  // The detail is the menu id as a number, or "none" when the menu is being removed.
  const std::string detail = menu ? std::to_string(*menu) : "none";
  if (auto status = record("set_menu", label, detail); !status) return status.error();
  std::optional<shell::MenuId> previous;
  if (auto found = with_window(label,
                               [&](SimWindow& window) {
                                 previous = window.menu;
                                 window.menu = menu;
                               });
      !found) {
    return found.error();
  }
  // Returns the menu the window held before, or nothing.
  return previous;
}

shell::Result<shell::MenuId> RecordingBackend::create_menu_item(
    const shell::MenuItemOptions& options) {
  if (auto status = record("create_menu_item", options.id); !status) return status.error();
  std::lock_guard lock(mutex_);
  menu_items_.push_back(options);
  // Menu items and menus share one counter, so ids are unique across both. For example, three
  // items get 1, 2 and 3, and their menu gets 4.
  return next_menu_id_++;
}

shell::Result<shell::MenuId> RecordingBackend::create_menu(
    const std::vector<shell::MenuId>& items) {
  if (auto status = record("create_menu", ""); !status) return status.error();
  std::lock_guard lock(mutex_);
  menus_[next_menu_id_] = items;
  return next_menu_id_++;
}

shell::Result<shell::TrayId> RecordingBackend::build_tray(const shell::TrayOptions& options) {
  if (auto status = record("build_tray", ""); !status) return status.error();
  std::lock_guard lock(mutex_);
  trays_.push_back(options);
  // Tray ids start at 1, because the size is read after the push.
  return trays_.size();
}

void RecordingBackend::show_message_dialog(const shell::MessageDialog& dialog,
                                           std::function<void(shell::DialogAnswer)> answer) {
  // Logged directly instead of through record, so this request cannot be made to fail. The
  // callback waits in dialogs_ until answer_dialog.
  journal_->add("show_message_dialog " + dialog.title);
  std::lock_guard lock(mutex_);
  dialogs_.push_back({dialog, std::move(answer)});
}

std::optional<shell::Icon> RecordingBackend::load_default_icon() {
  // An injected failure yields no icon, which makes setup() fail before the tray is built.
  if (!record("load_default_icon", "")) return std::nullopt;
  // 32×32 pixels at 4 bytes each, with every byte 0xFF.
  return shell::Icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0xFF)};
}

}  // namespace recording
