// The shell's platform-neutral core: handles, the builder and the dispatch of events.
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "shell/backend.hpp"
#include "shell/bridge.hpp"
#include "shell/shell.hpp"

namespace shell {

namespace {

// Error text for an owner window that no longer exists, used by WindowBuilder::owner.
Error unknown_window(const std::string& label) {
  return Error{"no window labelled " + label};
}

}  // namespace

// ---- Small value types -----------------------------------------------------------------

bool dialog_confirmed(const DialogAnswer& answer, const std::string& ok_label) {
  // A named button confirms only when it is the OK-role button: with ok_label "Save", a Button
  // answer labelled "Save" confirms and one labelled "Discard" does not.
  switch (answer.kind) {
    case DialogAnswer::Kind::Ok:
    case DialogAnswer::Kind::Yes:
      return true;
    case DialogAnswer::Kind::Button:
      return answer.label == ok_label;
    case DialogAnswer::Kind::Cancel:
    case DialogAnswer::Kind::No:
    case DialogAnswer::Kind::Closed:
      break;
  }
  return false;
}

NewWindowResponse::NewWindowResponse(Kind kind, std::optional<Window> window)
    : kind_(kind), window_(std::move(window)) {}
NewWindowResponse NewWindowResponse::allow() {
  return {Kind::Allow, std::nullopt};
}
NewWindowResponse NewWindowResponse::use(Window window) {
  return {Kind::Use, std::move(window)};
}
NewWindowResponse NewWindowResponse::deny() {
  return {Kind::Deny, std::nullopt};
}

// ---- Runtime ---------------------------------------------------------------------------

Runtime::Runtime(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

// shared_from_this needs the Runtime to be owned by a shared_ptr, as Builder's make_shared does;
// every handle then keeps the runtime alive.
App Runtime::app() {
  return App(shared_from_this());
}

Window Runtime::window(std::string label) {
  return Window(shared_from_this(), std::move(label));
}

void Runtime::window_event(const std::string& label, WindowEvent& event) {
  // One handle serves every hook; hooks run in registration order on the same event, so a
  // prevent_close by an earlier hook is visible to later ones.
  const Window target = window(label);
  for (const auto& hook : window_hooks_) hook(target, event);
}

void Runtime::menu_event(const MenuEvent& event) {
  // The handler is copied under the lock and called outside it, so a handler that registers a new
  // one (on_menu_event takes the same mutex) cannot deadlock.
  MenuHandler handler;
  {
    std::lock_guard lock(handlers_mutex_);
    handler = menu_handler_;
  }
  if (handler) handler(app(), event);
}

void Runtime::tray_event(const TrayEvent& event) {
  TrayHandler handler;
  {
    std::lock_guard lock(handlers_mutex_);
    handler = tray_handler_;
  }
  if (handler) handler(app(), event);
}

void Runtime::second_instance(std::vector<std::string> args, std::string cwd) {
  // Runs only when single_instance() registered a non-empty callback.
  if (single_instance_ && *single_instance_)
    (*single_instance_)(app(), std::move(args), std::move(cwd));
}

std::optional<std::string> Runtime::page_message(const RequestOrigin& from,
                                                 std::string_view message) {
  // Before run() stores the context there is no authority, so the message gets no answer.
  if (!context_) return std::nullopt;
  return bridge::handle(context_->authority, from, message);
}

std::string Runtime::page_scripts() const {
  std::string scripts(bridge::page_script());
  // The dialog script follows the bridge script, after a newline, only when message_dialogs() was
  // called.
  if (message_dialogs_) {
    scripts += '\n';
    scripts += bridge::dialog_page_script();
  }
  return scripts;
}

Status Runtime::request(std::function<Status()> op) {
  // On the loop thread the backend's own result is returned; elsewhere the result of op is
  // dropped.
  if (backend_->on_loop_thread()) return op();
  // The result of a posted request cannot be waited for without risking the order of requests
  // against the loop; it is fire-and-forget by design.
  if (!backend_->post([op = std::move(op)] { (void)op(); })) {
    // post() failing means the loop has ended; the request is not carried out.
    return Error{"the event loop has ended"};
  }
  return {};
}

// ---- Window ----------------------------------------------------------------------------

App Window::app() const {
  return runtime_->app();
}

Status Window::navigate(const Url& url) const {
  // The lambda holds its own copies of the runtime pointer and label, so a posted request stays
  // valid after this handle is gone.
  return runtime_->request(
      [rt = runtime_, label = label_, url] { return rt->backend().navigate(label, url); });
}

Status Window::eval(std::string script) const {
  return runtime_->request([rt = runtime_, label = label_, script = std::move(script)] {
    return rt->backend().eval(label, script);
  });
}

Status Window::show() const {
  return runtime_->request([rt = runtime_, label = label_] { return rt->backend().show(label); });
}

Status Window::focus() const {
  return runtime_->request([rt = runtime_, label = label_] { return rt->backend().focus(label); });
}

Status Window::destroy() const {
  return runtime_->request(
      [rt = runtime_, label = label_] { return rt->backend().destroy(label); });
}

Status Window::set_title(std::string title) const {
  return runtime_->request([rt = runtime_, label = label_, title = std::move(title)] {
    return rt->backend().set_title(label, title);
  });
}

Result<PhysicalPosition> Window::outer_position() const {
  // Queries are carried out on the loop thread and waited for, so the backend's real answer or
  // error comes back.
  return runtime_->query<PhysicalPosition>(
      [rt = runtime_, label = label_] { return rt->backend().outer_position(label); });
}

Result<PhysicalSize> Window::outer_size() const {
  return runtime_->query<PhysicalSize>(
      [rt = runtime_, label = label_] { return rt->backend().outer_size(label); });
}

Status Window::set_outer_position(PhysicalPosition position) const {
  return runtime_->request([rt = runtime_, label = label_, position] {
    return rt->backend().set_outer_position(label, position);
  });
}

Result<std::optional<MenuId>> Window::set_menu(MenuId menu) const {
  return runtime_->query<std::optional<MenuId>>(
      [rt = runtime_, label = label_, menu] { return rt->backend().set_menu(label, menu); });
}

Result<std::optional<MenuId>> Window::remove_menu() const {
  // Removing the menu is set_menu with no menu.
  return runtime_->query<std::optional<MenuId>>(
      [rt = runtime_, label = label_] { return rt->backend().set_menu(label, std::nullopt); });
}

// ---- WindowBuilder ---------------------------------------------------------------------

WindowBuilder::WindowBuilder(const App& app, std::string label, Url url) : runtime_(app.runtime_) {
  options_.label = std::move(label);
  options_.url = std::move(url);
}

WindowBuilder& WindowBuilder::title(std::string title) {
  options_.title = std::move(title);
  return *this;
}
WindowBuilder& WindowBuilder::inner_size(LogicalSize size) {
  options_.inner_size = size;
  return *this;
}
WindowBuilder& WindowBuilder::min_inner_size(LogicalSize size) {
  options_.min_inner_size = size;
  return *this;
}
WindowBuilder& WindowBuilder::resizable(bool resizable) {
  options_.resizable = resizable;
  return *this;
}
WindowBuilder& WindowBuilder::centered(bool centered) {
  options_.centered = centered;
  return *this;
}
WindowBuilder& WindowBuilder::visible(bool visible) {
  options_.visible = visible;
  return *this;
}
WindowBuilder& WindowBuilder::init_script(std::string script) {
  options_.init_script = std::move(script);
  return *this;
}
WindowBuilder& WindowBuilder::on_page_title(PageTitleHook hook) {
  options_.on_page_title = std::move(hook);
  return *this;
}
WindowBuilder& WindowBuilder::on_new_window(NewWindowHook hook) {
  options_.on_new_window = std::move(hook);
  return *this;
}

Status WindowBuilder::owner(const Window& owner) {
  // Existence is checked now; the owner can still disappear before build(), when the backend sees
  // the label.
  if (!owner.app().get_window(owner.label())) return unknown_window(owner.label());
  options_.owner = owner.label();
  return {};
}

Result<Window> WindowBuilder::build() {
  auto rt = runtime_;
  // The options are copied into the query, so the builder can still be changed after build(). The
  // free-label check and the build run together on the loop thread.
  return rt->query<Window>([rt, options = options_]() -> Result<Window> {
    for (const auto& existing : rt->backend().window_labels()) {
      // A duplicate label fails without touching the existing window.
      if (existing == options.label) return Error{"a window labelled " + options.label + " exists"};
    }
    if (auto built = rt->backend().build_window(options); !built) return built.error();
    // The handle is made only after the backend built the window.
    return rt->window(options.label);
  });
}

// ---- App -------------------------------------------------------------------------------

std::optional<Window> App::get_window(const std::string& label) const {
  // A linear search over every window; a failed lookup yields no windows, so nullopt.
  auto labels = windows();
  for (auto& window : labels) {
    if (window.label() == label) return std::move(window);
  }
  return std::nullopt;
}

std::vector<Window> App::windows() const {
  auto rt = runtime_;
  auto labels = rt->query<std::vector<std::string>>(
      [rt]() -> Result<std::vector<std::string>> { return rt->backend().window_labels(); });
  std::vector<Window> result;
  // A failed query, for example once the loop has ended, is reported as no windows rather than an
  // Error.
  if (!labels) return result;
  result.reserve(labels.value().size());
  for (auto& label : labels.value()) result.push_back(rt->window(std::move(label)));
  return result;
}

Result<MenuId> App::create_menu_item(MenuItemOptions options) const {
  auto rt = runtime_;
  return rt->query<MenuId>(
      [rt, options = std::move(options)] { return rt->backend().create_menu_item(options); });
}

Result<MenuId> App::create_menu(std::vector<MenuId> items) const {
  auto rt = runtime_;
  return rt->query<MenuId>(
      [rt, items = std::move(items)] { return rt->backend().create_menu(items); });
}

Result<TrayId> App::build_tray(TrayOptions options) const {
  auto rt = runtime_;
  return rt->query<TrayId>(
      [rt, options = std::move(options)] { return rt->backend().build_tray(options); });
}

void App::on_menu_event(MenuHandler handler) const {
  // The same mutex is taken by menu_event and tray_event while they copy the handlers.
  std::lock_guard lock(runtime_->handlers_mutex_);
  runtime_->menu_handler_ = std::move(handler);
}

void App::on_tray_event(TrayHandler handler) const {
  std::lock_guard lock(runtime_->handlers_mutex_);
  runtime_->tray_handler_ = std::move(handler);
}

const std::optional<Icon>& App::default_icon() const {
  return runtime_->context().default_icon;
}

Status App::show_message_dialog(MessageDialog dialog, std::function<void(bool)> answer) const {
  // Checked before posting, so the caller sees this failure even from another thread.
  if (!runtime_->has_message_dialogs())
    return Error{"the message-dialog service is not registered"};
  auto rt = runtime_;
  return rt->request([rt, dialog = std::move(dialog), answer = std::move(answer)]() -> Status {
    // The OK-role label is copied into the callback, which later runs on a dialog-service thread;
    // an empty answer function is tolerated.
    rt->backend().show_message_dialog(dialog, [ok = dialog.ok_label, answer](DialogAnswer got) {
      if (answer) answer(dialog_confirmed(got, ok));
    });
    // Ok only means the dialog was requested; the user's choice arrives through `answer`.
    return {};
  });
}

void App::exit(int code) const {
  auto rt = runtime_;
  const Status posted = rt->request([rt, code]() -> Status {
    rt->backend().request_exit(code);
    return {};
  });
  // The request could not be posted because the loop has ended. _Exit runs no atexit handlers and
  // need not flush stdio, so buffers are flushed first.
  if (!posted) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
}

// ---- Builder ---------------------------------------------------------------------------

Builder::Builder(std::unique_ptr<Backend> backend)
    : runtime_(std::make_shared<Runtime>(std::move(backend))) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::message_dialogs() {
  // These settings are read by run(), so they only take effect when made before it.
  runtime_->message_dialogs_ = true;
  return *this;
}

Builder& Builder::single_instance(SingleInstanceCallback callback) {
  runtime_->single_instance_ = std::move(callback);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHook hook) {
  // Window hooks accumulate, while setup and single_instance replace any earlier setting.
  runtime_->window_hooks_.push_back(std::move(hook));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  runtime_->setup_ = std::move(hook);
  return *this;
}

Result<int> Builder::run(Context context) {
  Runtime& rt = *runtime_;
  // The context is stored before the backend starts, so page messages and default_icon can reach
  // it from the first event.
  rt.context_ = std::move(context);
  Backend& backend = rt.backend();

  // The backend starts first; a failure here or in a service returns an Error and no loop runs.
  if (auto started = backend.init(rt); !started) return started.error();
  // Services start in registration order: the dialog service, then the single-instance guard.
  if (rt.message_dialogs_) {
    if (auto started = backend.init_message_dialogs(); !started) return started.error();
  }
  if (rt.single_instance_) {
    auto role = backend.init_single_instance(rt.context_->config.identifier);
    if (!role) return role.error();
    // A secondary instance returns 0 here, before the loop and the set-up hook run.
    if (role.value() == InstanceRole::Secondary) return 0;
  }

  // The set-up hook runs inside the loop; its Error makes run_loop return an Error.
  auto ended = backend.run_loop([&rt]() -> Status {
    if (!rt.setup_) return {};
    return rt.setup_(rt.app());
  });
  if (!ended) {
    // stdio rather than iostreams: streams would add most of a megabyte to static builds.
    std::fprintf(stderr, "Failed to setup app: %s\n", ended.error().message.c_str());
    // A set-up failure is returned as exit code 101, not as an Error.
    return 101;
  }
  return ended.value();
}

}  // namespace shell
