// The set-up hook (main window, window menu, tray icon) and the handlers of menu and tray
// events.
#include <utility>

#include "app.hpp"

namespace tavimo {
namespace {

// The same size serves as both the initial and the minimum inner size, so the window opens at
// 1280×800 and cannot be shrunk below it.
constexpr shell::LogicalSize kMainSize{1280.0, 800.0};

struct Item {
  const char* id;
  const char* caption;
};

// Creates the items in order, then a menu holding them in that order.
shell::Result<shell::MenuId> make_menu(const shell::App& app, std::initializer_list<Item> items) {
  // Stops at the first item that fails and returns its error; items created before it stay created
  // and no menu is made.
  std::vector<shell::MenuId> ids;
  for (const auto& item : items) {
    shell::MenuItemOptions options;
    options.id = item.id;
    options.caption = item.caption;
    auto id = app.create_menu_item(std::move(options));
    if (!id) return id.error();
    ids.push_back(id.value());
  }
  return app.create_menu(std::move(ids));
}

}  // namespace

std::optional<shell::Window> main_window(const shell::App& app) {
  return app.get_window(std::string(MAIN_LABEL));
}

// The hooks are registered first, then the steps run in order: window menu, tray menu, tray icon,
// main window, menu attachment. The first failure returns its error and skips the later steps.
shell::Status setup(const shell::App& app) {
  app.on_menu_event(on_menu_event);
  app.on_tray_event(on_tray_event);

  auto window_menu = make_menu(app, {{"home", "首页"}, {"back", "后退"}, {"forward", "前进"}});
  if (!window_menu) return window_menu.error();
  auto tray_menu = make_menu(app, {{"tray_open", "打开Tavimo"}, {"tray_quit", "退出"}});
  if (!tray_menu) return tray_menu.error();

  const auto& icon = app.default_icon();
  // The tray needs an icon, so a missing default icon fails set-up before the main window is
  // built.
  if (!icon) return shell::Error{"the application has no default window icon"};
  shell::TrayOptions tray_options;
  tray_options.icon = *icon;
  tray_options.tooltip = PRODUCT_NAME;
  tray_options.menu = tray_menu.value();
  // A left click does not open the tray menu; on_tray_event treats a left-button release as a
  // request to show the main window.
  tray_options.menu_on_left_click = false;
  auto tray = app.build_tray(std::move(tray_options));
  if (!tray) return tray.error();

  auto main = shell::WindowBuilder(app, std::string(MAIN_LABEL), site_url())
                  .title(std::string(PRODUCT_NAME))
                  .inner_size(kMainSize)
                  .min_inner_size(kMainSize)
                  .resizable(true)
                  .centered(true)
                  .on_new_window(routing_hook(app))
                  .build();
  if (!main) return main.error();
  // The menu is attached only after the window exists, so a failure here fails set-up even though
  // the window was built.
  if (auto attached = main.value().set_menu(window_menu.value()); !attached) {
    return attached.error();
  }
  return {};
}

// Unknown ids are ignored. The back and forward items run the page's own history script, and home
// reloads the site address.
void on_menu_event(const shell::App& app, const shell::MenuEvent& event) {
  const std::string& id = event.id;
  if (id == "tray_open") {
    show_main(app);
  } else if (id == "tray_quit") {
    quit_app(app);
  } else if (id == "forward" || id == "back") {
    if (auto main = main_window(app)) {
      (void)main->eval(id == "forward" ? "history.forward()" : "history.back()");
    }
  } else if (id == "home") {
    if (auto main = main_window(app)) {
      (void)main->navigate(site_url());
      (void)main->focus();
    }
  }
}

void on_tray_event(const shell::App& app, const shell::TrayEvent& event) {
  // Only a completed left click counts: the button must be released, so a press alone does
  // nothing.
  if (event.kind == shell::TrayEvent::Kind::Click && event.button == shell::MouseButton::Left &&
      event.state == shell::ButtonState::Up) {
    show_main(app);
  }
}

}  // namespace tavimo
