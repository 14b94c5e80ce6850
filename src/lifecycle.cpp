// Closing the main window, quitting, and the answer to a second launch.
#include "app.hpp"

namespace tavimo {

// Set by the first quit_app call and never cleared; after that, close requests skip the
// confirmation dialog, and further quit_app calls return at once.
std::atomic<bool> QUITTING{false};

namespace {

shell::MessageDialog quit_confirmation() {
  return {
      .title = "确认退出",
      .message = "确定要退出Tavimo吗？",
      .kind = shell::DialogKind::Info,
      .ok_label = "确定",
      .cancel_label = "取消",
  };
}

}  // namespace

// Only events of the main window are handled; other labels return at once.
void on_window_event(const shell::Window& window, shell::WindowEvent& event) {
  if (window.label() != MAIN_LABEL) return;
  const shell::App app = window.app();
  switch (event.kind()) {
    case shell::WindowEventKind::Resized:
    case shell::WindowEventKind::Moved:
      // Moving or resizing the main window re-places each child window relative to it.
      for (const auto& child : child_windows(app)) place_child(app, child, false);
      break;
    case shell::WindowEventKind::CloseRequested:
      // The close is always vetoed, so the window only goes away through quit_app, either after
      // the user confirms or when quitting has already begun.
      event.prevent_close();
      if (QUITTING.load()) break;
      (void)app.show_message_dialog(quit_confirmation(), [app](bool confirmed) {
        if (confirmed) quit_app(app);
      });
      break;
    default:
      break;
  }
}

void quit_app(const shell::App& app) {
  // exchange returns the previous value, so only the first caller destroys the windows and exits;
  // a second call, such as a confirmed dialog during a tray quit, does nothing.
  if (QUITTING.exchange(true)) return;
  for (const auto& window : app.windows()) (void)window.destroy();
  app.exit(0);
}

// Does nothing when no main window exists.
void show_main(const shell::App& app) {
  auto main = main_window(app);
  if (!main) return;
  (void)main->show();
  (void)main->focus();
}

void on_second_instance(const shell::App& app, std::vector<std::string> /*args*/,
                        std::string /*cwd*/) {
  show_main(app);
}

}  // namespace tavimo
