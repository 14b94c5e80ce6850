// The Tavimo client: plain operations over the shell's application handle, and the hooks and
// handlers it hands to the shell. The only process-wide state is CHILD_SEQ and QUITTING.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/backend.hpp"
#include "shell/shell.hpp"

namespace tavimo {

// The label of the main window.
inline constexpr std::string_view MAIN_LABEL = "main";
// The product's display name: the main window's caption, the tray tooltip, the fallback
// caption of child windows.
inline constexpr std::string_view PRODUCT_NAME = "Tavimo";

// ---- Start-up (startup.cpp) --------------------------------------------------------------

// Assembles the application on `backend`, builds the context on its own thread and runs the
// event loop; answers the exit code. `version` is the application's version text. Fatal
// start-up failures end the process with one line on standard error and exit code 101.
int start(std::unique_ptr<shell::Backend> backend, std::string_view version);

// ---- Configuration (config.cpp) -------------------------------------------------------------

// The files served under the application's own origin.
shell::AssetTable embedded_assets();
// The application context. Throws when `version` is not a semantic version.
shell::Context create_context(shell::AssetTable assets, shell::Backend& backend,
                              std::string_view version);
// SITE_URL as an address. A SITE_URL that does not parse is a fault of the build: fatal.
const shell::Url& site_url();

// ---- Closing, quitting and single instance (lifecycle.cpp) ----------------------------------

extern std::atomic<bool> QUITTING;

void on_window_event(const shell::Window& window, shell::WindowEvent& event);
// Any thread. Destroys every window and asks the shell to exit with 0, once per process.
void quit_app(const shell::App& app);
// Shows and focuses the main window, if there is one. Never restores a minimised window.
void show_main(const shell::App& app);
void on_second_instance(const shell::App& app, std::vector<std::string> args, std::string cwd);

// ---- Main window, menu and tray (main_window.cpp) ----------------------------------------

shell::Status setup(const shell::App& app);
// The window labelled "main", if it exists.
std::optional<shell::Window> main_window(const shell::App& app);
void on_menu_event(const shell::App& app, const shell::MenuEvent& event);
void on_tray_event(const shell::App& app, const shell::TrayEvent& event);

// ---- Child windows (child_windows.cpp) ----------------------------------------------------

extern std::atomic<std::uint64_t> CHILD_SEQ;
// The clean-up script injected into every page of a child window (child_page.js).
extern const std::string_view CHILD_PAGE_SCRIPT;

// `text` with ASCII capitals in lower case; every other byte unchanged.
std::string ascii_lower(std::string_view text);
// Whether `host` is QQ_AUTH_DOMAIN or lies below it (ASCII case-insensitive).
bool is_qq_auth(std::string_view host);
// The new-window hook of every window: QQ sign-in pop-ups go to the engine, everything else
// to the one child window.
shell::NewWindowResponse route_new_window(const shell::App& app, const shell::Url& url,
                                          const shell::WindowFeatures& features);
// route_new_window bound to `app`: the new-window hook installed on every window.
shell::NewWindowHook routing_hook(const shell::App& app);
// Creates the child window for `url` and answers it, or sends the open one there and answers
// nothing.
std::optional<shell::Window> open_child(const shell::App& app, const shell::Url& url);
// Centres `child` on the main window; with `activate`, also shows and focuses it.
void place_child(const shell::App& app, const shell::Window& child, bool activate);
// The open child windows, by label in ascending byte order.
std::vector<shell::Window> child_windows(const shell::App& app);
// The caption for a child window showing a page titled `title`; never empty.
std::string sanitize_child_title(std::string_view title);
void child_title_changed(const shell::Window& window, const std::string& title);

}  // namespace tavimo
