// The GTK backend through the shell API, on a real display (skipped without one).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "shell/platform.hpp"

namespace shell {
namespace {

constexpr const char* kPage = "<!DOCTYPE html><title>local page</title><p>x</p>";

class GtkBackendTest : public ::testing::Test {
 protected:
  // Points XDG data and cache at a fresh temporary folder, so the web engine's profile never
  // touches the user's own; TearDownTestSuite removes it.
  static void SetUpTestSuite() {
    // The web profile of these runs goes to a folder of their own.
    profile_ = g_dir_make_tmp("shell-gtk-test-XXXXXX", nullptr);
    g_setenv("XDG_DATA_HOME", profile_, TRUE);
    g_setenv("XDG_CACHE_HOME", profile_, TRUE);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(profile_, ignored);
    g_free(profile_);
  }
  void SetUp() override {
    // Without a display, every test in the suite is skipped instead of failing.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs a display";
  }

  static Context context() {
    Context context;
    // The identifier also keys the single-instance guard and the profile folder.
    context.config.identifier = "com.client.shell-gtk-test";
    context.config.product_name = "test";
    context.assets = AssetTable({{"/index.html", Asset{"text/html", kPage}}});
    // Default catalogue and no grants, so page requests reach the authority without any permission
    // granted.
    context.authority = Authority(Catalogue::shell_default(), Grants{});
    return context;
  }

  // Runs the application with `setup`; the answer is run()'s.
  static Result<int> run(SetupHook setup) {
    // Drives the real platform backend through Builder; run() returns only once the loop has
    // ended.
    Builder builder(make_platform_backend());
    builder.setup(std::move(setup));
    return builder.run(context());
  }

  static inline gchar* profile_ = nullptr;
};

// The worker builds, retitles and destroys the window, then queries. set_title and destroy are
// fire-and-forget requests, and get_window waits for the loop, so it runs after them and sees
// "destroyed". exit(7) from the worker ends the loop with 7.
TEST_F(GtkBackendTest, RequestsFromAnotherThreadRunInOrderAndTheLoopEndsWithTheExitCode) {
  std::vector<std::string> seen;
  std::thread worker;
  const auto ended = run([&seen, &worker](const App& app) -> Status {
    // `app` is copied into the worker, which keeps its handle valid on another thread.
    worker = std::thread([app, &seen] {
      // Queries wait for the loop; the fire-and-forget requests between them are carried out
      // before the next query, in the order they were made.
      auto window = WindowBuilder(app, "w", *Url::parse("about:blank")).visible(false).build();
      seen.push_back(window ? "built" : window.error().message);
      if (window) {
        (void)window.value().set_title("one");
        (void)window.value().destroy();
      }
      seen.push_back(app.get_window("w") ? "still there" : "destroyed");
      app.exit(7);
    });
    return {};
  });
  // Joined only after run() returns, which happens once the worker's exit(7) has ended the loop.
  worker.join();
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended.value(), 7);
  EXPECT_EQ(seen, (std::vector<std::string>{"built", "destroyed"}));
}

TEST_F(GtkBackendTest, FailedSetupEndsTheLoopWith101) {
  // A setup hook that returns an Error still lets run() succeed, with exit code 101.
  const auto ended = run([](const App&) -> Status { return Error{"no"}; });
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended.value(), 101);
}

TEST_F(GtkBackendTest, MenusWindowsAndTheirErrors) {
  std::vector<std::string> failures;
  const auto ended = run([&failures](const App& app) -> Status {
    // Failures are collected by name and checked once the loop has ended, so one broken step does
    // not hide the others.
    const auto check = [&failures](bool ok, const char* what) {
      if (!ok) failures.emplace_back(what);
    };
    auto home = app.create_menu_item({"home", "首页", true, std::nullopt});
    auto menu = app.create_menu({home.value()});
    auto other = app.create_menu({});
    // 12345 names no item that was created, so the menu is refused.
    check(!app.create_menu({12345}).ok(), "a menu of an unknown item is refused");
    check(!app.create_menu_item({"x", "x", true, "Ctrl+Q"}).ok(), "accelerators are refused");

    auto window = WindowBuilder(app, "w", *Url::parse("about:blank"))
                      .inner_size({400, 300})
                      .min_inner_size({400, 300})
                      .visible(false)
                      .build();
    check(window.ok(), "window builds");
    check(!WindowBuilder(app, "w", *Url::parse("about:blank")).build().ok(),
          "a label in use is refused");
    const Window& w = window.value();
    // set_menu answers the previous menu: nullopt the first time, then `menu`; remove_menu answers
    // `other`.
    auto first = w.set_menu(menu.value());
    check(first.ok() && !first.value().has_value(), "no menu before");
    auto second = w.set_menu(other.value());
    check(second.ok() && second.value() == menu.value(), "set_menu answers the previous menu");
    auto removed = w.remove_menu();
    check(removed.ok() && removed.value() == other.value(), "remove_menu answers it too");
    check(!w.set_menu(999).ok(), "an unknown menu is refused");

    auto size = w.outer_size();
    check(size.ok() && size.value().width >= 400 && size.value().height >= 300,
          "a hidden window's outer size holds its inner size");

    // The handle is taken before the destroy; afterwards its label is unknown, so each request on
    // it must fail.
    const Window gone = app.get_window("w").value();
    (void)w.destroy();
    check(!gone.show().ok() && !gone.outer_position().ok() && !gone.remove_menu().ok(),
          "requests on a destroyed window fail");
    app.exit(0);
    return {};
  });
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended.value(), 0);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// The embedded page is served on the application's own origin (and nothing else is), and a
// page request from it reaches the permission authority as local.
TEST_F(GtkBackendTest, AppSchemeServesAssetsAndPageRequestsAreJudgedByOrigin) {
  std::vector<std::string> titles;
  guint give_up = 0;
  // Each new page title moves the check one step: the page load, then a script request for an
  // unlisted asset, then a bridge call.
  const auto ended = run([&titles, &give_up](const App& app) -> Status {
    const auto next_step = [&titles](const Window& window, const std::string& title) {
      // An empty title is skipped and does not move the chain on.
      if (title.empty()) return;
      titles.push_back(title);
      if (title == "local page") {
        (void)window.eval(
            "var s = document.createElement('script'); s.src = '/missing';"
            "s.onload = function () { document.title = 'missing: served'; };"
            "s.onerror = function () { document.title = 'missing: not found'; };"
            "document.head.appendChild(s);");
      } else if (title.rfind("missing: ", 0) == 0) {
        (void)window.eval(
            "window.__shell_bridge.invoke('nothing', null).catch(function (e) {"
            "  document.title = String(e); })");
      } else {
        // Any other title, here the bridge's rejection text, ends the loop with 0.
        window.app().exit(0);
      }
    };
    auto built = WindowBuilder(app, "local", *Url::parse("app://localhost/index.html"))
                     .visible(false)
                     .on_page_title(next_step)
                     .build();
    if (!built) return built.error();
    // If the chain stalls, this ends the loop with 1 after 60 seconds instead of letting it hang.
    // The callback gets its own heap copy of the App.
    give_up = g_timeout_add_seconds(
        60,
        +[](gpointer data) -> gboolean {
          static_cast<App*>(data)->exit(1);
          return G_SOURCE_REMOVE;
        },
        new App(app));
    return {};
  });
  // Removes the timeout if it is still pending, so it cannot fire in a later test's loop.
  if (g_main_context_find_source_by_id(nullptr, give_up)) g_source_remove(give_up);
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended.value(), 0);
  EXPECT_EQ(titles, (std::vector<std::string>{"local page", "missing: not found",
                                              "Command nothing not found"}));
}

}  // namespace
}  // namespace shell
