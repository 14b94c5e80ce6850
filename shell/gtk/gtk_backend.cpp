// The Linux backend of the shell: GTK 3 top-level windows, each a vertical box with an
// optional menu bar above a WebKitGTK web view; a GtkStatusIcon tray icon; GtkMessageDialog
// dialogs; and the Unix-socket single-instance guard.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro, which would hide shell::Status
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "asset_scheme.hpp"
#include "shell/platform.hpp"
#include "single_instance.hpp"

namespace shell::gtk {

namespace {

// GResource path of the bundled icon that load_default_icon scales and converts.
constexpr const char* kIconResource = "/shell/icon.png";
// Name under which every content manager registers its script message handler; page_message is
// connected to the matching "script-message-received::shell" signal.
constexpr const char* kMessageHandler = "shell";
// The size of a pop-up that asked for none.
constexpr int kPopupWidth = 800;
constexpr int kPopupHeight = 600;

class GtkBackend;

// One top-level window with its web view. Labelled windows are the application's; the
// engine's own pop-ups have an empty label and no hooks.
struct WindowRecord {
  // Back-pointer for the static signal trampolines, which receive only the record as user data.
  GtkBackend* backend = nullptr;
  // Key in windows_ for application windows. An empty label marks an engine pop-up held in
  // popups_; dispatch ignores it and it runs no hooks.
  std::string label;
  // Loaded at once by build_window, or after the new-window hook when the window was built inside
  // one and was not chosen to take the request.
  std::string url;
  GtkWidget* window = nullptr;
  // Vertical box holding the menu bar at index 0, when there is one, above the web view, which
  // fills the rest.
  GtkWidget* box = nullptr;
  // Null while no menu is attached; set_menu destroys and rebuilds it.
  GtkWidget* menubar = nullptr;
  // The menu last set, handed back by set_menu as the previous one.
  std::optional<MenuId> menu;
  // Part of the window's widget tree; forget reads it while the window's destroy signal runs.
  WebKitWebView* view = nullptr;
  // The content manager whose scripts and message handler this view's pages run with (held):
  // the view's own, or its opener's when the engine adopted the view for window.open().
  WebKitUserContentManager* pages_content = nullptr;
  // Run by the web process extension in every document of the view's top frame.
  std::optional<std::string> init_script;
  PageTitleHook on_page_title;
  // Asked synchronously from the view's create signal; when empty, script windows become plain
  // engine pop-ups.
  NewWindowHook on_new_window;
  // Read when the window is first shown: after build, or on ready-to-show when a new-window
  // request adopted it.
  bool visible = true;
  // Start empty, so the first configure-event always reports Moved and Resized; after that only
  // changes are reported.
  std::optional<PhysicalPosition> last_position;
  std::optional<PhysicalSize> last_size;
};

// Per-tray state; its address is the user data of the status icon's button handlers.
struct TrayRecord {
  GtkBackend* backend = nullptr;
  TrayId id = 0;
  // Held reference, hidden and released by shut_down.
  GtkStatusIcon* icon = nullptr;
  GtkWidget* menu = nullptr;  // owned (sunk), or null
  // Whether a left-button release opens the menu; a right-button release opens it whenever there
  // is a menu.
  bool menu_on_left_click = true;
};

// Space the window manager's frame adds around a window's client area, in logical pixels.
struct FrameMargins {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// Allocated per menu item widget, passed to its activate handler, and deleted by the closure's
// destroy notify when the connection ends.
struct MenuActivation {
  GtkBackend* backend;
  // The caller's own item id from MenuItemOptions, not the MenuId key.
  std::string id;
};

// Rejects zero sides, sides over 4096, and buffers whose length is not exactly width times height
// times 4; a 16×16 icon needs 1024 bytes with a 64-byte stride. Returns a new reference or null.
GdkPixbuf* pixbuf_from_icon(const Icon& icon) {
  const std::size_t stride = std::size_t{icon.width} * 4;
  if (icon.width == 0 || icon.height == 0 || icon.width > 4096 || icon.height > 4096 ||
      icon.rgba.size() != stride * icon.height)
    return nullptr;
  // g_bytes_new copies the pixels, so icon.rgba need not outlive the pixbuf; the local GBytes
  // reference is dropped once the pixbuf holds its own.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(stride));
  g_bytes_unref(bytes);
  return pixbuf;
}

// Packs the pixels into tight RGBA rows. Pixbuf rows may be padded up to their rowstride, so each
// row copies only width×4 bytes: width 30 copies 120 bytes per row even when the rowstride is 128.
Icon icon_from_pixbuf(GdkPixbuf* source) {
  GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0);  // a copy, always RGBA
  Icon icon;
  icon.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  icon.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const std::size_t row = std::size_t{icon.width} * 4;
  icon.rgba.reserve(row * icon.height);
  for (std::uint32_t y = 0; y < icon.height; ++y) {
    const guint8* start = pixels + stride * y;
    icon.rgba.insert(icon.rgba.end(), start, start + row);
  }
  g_object_unref(pixbuf);
  return icon;
}

// The user-interaction time a startup-notification id carries ("..._TIME<n>"), or 0.
guint32 startup_id_time(const std::string& id) {
  // For "launcher_TIME12345" the digits after the last "_TIME" give 12345. With no marker the
  // result is GDK_CURRENT_TIME (0), which focus treats as unknown, and non-digits after the marker
  // also give 0.
  const auto at = id.rfind("_TIME");
  if (at == std::string::npos) return GDK_CURRENT_TIME;
  return static_cast<guint32>(std::strtoul(id.c_str() + at + 5, nullptr, 10));
}

// The process's own command line, as a second launch hands it over.
std::vector<std::string> own_arguments() {
  // /proc/self/cmdline separates arguments with NUL bytes, so reading with NUL as the delimiter
  // gives argv as launched, program name included.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// Rounds toward negative infinity rather than toward zero, so physical -3 at scale 2 becomes
// logical -2, not -1.
int floor_div(std::int32_t value, int divisor) {
  return static_cast<int>(std::floor(static_cast<double>(value) / divisor));
}

// Rounds a logical size to the nearest whole pixel, halves away from zero: 799.5 becomes 800.
int logical(double pixels) {
  return static_cast<int>(std::lround(pixels));
}

class GtkBackend final : public Backend {
 public:
  // loop_thread_ starts as the constructing thread; init records it again, and that is the thread
  // on_loop_thread compares against.
  GtkBackend() : loop_thread_(std::this_thread::get_id()) {
    // Creating the font map starts fontconfig's initialisation on a thread of Pango's own, so
    // that it overlaps start-up instead of holding up the first text layout (the menu bar)
    // before the event loop can start the web process.
    pango_cairo_font_map_get_default();
  }
  // The drain source is removed under the queue lock so that it cannot run against a destroyed
  // backend.
  ~GtkBackend() override {
    {
      std::lock_guard lock(queue_mutex_);
      if (drain_source_ != 0) g_source_remove(drain_source_);
    }
    // Left when the loop never ran (a second launch).
    g_clear_pointer(&page_scripts_, webkit_user_script_unref);
    g_clear_object(&settings_);
    g_clear_object(&web_context_);
  }

  Status init(Runtime& runtime) override;
  Status init_message_dialogs() override { return {}; }
  Result<InstanceRole> init_single_instance(const std::string& identifier) override;
  Result<int> run_loop(const std::function<Status()>& ready) override;
  bool post(std::function<void()> task) override;
  // Compares with the thread recorded by init; other threads reach the loop through post.
  bool on_loop_thread() const override { return std::this_thread::get_id() == loop_thread_; }
  void request_exit(int code) override;

  Status build_window(const WindowOptions& options) override;
  std::vector<std::string> window_labels() override;
  Status navigate(const std::string& label, const Url& url) override;
  Status eval(const std::string& label, const std::string& script) override;
  Status show(const std::string& label) override;
  Status focus(const std::string& label) override;
  Status destroy(const std::string& label) override;
  Status set_title(const std::string& label, const std::string& title) override;
  Result<PhysicalPosition> outer_position(const std::string& label) override;
  Result<PhysicalSize> outer_size(const std::string& label) override;
  Status set_outer_position(const std::string& label, PhysicalPosition position) override;
  Result<std::optional<MenuId>> set_menu(const std::string& label,
                                         std::optional<MenuId> menu) override;

  Result<MenuId> create_menu_item(const MenuItemOptions& options) override;
  Result<MenuId> create_menu(const std::vector<MenuId>& items) override;
  Result<TrayId> build_tray(const TrayOptions& options) override;

  void show_message_dialog(const MessageDialog& dialog,
                           std::function<void(DialogAnswer)> answer) override;
  std::optional<Icon> load_default_icon() override;

 private:
  static gboolean drain(gpointer self);
  void shut_down();

  WindowRecord* find(const std::string& label);
  Result<WindowRecord*> lookup(const std::string& label);
  // Runs `action` on the window labelled `label`; an Error when there is none.
  template <class Action>
  Status with_window(const std::string& label, Action&& action) {
    auto record = lookup(label);
    if (!record) return record.error();
    action(*record.value());
    return {};
  }
  // Builds the view with its own content manager; when `related` is non-null the view shares that
  // view's web context and process.
  WebKitWebView* make_view(WindowRecord& record, WebKitWebView* related);
  void send_page_script(guint64 page, const std::string& script);
  GVariant* page_script_table();
  static void page_message(WebKitUserContentManager* content, WebKitJavascriptResult* result,
                           gpointer self);
  void adopt(WindowRecord& record, WebKitUserContentManager* opener_content);
  GtkWidget* new_window_request(WindowRecord& record, WebKitWebView* view,
                                WebKitNavigationAction* action);
  GtkWidget* build_popup(WebKitUserContentManager* opener_content, WebKitWebView* related);
  void forget(WindowRecord* record);
  void dispatch(const std::string& label, WindowEventKind kind);
  void window_configured(WindowRecord& record);
  PhysicalRect outer_rect(WindowRecord& record);
  void fill_menu(GtkMenuShell* shell, MenuId menu);
  guint32 user_time(GtkWidget* window);
  void tray_button(TrayRecord& tray, GdkEventButton* event);

  Runtime* runtime_ = nullptr;
  // Atomic because on_loop_thread may be asked from any thread while init writes it.
  std::atomic<std::thread::id> loop_thread_;
  std::string launch_startup_id_;      // this launch's startup-notification id
  std::string activation_startup_id_;  // a later launch's, while its callback runs

  // Guards queue_, drain_source_ and accepting_, since post may be called from any thread.
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  // Id of the idle source that empties queue_, or 0 when none is scheduled; post and drain keep at
  // most one at a time.
  guint drain_source_ = 0;
  // Cleared by shut_down; from then on post refuses tasks and returns false.
  bool accepting_ = true;

  // Set by the first request_exit; later requests keep the first code.
  bool exit_requested_ = false;
  // Set while shut_down destroys widgets, so that the destroy, close and event handlers this
  // triggers call no runtime hooks.
  bool shutting_down_ = false;
  int exit_code_ = 0;

  WebKitWebContext* web_context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  // One script object added to every content manager that make_view creates.
  WebKitUserScript* page_scripts_ = nullptr;

  // Application windows by label. Each record's address is the user data of its signal handlers,
  // so it is erased only by forget, after those handlers are disconnected.
  std::map<std::string, std::unique_ptr<WindowRecord>> windows_;
  // Engine pop-ups with empty labels, owned here until their destroy signal runs forget.
  std::vector<std::unique_ptr<WindowRecord>> popups_;
  std::vector<GtkWidget*> dialogs_;
  // Learned from the first mapped window whose frame is bigger than its client area, and added to
  // windows not yet on screen.
  std::optional<FrameMargins> frame_margins_;

  // While a new-window hook runs: the view whose request it answers, and the windows built
  // meanwhile (their views are related to that view).
  WebKitWebView* opening_view_ = nullptr;
  std::vector<std::string> opening_built_;

  // A single counter for menu items, menus and trays, so no two of them get the same id.
  MenuId next_id_ = 1;
  std::map<MenuId, MenuItemOptions> menu_items_;
  std::map<MenuId, std::vector<MenuId>> menus_;
  std::vector<std::unique_ptr<TrayRecord>> trays_;

  InstanceGuard instance_guard_;
};

// ---- Start-up and the loop -------------------------------------------------------------

Status GtkBackend::init(Runtime& runtime) {
  // Must run on the thread that later runs the loop. It records the runtime and that thread, names
  // the program, and opens the display. It then builds the shared web context, settings and
  // page-script object that every view uses.
  runtime_ = &runtime;
  loop_thread_ = std::this_thread::get_id();
  const Config& config = runtime.context().config;
  // Checked first, because the identifier becomes the program name and the name of the data and
  // cache folders.
  if (!valid_identifier(config.identifier))
    return Error{"invalid application identifier: " + config.identifier};

  // GDK takes the startup-notification id out of the environment when it opens the display.
  if (const char* id = std::getenv("DESKTOP_STARTUP_ID")) launch_startup_id_ = id;
  static std::once_flag named;  // GLib takes the names once per process
  std::call_once(named, [&config] {
    g_set_prgname(config.identifier.c_str());
    if (!config.product_name.empty()) g_set_application_name(config.product_name.c_str());
  });
  // X11 first (XWayland on a Wayland desktop): placing windows, presenting them with a user
  // time and the XEmbed tray icon need it; Wayland only when there is no X server.
  gdk_set_allowed_backends("x11,wayland");
  // Null argc and argv leave the command line alone; failure means neither the X11 nor the Wayland
  // backend could open a display.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return Error{std::string("cannot open display ") + (display ? display : "(DISPLAY is unset)")};
  }

  if (const auto& icon = runtime.context().default_icon) {
    if (GdkPixbuf* pixbuf = pixbuf_from_icon(*icon)) {
      gtk_window_set_default_icon(pixbuf);
      g_object_unref(pixbuf);
    }
  }

  // One profile for every web view: cookies and storage in the user's data folder for this
  // application, kept across runs.
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), config.identifier.c_str(), nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), config.identifier.c_str(), nullptr);
  gchar* cookies = g_build_filename(data_dir, "cookies.sqlite", nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                               cookies, WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  // The local manager reference and path strings are released once the context is built.
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  g_free(cookies);
  g_free(cache_dir);
  g_free(data_dir);
  register_asset_scheme(web_context_, runtime.context());
  // The web process extension that runs the windows' initialization scripts lives in
  // "web-extensions" beside the executable; each web process starts with the current table.
  if (gchar* exe = g_file_read_link("/proc/self/exe", nullptr)) {
    gchar* dir = g_path_get_dirname(exe);
    gchar* extensions = g_build_filename(dir, "web-extensions", nullptr);
    webkit_web_context_set_web_extensions_directory(web_context_, extensions);
    g_free(extensions);
    g_free(dir);
    g_free(exe);
  }
  // A web process started later gets the table as it is then; windows built afterwards reach
  // running extensions through send_page_script.
  g_signal_connect(web_context_, "initialize-web-process-extensions",
                   G_CALLBACK(+[](WebKitWebContext* context, gpointer self) {
                     webkit_web_context_set_web_extensions_initialization_user_data(
                         context, static_cast<GtkBackend*>(self)->page_script_table());
                   }),
                   this);

  settings_ = webkit_settings_new();
  // Windows that scripts open go to the new-window hooks, never to a pop-up blocker.
  webkit_settings_set_javascript_can_open_windows_automatically(settings_, TRUE);

  // The runtime's page scripts run in every frame at document start, before the page's own
  // scripts.
  const std::string scripts = runtime.page_scripts();
  page_scripts_ =
      webkit_user_script_new(scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  return {};
}

// Fills this launch's message (its arguments, working directory and startup id) and passes it to
// the guard with a callback for messages from later launches.
Result<InstanceRole> GtkBackend::init_single_instance(const std::string& identifier) {
  InstanceMessage outgoing;
  outgoing.args = own_arguments();
  if (gchar* cwd = g_get_current_dir()) {
    outgoing.cwd = cwd;
    g_free(cwd);
  }
  outgoing.startup_id = launch_startup_id_;
  return instance_guard_.start(identifier, outgoing, [this](InstanceMessage message) {
    // The launcher's id carries the time of the user's action, which lets focus() through
    // the window manager's focus-stealing prevention.
    activation_startup_id_ = std::move(message.startup_id);
    // The id is set only for the length of this call, so focus() calls made inside second_instance
    // use the launcher's time and later calls do not.
    runtime_->second_instance(std::move(message.args), std::move(message.cwd));
    activation_startup_id_.clear();
  });
}

// ready runs as the first queued task once gtk_main is turning. If it fails, the loop quits with
// code 101, and its error is returned in place of any exit code.
Result<int> GtkBackend::run_loop(const std::function<Status()>& ready) {
  std::optional<Error> failed;
  post([this, &ready, &failed] {
    if (auto started = ready(); !started) {
      failed = started.error();
      request_exit(101);
    }
  });
  // If request_exit ran before the loop, it had no loop to quit, so the loop is skipped entirely.
  if (!exit_requested_) gtk_main();
  // Runs whether the loop ended through request_exit or never started.
  shut_down();
  if (failed) return *failed;
  return exit_code_;
}

// Refuses tasks once shut_down has closed the queue. Otherwise it appends the task and schedules
// an idle drain only when none is pending, so a burst of posts shares one callback.
bool GtkBackend::post(std::function<void()> task) {
  std::lock_guard lock(queue_mutex_);
  if (!accepting_) return false;
  queue_.push_back(std::move(task));
  if (drain_source_ == 0) drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
  return true;
}

// Takes one task at a time under the lock and runs it unlocked, so a task may post further tasks,
// which this same pass then runs. It clears drain_source_ and removes itself only when the queue
// is empty, under the same lock that post checks.
gboolean GtkBackend::drain(gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(self->queue_mutex_);
      if (self->queue_.empty()) {
        self->drain_source_ = 0;
        return G_SOURCE_REMOVE;
      }
      task = std::move(self->queue_.front());
      self->queue_.pop_front();
    }
    task();
  }
}

// Only the first call counts. Before the loop runs it only records the code, and run_loop then
// skips gtk_main.
void GtkBackend::request_exit(int code) {
  if (exit_requested_) return;
  exit_requested_ = true;
  exit_code_ = code;
  if (gtk_main_level() > 0) gtk_main_quit();
}

// The order matters. The queue closes first and the guard stops. Then trays go, then every dialog
// and window is destroyed with shutting_down_ set, so their handlers reach no hooks. The shared
// WebKit objects are released last, after the views.
void GtkBackend::shut_down() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_mutex_);
    accepting_ = false;
    // Tasks are taken out under the lock and destroyed outside it, since their destructors may run
    // arbitrary code.
    dropped.swap(queue_);
    if (drain_source_ != 0) g_source_remove(drain_source_);
    drain_source_ = 0;
  }
  dropped.clear();  // waiting queries see the loop end
  shutting_down_ = true;
  instance_guard_.stop();

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  for (auto& tray : trays_) {
    gtk_status_icon_set_visible(tray->icon, FALSE);
    g_object_unref(tray->icon);
    // The menu was sunk in build_tray, so it is destroyed and that owned reference dropped.
    if (tray->menu) {
      gtk_widget_destroy(tray->menu);
      g_object_unref(tray->menu);
    }
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  trays_.clear();

  // Copied first because each destroy runs forget or the dialog's destroy handler, which erase
  // from windows_, popups_ and dialogs_.
  std::vector<GtkWidget*> widgets = dialogs_;
  for (auto& [label, record] : windows_) widgets.push_back(record->window);
  for (auto& popup : popups_) widgets.push_back(popup->window);
  for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);
  // Let the engine see its views go before the process ends.
  for (int turns = 0; turns < 1000 && gtk_events_pending(); ++turns) gtk_main_iteration_do(FALSE);

  g_clear_pointer(&page_scripts_, webkit_user_script_unref);
  g_clear_object(&settings_);
  g_clear_object(&web_context_);
}

// ---- Windows ---------------------------------------------------------------------------

WindowRecord* GtkBackend::find(const std::string& label) {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// Turns a missing label into the Error that the public window methods return.
Result<WindowRecord*> GtkBackend::lookup(const std::string& label) {
  if (WindowRecord* record = find(label)) return record;
  return Error{"no window labelled " + label};
}

// Pop-ups (empty label) and anything during shut_down send no window events.
void GtkBackend::dispatch(const std::string& label, WindowEventKind kind) {
  if (label.empty() || shutting_down_) return;
  WindowEvent event(kind);
  runtime_->window_event(label, event);
}

// Broadcasts to every web process extension; forget sends an empty script to clear a page's entry.
void GtkBackend::send_page_script(guint64 page, const std::string& script) {
  webkit_web_context_send_message_to_all_extensions(
      web_context_,
      webkit_user_message_new("page-script", g_variant_new("(ts)", page, script.c_str())));
}

// Only labelled windows with an init script are in the table; pop-ups get none because build_popup
// never sets one.
GVariant* GtkBackend::page_script_table() {
  GVariantBuilder table;
  g_variant_builder_init(&table, G_VARIANT_TYPE("a(ts)"));
  for (const auto& [label, record] : windows_) {
    if (record->init_script)
      g_variant_builder_add(&table, "(ts)", webkit_web_view_get_page_id(record->view),
                            record->init_script->c_str());
  }
  return g_variant_builder_end(&table);
}

WebKitWebView* GtkBackend::make_view(WindowRecord& record, WebKitWebView* related) {
  // Each window has its own content manager (a view that the engine adopts for window.open()
  // runs with its opener's all the same).
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Every manager shares the one page-script object and registers the "shell" handler, whose
  // messages go to page_message.
  webkit_user_content_manager_add_script(content, page_scripts_);
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
  g_signal_connect(content, "script-message-received::shell", G_CALLBACK(page_message), this);

  // A related view takes its web context from `related`, which is why web-context is set only for
  // an unrelated view; WebKit requires a view returned from create to be related to the requester.
  GtkWidget* view = related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                      "user-content-manager", content, "settings",
                                                      settings_, nullptr))
                            : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                      web_context_, "user-content-manager", content,
                                                      "settings", settings_, nullptr));
  // The reference from webkit_user_content_manager_new becomes the record's; forget releases it,
  // or adopt swaps it for the opener's.
  record.pages_content = content;
  record.view = WEBKIT_WEB_VIEW(view);
  // Before the view loads anything, so that the extension has the entry before the first
  // document.
  if (record.init_script)
    send_page_script(webkit_web_view_get_page_id(record.view), *record.init_script);

  // The record's address is the user data of all three view handlers; forget disconnects them by
  // that address before the record is freed.
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView* source, WebKitNavigationAction* action,
                                  gpointer data) -> GtkWidget* {
                     auto* target = static_cast<WindowRecord*>(data);
                     return target->backend->new_window_request(*target, source, action);
                   }),
                   &record);
  g_signal_connect(view, "notify::title",
                   G_CALLBACK(+[](WebKitWebView* source, GParamSpec*, gpointer data) {
                     auto* target = static_cast<WindowRecord*>(data);
                     const char* raw = webkit_web_view_get_title(source);
                     const std::string title = raw ? raw : "";
                     // Pop-ups have no hook, so the page title becomes their window title
                     // directly.
                     if (target->label.empty()) {
                       gtk_window_set_title(GTK_WINDOW(target->window), title.c_str());
                       return;
                     }
                     // Copies: the hook may destroy this very window.
                     const PageTitleHook hook = target->on_page_title;
                     const std::string label = target->label;
                     if (hook && !target->backend->shutting_down_)
                       hook(target->backend->runtime_->window(label), title);
                   }),
                   &record);
  // window.close() of a page opened by script: a close request like the user's.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     // Labelled windows ask the runtime first, and a prevented close keeps the
                     // window open; pop-ups close at once.
                     auto* target = static_cast<WindowRecord*>(data);
                     GtkWidget* window = target->window;
                     if (!target->label.empty()) {
                       WindowEvent event(WindowEventKind::CloseRequested);
                       target->backend->runtime_->window_event(target->label, event);
                       if (event.close_prevented()) return;
                     }
                     gtk_widget_destroy(window);
                   }),
                   &record);
  return record.view;
}

void GtkBackend::page_message(WebKitUserContentManager* content, WebKitJavascriptResult* result,
                              gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Non-string messages and anything during shut_down are dropped unanswered.
  if (self->shutting_down_ || !jsc_value_is_string(value)) return;
  // Every view whose pages run with this content manager may have sent the message: the
  // sender is taken to be the manager's own view when it is still open.
  std::vector<WebKitWebView*> views;
  // Several records can share one manager: an opener and the views adopted from it. The record
  // whose own view owns the manager wins, otherwise the first match stands. With opener A and
  // adopted pop-up P, A is the sender while open, and P after A is gone.
  const WindowRecord* sender = nullptr;
  const auto consider = [&](const WindowRecord& record) {
    if (record.pages_content != content) return;
    views.push_back(record.view);
    if (!sender || webkit_web_view_get_user_content_manager(record.view) == content)
      sender = &record;
  };
  for (const auto& entry : self->windows_) consider(*entry.second);
  for (const auto& popup : self->popups_) consider(*popup);
  if (!sender) return;

  gchar* text = jsc_value_to_string(value);
  const std::string message = text ? text : "";
  g_free(text);
  const char* uri = webkit_web_view_get_uri(sender->view);
  // The runtime gets the sender's label and the origin of the sender's current address, as
  // page_origin derives it.
  const PageOrigin page = page_origin(uri ? uri : "");
  RequestOrigin from;
  from.window = from.webview = sender->label;
  from.origin = page.origin;
  from.local = page.local;
  const auto answer = self->runtime_->page_message(from, message);
  // An empty answer means nothing is sent back to any page.
  if (!answer) return;
  // The answer settles the call by its number in the page that made it; other pages have no
  // call of that number waiting.
  for (WebKitWebView* view : views) {
    webkit_web_view_evaluate_javascript(view, answer->c_str(), static_cast<gssize>(answer->size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

// Points the record at opener_content so its pages' messages are answered through it. The handler
// is first disconnected and then connected once, so a manager never carries two page_message
// handlers.
void GtkBackend::adopt(WindowRecord& record, WebKitUserContentManager* opener_content) {
  // Answer the adopted pages even if the opener has closed meanwhile.
  g_signal_handlers_disconnect_by_data(opener_content, this);
  g_signal_connect(opener_content, "script-message-received::shell", G_CALLBACK(page_message),
                   this);
  g_object_ref(opener_content);
  // The view keeps the manager it was built with; only the record's held reference moves to the
  // opener's.
  g_object_unref(record.pages_content);
  record.pages_content = opener_content;
}

// Runs from a window's or pop-up's destroy signal and frees the record, so callers copy anything
// they need from it beforehand.
void GtkBackend::forget(WindowRecord* record) {
  // Both managers are captured before the record is freed: the view's own, and the one its pages
  // run with; these differ for adopted views.
  WebKitUserContentManager* contents[] = {webkit_web_view_get_user_content_manager(record->view),
                                          record->pages_content};
  g_signal_handlers_disconnect_by_data(record->view, record);
  g_signal_handlers_disconnect_by_data(record->window, record);
  g_object_unref(record->pages_content);
  // The empty script removes this page's entry in the running extensions.
  if (record->init_script) send_page_script(webkit_web_view_get_page_id(record->view), {});
  if (!record->label.empty()) {
    // Erasing frees the record; only the captured managers are used after this.
    windows_.erase(record->label);
  } else {
    std::erase_if(popups_, [record](const auto& popup) { return popup.get() == record; });
  }
  // A content manager that no open view's pages use any more has nobody left to answer.
  for (WebKitUserContentManager* content : contents) {
    const auto uses = [content](const auto& entry) { return entry->pages_content == content; };
    const bool used = std::any_of(popups_.begin(), popups_.end(), uses) ||
                      std::any_of(windows_.begin(), windows_.end(), [content](const auto& entry) {
                        return entry.second->pages_content == content;
                      });
    // The page_message handler stays only while some open record still runs its pages with that
    // manager.
    if (!used) g_signal_handlers_disconnect_by_data(content, this);
  }
}

// Builds the window, its box and its view. A window built while a new-window hook runs gets a view
// related to the requesting one, and it loads nothing until new_window_request has the hook's
// answer.
Status GtkBackend::build_window(const WindowOptions& options) {
  if (find(options.label)) return Error{"a window labelled " + options.label + " exists"};
  if (options.label.empty()) return Error{"a window needs a label"};
  WindowRecord* owner = nullptr;
  // The owner must already be open; it becomes this window's transient parent, and the new window
  // stays off the taskbar.
  if (options.owner) {
    owner = find(*options.owner);
    if (!owner) return Error{"no window labelled " + *options.owner};
  }

  auto record = std::make_unique<WindowRecord>();
  record->backend = this;
  record->label = options.label;
  record->url = options.url.str();
  record->init_script = options.init_script;
  record->on_page_title = options.on_page_title;
  record->on_new_window = options.on_new_window;
  record->visible = options.visible;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  record->window = window;
  GtkWindow* top = GTK_WINDOW(window);
  gtk_window_set_title(top, options.title.c_str());
  // The inner size is the web view's area; a menu bar attached later adds its own height.
  gtk_window_set_default_size(top, logical(options.inner_size.width),
                              logical(options.inner_size.height));
  gtk_window_set_resizable(top, options.resizable);
  if (options.centered) gtk_window_set_position(top, GTK_WIN_POS_CENTER);
  if (owner) {
    gtk_window_set_transient_for(top, GTK_WINDOW(owner->window));
    gtk_window_set_skip_taskbar_hint(top, TRUE);
  }

  record->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), record->box);
  // Taken before make_view; opening_view_ is non-null only while new_window_request is running a
  // hook.
  const bool related = opening_view_ != nullptr;
  WebKitWebView* view = make_view(*record, opening_view_);
  // The minimum is put on the view rather than the window, so a menu bar adds to it.
  if (options.min_inner_size) {
    gtk_widget_set_size_request(GTK_WIDGET(view), logical(options.min_inner_size->width),
                                logical(options.min_inner_size->height));
  }
  gtk_box_pack_start(GTK_BOX(record->box), GTK_WIDGET(view), TRUE, TRUE, 0);
  // Only the box's contents are shown here; the window itself is shown later, or by
  // new_window_request.
  gtk_widget_show_all(record->box);

  WindowRecord* raw = record.get();
  // Returning TRUE from delete-event stops GTK from destroying the window, so a prevented close
  // leaves it open.
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* target = static_cast<WindowRecord*>(data);
                     WindowEvent event(WindowEventKind::CloseRequested);
                     // The label is passed as a copy because the runtime's handler may destroy the
                     // window and free target.
                     target->backend->runtime_->window_event(std::string(target->label), event);
                     return event.close_prevented();
                   }),
                   raw);
  // Destroyed is sent after forget, so the runtime sees the window already gone from windows_; the
  // label is copied first because forget frees target.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* target = static_cast<WindowRecord*>(data);
                     GtkBackend* self = target->backend;
                     const std::string label = target->label;
                     self->forget(target);
                     self->dispatch(label, WindowEventKind::Destroyed);
                   }),
                   raw);
  // Returns FALSE so that GTK's own configure handling still runs.
  g_signal_connect(window, "configure-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* target = static_cast<WindowRecord*>(data);
                     target->backend->window_configured(*target);
                     return FALSE;
                   }),
                   raw);
  g_signal_connect(
      window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        auto* target = static_cast<WindowRecord*>(data);
        target->backend->dispatch(std::string(target->label), WindowEventKind::Focused);
        return FALSE;
      }),
      raw);
  g_signal_connect(
      window, "notify::scale-factor", G_CALLBACK(+[](GtkWidget*, GParamSpec*, gpointer data) {
        auto* target = static_cast<WindowRecord*>(data);
        target->backend->dispatch(std::string(target->label), WindowEventKind::ScaleFactorChanged);
      }),
      raw);

  windows_.emplace(options.label, std::move(record));
  if (related) {
    // Answers the pending request: loads nothing until the hook's answer is known.
    opening_built_.push_back(options.label);
  } else {
    webkit_web_view_load_uri(view, raw->url.c_str());
    if (raw->visible) {
      // Shown from the next turn of the loop, once the caller has attached its menu bar, so
      // that the window is centred with its final size.
      post([this, label = options.label] {
        // Looked up by label again, because the window may be destroyed before the task runs.
        if (WindowRecord* shown = find(label)) gtk_widget_show(shown->window);
      });
    }
  }
  return {};
}

// Answers WebKit's create signal synchronously: the widget returned hosts the new page, and null
// denies it. Pop-ups, windows without a hook, and requests during shutdown skip the hook.
GtkWidget* GtkBackend::new_window_request(WindowRecord& record, WebKitWebView* view,
                                          WebKitNavigationAction* action) {
  if (shutting_down_) return nullptr;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // An empty request address counts as about:blank; an address that Url::parse rejects denies the
  // request.
  const auto url = Url::parse(uri && *uri ? uri : "about:blank");
  if (!url) return nullptr;
  // Unlabelled pop-ups and windows without a hook get a plain pop-up whose pages share the
  // requester's manager.
  if (record.label.empty() || !record.on_new_window) return build_popup(record.pages_content, view);

  // WebKit asks for the new view synchronously, so the hook runs here, on the loop thread,
  // while the request waits; windows it builds get views related to the requesting one.
  const NewWindowHook hook = record.on_new_window;  // the hook may destroy this window
  // The requesting view and its manager are held for the hook's length, since the hook may destroy
  // the window they belong to.
  g_object_ref(view);
  WebKitUserContentManager* opener_content =
      WEBKIT_USER_CONTENT_MANAGER(g_object_ref(record.pages_content));
  // Saved and restored around the hook, so a request made inside the hook gets its own list and
  // the outer list is back afterwards.
  WebKitWebView* outer_view = std::exchange(opening_view_, view);
  std::vector<std::string> outer_built = std::exchange(opening_built_, {});
  const NewWindowResponse response = hook(*url, WindowFeatures{});
  const std::vector<std::string> built = std::exchange(opening_built_, std::move(outer_built));
  opening_view_ = outer_view;

  GtkWidget* answer = nullptr;
  // Of the windows built during the hook, the first one named by a Use response becomes the
  // answer. It adopts the opener's manager and is shown on ready-to-show. The others load their
  // own address and are shown as usual.
  for (const std::string& label : built) {
    WindowRecord* made = find(label);
    if (!made) continue;  // destroyed again inside the hook
    if (!answer && response.kind() == NewWindowResponse::Kind::Use &&
        response.window()->label() == label) {
      answer = GTK_WIDGET(made->view);
      adopt(*made, opener_content);
      g_signal_connect(made->view, "ready-to-show", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         auto* target = static_cast<WindowRecord*>(data);
                         if (target->visible) gtk_widget_show(target->window);
                       }),
                       made);
      continue;
    }
    webkit_web_view_load_uri(made->view, made->url.c_str());
    if (made->visible) gtk_widget_show(made->window);
  }
  // A window that was not built for this request cannot take it over: the request is denied.
  if (response.kind() == NewWindowResponse::Kind::Allow) answer = build_popup(opener_content, view);
  g_object_unref(opener_content);
  g_object_unref(view);
  return answer;
}

// Builds an unlabelled window whose view is related to the requester and whose pages answer
// through opener_content. It is shown on ready-to-show, at the geometry the page asked for or else
// centred at 800×600.
GtkWidget* GtkBackend::build_popup(WebKitUserContentManager* opener_content,
                                   WebKitWebView* related) {
  auto popup = std::make_unique<WindowRecord>();
  WindowRecord* record = popup.get();
  record->backend = this;
  record->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(record->window), kPopupWidth, kPopupHeight);
  record->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(record->window), record->box);
  WebKitWebView* view = make_view(*record, related);
  // make_view gave the pop-up its own manager; adopt then switches the record to the opener's, so
  // the record's manager differs from the view's own.
  adopt(*record, opener_content);
  gtk_box_pack_start(GTK_BOX(record->box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_widget_show_all(record->box);

  g_signal_connect(view, "ready-to-show", G_CALLBACK(+[](WebKitWebView* source, gpointer data) {
                     auto* target = static_cast<WindowRecord*>(data);
                     GdkRectangle geometry{};
                     webkit_window_properties_get_geometry(
                         webkit_web_view_get_window_properties(source), &geometry);
                     GtkWindow* window = GTK_WINDOW(target->window);
                     // A zero width or height leaves the default size. A position of (0,0) is
                     // taken as none, and the window is centred.
                     if (geometry.width > 0 && geometry.height > 0)
                       gtk_window_resize(window, geometry.width, geometry.height);
                     if (geometry.x != 0 || geometry.y != 0)
                       gtk_window_move(window, geometry.x, geometry.y);
                     else
                       gtk_window_set_position(window, GTK_WIN_POS_CENTER);
                     gtk_widget_show(target->window);
                   }),
                   record);
  // Pop-ups have no label, so they send no Destroyed event; forget is all that runs.
  g_signal_connect(record->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* target = static_cast<WindowRecord*>(data);
                     target->backend->forget(target);
                   }),
                   record);
  popups_.push_back(std::move(popup));
  return GTK_WIDGET(view);
}

// In label order, since std::map keeps its keys sorted.
std::vector<std::string> GtkBackend::window_labels() {
  std::vector<std::string> labels;
  labels.reserve(windows_.size());
  for (const auto& entry : windows_) labels.push_back(entry.first);
  return labels;
}

Status GtkBackend::navigate(const std::string& label, const Url& url) {
  return with_window(label, [&](WindowRecord& record) {
    webkit_web_view_load_uri(record.view, url.str().c_str());
  });
}

Status GtkBackend::eval(const std::string& label, const std::string& script) {
  return with_window(label, [&](WindowRecord& record) {
    // No callback is given, so neither the script's result nor its errors come back.
    webkit_web_view_evaluate_javascript(record.view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

Status GtkBackend::show(const std::string& label) {
  return with_window(label, [&](WindowRecord& record) { gtk_widget_show(record.window); });
}

// Uses the time of the event being handled. Outside an event on X11, it realizes the window so
// there is a GdkWindow to ask the server through. Otherwise it returns GDK_CURRENT_TIME.
guint32 GtkBackend::user_time(GtkWidget* window) {
  if (const guint32 time = gtk_get_current_event_time(); time != GDK_CURRENT_TIME) return time;
#ifdef GDK_WINDOWING_X11
  // Outside an input event: the X server's present time, which is later than the user's
  // last action that led here.
  if (GDK_IS_X11_DISPLAY(gtk_widget_get_display(window))) {
    gtk_widget_realize(window);
    return gdk_x11_get_server_time(gtk_widget_get_window(window));
  }
#endif
  return GDK_CURRENT_TIME;
}

Status GtkBackend::focus(const std::string& label) {
  return with_window(label, [&](WindowRecord& record) {
    GtkWidget* window = record.window;
    // Presenting a minimised window would restore it; a minimised window stays minimised.
    if (GdkWindow* gdk_window = gtk_widget_get_window(window);
        gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED)) {
      return;
    }
    // During a second launch's callback, the launcher's id both completes its startup notification
    // and supplies the time of the user's action.
    guint32 time = GDK_CURRENT_TIME;
    if (!activation_startup_id_.empty()) {
      gtk_widget_realize(window);
      gtk_window_set_startup_id(GTK_WINDOW(window), activation_startup_id_.c_str());
      time = startup_id_time(activation_startup_id_);
    }
    // With no id, or an id without a time, the time falls back to user_time.
    if (time == GDK_CURRENT_TIME) time = user_time(window);
    gtk_window_present_with_time(GTK_WINDOW(window), time);
  });
}

Status GtkBackend::destroy(const std::string& label) {
  // The destroy signal then runs forget and dispatches Destroyed.
  return with_window(label, [&](WindowRecord& record) { gtk_widget_destroy(record.window); });
}

Status GtkBackend::set_title(const std::string& label, const std::string& title) {
  return with_window(label, [&](WindowRecord& record) {
    gtk_window_set_title(GTK_WINDOW(record.window), title.c_str());
  });
}

// Returns the frame rectangle in physical pixels, logical times scale. While the window is mapped
// it also learns the frame margins. Origin (100,130), size 800×600 and frame (95,100) 810×635 give
// left 5, top 30, right 5, bottom 5.
PhysicalRect GtkBackend::outer_rect(WindowRecord& record) {
  GtkWidget* widget = record.window;
  GtkWindow* window = GTK_WINDOW(widget);
  const int scale = gtk_widget_get_scale_factor(widget);
  GdkRectangle frame{};
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk && gtk_widget_get_mapped(widget)) {
    gdk_window_get_frame_extents(gdk, &frame);
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    const int width = gdk_window_get_width(gdk);
    const int height = gdk_window_get_height(gdk);
    // Only a frame larger than the client area updates the margins, so an unframed window does not
    // overwrite them with zeros.
    if (frame.width > width || frame.height > height) {
      frame_margins_ = FrameMargins{x - frame.x, y - frame.y, frame.x + frame.width - x - width,
                                    frame.y + frame.height - y - height};
    }
  } else {
    // Not on screen yet: the requested position and size, with the frame that the window
    // manager gave the other windows.
    gtk_window_get_position(window, &frame.x, &frame.y);
    gtk_window_get_size(window, &frame.width, &frame.height);
    // Without learned margins, the frame is taken to be the client size.
    if (frame_margins_) {
      frame.width += frame_margins_->left + frame_margins_->right;
      frame.height += frame_margins_->top + frame_margins_->bottom;
    }
  }
  // Negative sizes are clamped to 0 before the cast to unsigned.
  return PhysicalRect{{frame.x * scale, frame.y * scale},
                      {static_cast<std::uint32_t>(std::max(frame.width, 0) * scale),
                       static_cast<std::uint32_t>(std::max(frame.height, 0) * scale)}};
}

// Reports Moved with the outer position and Resized with the inner size (window minus menu bar),
// each only on change. At scale 2, an 800×628 window with a 28-pixel bar reports 1600×1200.
void GtkBackend::window_configured(WindowRecord& record) {
  if (record.label.empty()) return;
  const PhysicalRect outer = outer_rect(record);
  const int scale = gtk_widget_get_scale_factor(record.window);
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(record.window), &width, &height);
  if (record.menubar) height -= gtk_widget_get_allocated_height(record.menubar);
  const PhysicalSize inner{static_cast<std::uint32_t>(std::max(width, 0) * scale),
                           static_cast<std::uint32_t>(std::max(height, 0) * scale)};
  const bool moved = record.last_position != outer.position;
  const bool resized = record.last_size != inner;
  record.last_position = outer.position;
  record.last_size = inner;
  const std::string label = record.label;  // a hook may destroy the window
  if (moved && !shutting_down_) {
    WindowEvent event(WindowEventKind::Moved);
    event.position = outer.position;
    runtime_->window_event(label, event);
  }
  // find confirms that the Moved handler left the window open before Resized is sent.
  if (resized && !shutting_down_ && find(label)) {
    WindowEvent event(WindowEventKind::Resized);
    event.size = inner;
    runtime_->window_event(label, event);
  }
}

Result<PhysicalPosition> GtkBackend::outer_position(const std::string& label) {
  auto record = lookup(label);
  if (!record) return record.error();
  return outer_rect(*record.value()).position;
}

Result<PhysicalSize> GtkBackend::outer_size(const std::string& label) {
  auto record = lookup(label);
  if (!record) return record.error();
  return outer_rect(*record.value()).size;
}

// Physical coordinates are turned into logical ones by flooring: physical 301 at scale 2 moves the
// window to logical 150.
Status GtkBackend::set_outer_position(const std::string& label, PhysicalPosition position) {
  return with_window(label, [&](WindowRecord& record) {
    const int scale = gtk_widget_get_scale_factor(record.window);
    // With the default north-west gravity this places the frame's top-left corner.
    gtk_window_move(GTK_WINDOW(record.window), floor_div(position.x, scale),
                    floor_div(position.y, scale));
  });
}

// ---- Menus -----------------------------------------------------------------------------

Result<MenuId> GtkBackend::create_menu_item(const MenuItemOptions& options) {
  // Only records the options; fill_menu makes fresh widgets each time, so one item can appear in
  // several menus and trays.
  if (options.accelerator) return Error{"menu accelerators are not supported"};
  const MenuId id = next_id_++;
  menu_items_.emplace(id, options);
  return id;
}

// Every item must exist. On failure no menu is made and next_id_ is unchanged; the same item may
// appear more than once.
Result<MenuId> GtkBackend::create_menu(const std::vector<MenuId>& items) {
  for (const MenuId item : items) {
    if (!menu_items_.contains(item)) return Error{"no menu item " + std::to_string(item)};
  }
  const MenuId id = next_id_++;
  menus_.emplace(id, items);
  return id;
}

void GtkBackend::fill_menu(GtkMenuShell* shell, MenuId menu) {
  // at() throws on unknown ids; set_menu and build_tray check the menu id first, and create_menu
  // checked its items.
  for (const MenuId id : menus_.at(menu)) {
    const MenuItemOptions& options = menu_items_.at(id);
    GtkWidget* item = gtk_menu_item_new_with_label(options.caption.c_str());
    gtk_widget_set_sensitive(item, options.enabled);
    g_signal_connect_data(
        item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          // Reports the caller's item id, not the MenuId.
          auto* activation = static_cast<MenuActivation*>(data);
          if (!activation->backend->shutting_down_)
            activation->backend->runtime_->menu_event(MenuEvent{activation->id});
        }),
        new MenuActivation{this, options.id},
        +[](gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); },
        GConnectFlags{});
    if (GTK_IS_MENU_BAR(shell)) {
      // A menu bar's items are commands, not menu titles: a click activates the item when
      // the button is released over it. GTK's own handling would take a quick click for the
      // start of menu navigation, leaving the item highlighted until a second click.
      g_signal_connect(
          item, "button-press-event",
          G_CALLBACK(+[](GtkWidget*, GdkEventButton*, gpointer) -> gboolean { return TRUE; }),
          nullptr);
      g_signal_connect(item, "button-release-event",
                       G_CALLBACK(+[](GtkWidget* source, GdkEventButton* event, gpointer) {
                         const int width = gtk_widget_get_allocated_width(source);
                         const int height = gtk_widget_get_allocated_height(source);
                         // Activates only on a primary-button release inside the item's allocation
                         // (event coordinates are relative to the item), and only while the item
                         // is enabled.
                         if (event->button == GDK_BUTTON_PRIMARY && event->x >= 0 &&
                             event->y >= 0 && event->x < width && event->y < height &&
                             gtk_widget_is_sensitive(source)) {
                           // (The bar may be active from the keyboard: leave it first.)
                           gtk_menu_shell_deactivate(GTK_MENU_SHELL(gtk_widget_get_parent(source)));
                           gtk_menu_item_activate(GTK_MENU_ITEM(source));
                         }
                         // Returning TRUE in both handlers keeps GTK's own menu-bar press and
                         // release handling from running.
                         return TRUE;
                       }),
                       nullptr);
    }
    gtk_menu_shell_append(shell, item);
  }
  gtk_widget_show_all(GTK_WIDGET(shell));
}

// Replaces the window's menu bar with one built from menu, or removes it for nullopt, and returns
// the menu set before. change nets the heights: replacing a 28-pixel bar with a 30-pixel one gives
// +2.
Result<std::optional<MenuId>> GtkBackend::set_menu(const std::string& label,
                                                   std::optional<MenuId> menu) {
  auto found = lookup(label);
  if (!found) return found.error();
  if (menu && !menus_.contains(*menu)) return Error{"no menu " + std::to_string(*menu)};
  WindowRecord& record = *found.value();
  const std::optional<MenuId> previous = record.menu;
  int change = 0;
  if (record.menubar) {
    int height = 0;
    // Measured before destroying, while the bar can still be asked.
    gtk_widget_get_preferred_height(record.menubar, nullptr, &height);
    change -= height;
    gtk_widget_destroy(record.menubar);
    record.menubar = nullptr;
  }
  if (menu) {
    record.menubar = gtk_menu_bar_new();
    fill_menu(GTK_MENU_SHELL(record.menubar), *menu);
    gtk_box_pack_start(GTK_BOX(record.box), record.menubar, FALSE, FALSE, 0);
    // Packed and then moved to index 0 so that the bar sits above the web view.
    gtk_box_reorder_child(GTK_BOX(record.box), record.menubar, 0);
    int height = 0;
    gtk_widget_get_preferred_height(record.menubar, nullptr, &height);
    change += height;
  }
  record.menu = menu;
  if (change != 0) {
    // The web view keeps its inner size; the window grows or shrinks by the menu bar.
    // Before the window is on screen only its default size changes (resizing a window that
    // has not been mapped yet upsets GDK's frame synchronisation).
    GtkWindow* window = GTK_WINDOW(record.window);
    int width = 0;
    int height = 0;
    if (gtk_widget_get_mapped(record.window)) {
      gtk_window_get_size(window, &width, &height);
      // Clamped to 1 so that shrinking never asks for a zero or negative height.
      gtk_window_resize(window, width, std::max(1, height + change));
    } else {
      gtk_window_get_default_size(window, &width, &height);
      gtk_window_set_default_size(window, width, std::max(1, height + change));
    }
  }
  return previous;
}

// ---- Tray ------------------------------------------------------------------------------

void GtkBackend::tray_button(TrayRecord& tray, GdkEventButton* event) {
  // Turns GDK single presses, double presses and releases of the left, middle and right buttons
  // into one TrayEvent; other types and buttons are ignored. Position and icon area are scaled to
  // physical pixels.
  TrayEvent out;
  switch (event->type) {
    case GDK_BUTTON_PRESS:
      out.kind = TrayEvent::Kind::Click;
      out.state = ButtonState::Down;
      break;
    // GDK sends this in addition to the second single press, so the runtime sees both.
    case GDK_2BUTTON_PRESS:
      out.kind = TrayEvent::Kind::DoubleClick;
      break;
    case GDK_BUTTON_RELEASE:
      out.kind = TrayEvent::Kind::Click;
      out.state = ButtonState::Up;
      break;
    default:
      return;
  }
  switch (event->button) {
    case GDK_BUTTON_PRIMARY:
      out.button = MouseButton::Left;
      break;
    case GDK_BUTTON_MIDDLE:
      out.button = MouseButton::Middle;
      break;
    case GDK_BUTTON_SECONDARY:
      out.button = MouseButton::Right;
      break;
    default:
      return;
  }
  const int scale = event->window ? gdk_window_get_scale_factor(event->window) : 1;
  out.id = tray.id;
  out.position = {static_cast<std::int32_t>(std::lround(event->x_root * scale)),
                  static_cast<std::int32_t>(std::lround(event->y_root * scale))};
  GdkRectangle area{};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (gtk_status_icon_get_geometry(tray.icon, nullptr, &area, nullptr)) {
    out.rect = {{area.x * scale, area.y * scale},
                {static_cast<std::uint32_t>(std::max(area.width, 0) * scale),
                 static_cast<std::uint32_t>(std::max(area.height, 0) * scale)}};
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  GtkWidget* menu = tray.menu;
  // A menu opens only on a release: the right button, or the left when menu_on_left_click is set.
  // Presses and double presses never open it.
  const bool opens_menu = out.kind == TrayEvent::Kind::Click && out.state == ButtonState::Up &&
                          (out.button == MouseButton::Right ||
                           (out.button == MouseButton::Left && tray.menu_on_left_click));
  if (shutting_down_) return;
  runtime_->tray_event(out);
  // Rechecked because the runtime's tray handler may have started shutdown.
  if (menu && opens_menu && !shutting_down_)
    gtk_menu_popup_at_pointer(GTK_MENU(menu), reinterpret_cast<GdkEvent*>(event));
}

// Checks the menu id and the image before creating anything, so a failure uses up no id.
Result<TrayId> GtkBackend::build_tray(const TrayOptions& options) {
  if (options.menu && !menus_.contains(*options.menu))
    return Error{"no menu " + std::to_string(*options.menu)};
  GdkPixbuf* pixbuf = pixbuf_from_icon(options.icon);
  if (!pixbuf) return Error{"the tray icon's image is not a valid RGBA bitmap"};

  auto tray = std::make_unique<TrayRecord>();
  tray->backend = this;
  tray->id = next_id_++;
  tray->menu_on_left_click = options.menu_on_left_click;
  if (options.menu) {
    // Sunk so that the tray owns the menu until shut_down destroys it and drops this reference.
    tray->menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    fill_menu(GTK_MENU_SHELL(tray->menu), *options.menu);
  }
  // GtkStatusIcon is the XEmbed tray icon of X11 desktops; GTK 3 marks it deprecated.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  tray->icon = gtk_status_icon_new_from_pixbuf(pixbuf);
  gtk_status_icon_set_tooltip_text(tray->icon, options.tooltip.c_str());
  gtk_status_icon_set_title(tray->icon, options.tooltip.c_str());
  gtk_status_icon_set_name(tray->icon, g_get_prgname());
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(pixbuf);
  const auto on_button = +[](GtkStatusIcon*, GdkEventButton* event, gpointer data) -> gboolean {
    auto* target = static_cast<TrayRecord*>(data);
    target->backend->tray_button(*target, event);
    return TRUE;  // menus are opened here, not by GtkStatusIcon's own handlers
  };
  // tray.get() stays valid after the move into trays_, because the unique_ptr keeps the same
  // object.
  g_signal_connect(tray->icon, "button-press-event", G_CALLBACK(on_button), tray.get());
  g_signal_connect(tray->icon, "button-release-event", G_CALLBACK(on_button), tray.get());
  const TrayId id = tray->id;
  trays_.push_back(std::move(tray));
  return id;
}

// ---- Dialogs and icon ------------------------------------------------------------------

void GtkBackend::show_message_dialog(const MessageDialog& dialog,
                                     std::function<void(DialogAnswer)> answer) {
  // Builds a dialog with no parent window: an OK button and, when cancel_label is set, a Cancel
  // button. Once the dialog answers it is destroyed.
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (dialog.kind == DialogKind::Warning) type = GTK_MESSAGE_WARNING;
  if (dialog.kind == DialogKind::Error) type = GTK_MESSAGE_ERROR;
  GtkWidget* widget = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, type, GTK_BUTTONS_NONE,
                                             "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
  GtkWidget* ok =
      gtk_dialog_add_button(GTK_DIALOG(widget), dialog.ok_label.c_str(), GTK_RESPONSE_OK);
  // Labels are shown as written, so an underscore is not taken as a mnemonic.
  gtk_button_set_use_underline(GTK_BUTTON(ok), FALSE);
  if (!dialog.cancel_label.empty()) {
    GtkWidget* cancel =
        gtk_dialog_add_button(GTK_DIALOG(widget), dialog.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_button_set_use_underline(GTK_BUTTON(cancel), FALSE);
  }
  using Answer = std::function<void(DialogAnswer)>;
  g_signal_connect_data(
      widget, "response", G_CALLBACK(+[](GtkDialog* source, gint response, gpointer data) {
        DialogAnswer got;
        // Any other response, such as closing from the frame, leaves got at its default kind.
        if (response == GTK_RESPONSE_OK) got.kind = DialogAnswer::Kind::Ok;
        if (response == GTK_RESPONSE_CANCEL) got.kind = DialogAnswer::Kind::Cancel;
        // Copied out first, because destroying the dialog ends the connection whose destroy notify
        // deletes the stored function.
        Answer deliver = *static_cast<Answer*>(data);
        gtk_widget_destroy(GTK_WIDGET(source));
        if (!deliver) return;
        // The answer belongs to the dialog service's own thread, never the loop's.
        try {
          std::thread([deliver, got] { deliver(got); }).detach();
        } catch (const std::system_error&) {
          // If no thread can be started, the answer is delivered on the loop thread instead.
          deliver(got);
        }
      }),
      new Answer(std::move(answer)),
      +[](gpointer data, GClosure*) { delete static_cast<Answer*>(data); }, GConnectFlags{});
  // Tracked so that shut_down can destroy dialogs still open; the destroy handler removes the
  // entry.
  dialogs_.push_back(widget);
  g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget* source, gpointer data) {
                     std::erase(static_cast<GtkBackend*>(data)->dialogs_, source);
                   }),
                   this);
  gtk_widget_show_all(widget);
}

// Scales the bundled icon to the theme's dialog icon size, or 32×32 when the lookup gives nothing,
// and returns packed RGBA. Returns nullopt when the resource cannot be loaded.
std::optional<Icon> GtkBackend::load_default_icon() {
  int width = 0;
  int height = 0;
  gtk_icon_size_lookup(GTK_ICON_SIZE_DIALOG, &width, &height);
  if (width <= 0) width = 32;
  if (height <= 0) height = 32;
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_resource_at_scale(kIconResource, width, height, FALSE, nullptr);
  if (!pixbuf) return std::nullopt;
  Icon icon = icon_from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  return icon;
}

}  // namespace

}  // namespace shell::gtk

namespace shell {

// Returns the GTK backend; apart from the font map warm-up in its constructor, GTK is first
// touched in init.
std::unique_ptr<Backend> make_platform_backend() {
  return std::make_unique<gtk::GtkBackend>();
}

}  // namespace shell
