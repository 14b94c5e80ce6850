// The application on the recording backend: start-up and set-up, closing and quitting, menu
// and tray, new-window routing, and the child window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "app.hpp"
#include "build_settings.hpp"
#include "recording_backend.hpp"

namespace {

using recording::RecordingBackend;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Kind = shell::NewWindowResponse::Kind;

// Meant only for addresses the test knows to be well formed: the parse result is unwrapped with no
// check.
shell::Url url(std::string_view text) {
  return shell::Url::parse(text).value();
}

// The path is appended with no separator, so it must start with "/". For example, site("/vip")
// gives SITE_URL followed by "/vip", and site() gives SITE_URL itself.
std::string site(std::string_view path = "") {
  return std::string(tavimo::SITE_URL) + std::string(path);
}

// "<inner size> min <minimum inner size>" in logical pixels.
std::string sizes(const shell::WindowOptions& options) {
  // The casts to int drop any fraction, so a 1280.0 by 800.0 size prints as "1280x800".
  auto text = [](shell::LogicalSize size) {
    return std::to_string(static_cast<int>(size.width)) + "x" +
           std::to_string(static_cast<int>(size.height));
  };
  // A window with no minimum size prints "none" after "min".
  return text(options.inner_size) + " min " +
         (options.min_inner_size ? text(*options.min_inner_size) : "none");
}

// Runs the client as main() does, on a loop thread of its own, and drives it from the test.
class AppTest : public ::testing::Test {
 protected:
  // The "threadsafe" death-test style re-runs the test binary for each death statement, so the
  // loop thread this fixture starts is not copied into a forked child. The two globals are reset
  // because the application keeps its state in them across tests. Tests that loop call SetUp again
  // to get a fresh, unstarted backend.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tavimo::QUITTING = false;
    tavimo::CHILD_SEQ = 0;
    // The raw pointer stays usable after launch() moves ownership into start(), for as long as the
    // application keeps the backend alive.
    owned_ = std::make_unique<RecordingBackend>();
    backend = owned_.get();
    // The journal is shared, so it can still be read after start() has returned and the backend
    // has been released.
    journal = backend->journal();
  }

  // This does nothing unless a loop thread is running, so a second call after a manual TearDown or
  // wait_for_exit returns at once. Dialog threads are joined first so none is left blocked. Exit
  // is then requested from inside the loop before the join, and the App handle is dropped last.
  void TearDown() override {
    if (!loop_.joinable()) return;
    backend->join_dialog_threads();
    backend->on_loop([this] { backend->request_exit(0); });
    loop_.join();
    app.reset();
  }

  // Starts the client and waits until set-up has run.
  void launch() {
    // The lambda takes owned_ with it, so owned_ is empty after launch. exit_code_ is written on
    // the loop thread and read only after the join.
    loop_ = std::thread([this, owned = std::move(owned_)]() mutable {
      exit_code_ = tavimo::start(std::move(owned), "1.0.0");
    });
    // Waiting on an empty task is the barrier: once it has run on the loop, set-up has finished
    // and the App handle can be taken.
    backend->on_loop([] {});
    app.emplace(backend->app());
  }

  // Waits for the application to end; answers its exit code.
  int wait_for_exit() {
    // Joining the dialog threads first lets any answered dialog post its work before the loop
    // ends.
    backend->join_dialog_threads();
    loop_.join();
    return exit_code_;
  }

  // A failed ASSERT here ends only this helper, but the failure is still recorded. on_loop answers
  // false when the loop cannot run the task.
  void run(const std::function<void()>& task) { ASSERT_TRUE(backend->on_loop(task)); }

  // Opens the child window the way a page does and answers its label.
  std::string open_child_window(std::string_view address = "https://www.tavimo.com/vip") {
    // The request comes from "main" as a page pop-up. Use means the application supplied a window
    // of its own, whose label is answered; an empty label means there was none.
    auto response = backend->new_window("main", url(address));
    EXPECT_EQ(response.kind(), Kind::Use);
    return response.window() ? response.window()->label() : "";
  }

  // The journal length, used as a cursor for actions_since.
  std::size_t mark() const { return journal->lines().size(); }
  // The requests that change something, made since `from`; reads are left out.
  std::vector<std::string> actions_since(std::size_t from) const {
    // A copy of the journal taken now; lines added later are not seen.
    auto lines = journal->lines();
    std::vector<std::string> actions;
    for (std::size_t i = from; i < lines.size(); ++i) {
      // Lines starting with "outer_" are geometry reads such as outer_position and outer_size, not
      // changes.
      if (!lines[i].starts_with("outer_")) actions.push_back(lines[i]);
    }
    return actions;
  }
  // Counts whole-line matches only; a line that merely contains the text is not counted.
  std::size_t count(const std::string& line) const {
    auto lines = journal->lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  RecordingBackend* backend = nullptr;
  // Shared with the backend, so it outlives it.
  std::shared_ptr<const recording::Journal> journal;
  // Empty until launch() has passed the set-up barrier.
  std::optional<shell::App> app;

  // Holds the backend until launch() or a direct start() call takes it.
  std::unique_ptr<RecordingBackend> owned_;

 private:
  // Joinable only between launch() and the join in wait_for_exit or TearDown.
  std::thread loop_;
  int exit_code_ = -1;
};

// ---- Start-up and set-up ------------------------------------------------------------------------

TEST_F(AppTest, StartUpRegistersServicesThenSetUpBuildsMenusTrayAndMainWindow) {
  launch();
  // Geometry reads are dropped so that only the order of the set-up requests is compared.
  std::vector<std::string> lines;
  for (auto& line : journal->lines()) {
    if (!line.starts_with("outer_")) lines.push_back(line);
  }
  EXPECT_THAT(lines,
              ElementsAre("load_default_icon", "init", "init_message_dialogs",
                          "init_single_instance com.client.app", "create_menu_item home",
                          "create_menu_item back", "create_menu_item forward", "create_menu",
                          "create_menu_item tray_open", "create_menu_item tray_quit", "create_menu",
                          "build_tray", "build_window main", "set_menu main 4"));

  std::vector<std::string> items;
  for (const auto& item : backend->menu_items()) {
    EXPECT_TRUE(item.enabled);
    EXPECT_FALSE(item.accelerator.has_value());
    items.push_back(item.id + "=" + item.caption);
  }
  EXPECT_THAT(items, ElementsAre("home=首页", "back=后退", "forward=前进", "tray_open=打开Tavimo",
                                 "tray_quit=退出"));
  // Ids are counted across menu items and menus in creation order. Items 1 to 3 form menu 4 for
  // the window, and items 5 and 6 form menu 7 for the tray.
  auto menus = backend->menus();
  EXPECT_THAT(menus[4], ElementsAre(1, 2, 3));
  EXPECT_THAT(menus[7], ElementsAre(5, 6));

  auto trays = backend->trays();
  ASSERT_EQ(trays.size(), 1u);
  EXPECT_EQ(trays[0].tooltip, "Tavimo");
  // The tray takes menu 7, but a left click does not pop it up; a left release shows the main
  // window instead.
  EXPECT_EQ(trays[0].menu, std::optional<shell::MenuId>(7));
  EXPECT_FALSE(trays[0].menu_on_left_click);
  EXPECT_EQ(trays[0].icon.width, 32u);

  auto main = backend->window("main");
  ASSERT_TRUE(main);
  const auto& options = main->options;
  EXPECT_EQ(options.url.str(), tavimo::SITE_URL);
  EXPECT_EQ(options.title, "Tavimo");
  // The minimum size equals the inner size, so the window cannot shrink below 1280x800.
  EXPECT_EQ(sizes(options), "1280x800 min 1280x800");
  EXPECT_TRUE(options.resizable);
  EXPECT_TRUE(options.centered);
  EXPECT_TRUE(options.visible);
  EXPECT_FALSE(options.owner);
  EXPECT_FALSE(options.init_script);
  EXPECT_FALSE(options.on_page_title);
  EXPECT_TRUE(options.on_new_window);
  EXPECT_EQ(main->menu, std::optional<shell::MenuId>(4));
}

// Each case makes one set-up request fail, and start() must return 101 after printing the set-up
// error.
TEST_F(AppTest, SetUpFailureEndsWith101BeforeTheMainWindowWhereItCan) {
  struct Case {
    std::string request;
    bool tray_built;
  };
  // tray_built records whether build_tray is reached before the failing request stops set-up. In
  // every case the backend must be released exactly once.
  for (const auto& c : std::vector<Case>{{"create_menu_item", false},
                                         {"create_menu", false},
                                         {"load_default_icon", false},
                                         {"build_tray", true},
                                         {"build_window", true},
                                         {"set_menu", true}}) {
    auto failing = std::make_unique<RecordingBackend>();
    failing->fail(c.request);
    // Taken before the backend is moved into start(), so the log can still be read afterwards.
    auto log = failing->journal();
    ::testing::internal::CaptureStderr();
    // start() runs on the test thread here and returns only when the application ends.
    EXPECT_EQ(tavimo::start(std::move(failing), "1.0.0"), 101) << c.request;
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Failed to setup app: "));
    EXPECT_EQ(log->lines("build_tray").size(), c.tray_built ? 1u : 0u) << c.request;
    EXPECT_THAT(log->lines("released"), ElementsAre("released"));
  }
}

TEST_F(AppTest, StartUpFailuresAreFatal) {
  // Each EXPECT_EXIT statement runs in a process of its own, which is why both statements below
  // can move the same owned_ without one taking it from the other.
  EXPECT_EXIT(
      {
        backend->fail("init");
        tavimo::start(std::move(owned_), "1.0.0");
      },
      ::testing::ExitedWithCode(101),
      "^error while running the application: init failed \\(injected\\)\n$");
  // "1.0" is not a full version (SemVer.ParsesStrictly refuses it), so creating the context fails.
  EXPECT_EXIT(tavimo::start(std::move(owned_), "1.0"), ::testing::ExitedWithCode(101),
              "^the generated application context failed during creation\n$");
}

TEST_F(AppTest, AContextThreadThatCannotStartIsFatal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own mappings need the address space this test takes away";
#else
  // Leave the process too little address space for an 8 MiB stack.
  auto limit_address_space = [] {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    // The process's current size in pages times the page size, plus 2 MiB (2u << 20). That is
    // below what an 8 MiB thread stack needs, so starting the context thread fails.
    const rlim_t bytes = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (2u << 20);
    const rlimit limit{bytes, bytes};
    // This runs inside the death-test child, so the limit never reaches the test process.
    setrlimit(RLIMIT_AS, &limit);
  };
  EXPECT_EXIT(
      {
        limit_address_space();
        tavimo::start(std::move(owned_), "1.0.0");
      },
      ::testing::ExitedWithCode(101), "^unable to create thread with 8MiB stack: .+\n$");
#endif
}

TEST_F(AppTest, SecondLaunchEndsWithZeroBeforeAnyWindow) {
  // A second instance must end with 0 straight after the single-instance check, before any menu,
  // tray or window is made.
  backend->set_instance_role(shell::InstanceRole::Secondary);
  EXPECT_EQ(tavimo::start(std::move(owned_), "1.0.0"), 0);
  EXPECT_THAT(journal->lines(), ElementsAre("load_default_icon", "init", "init_message_dialogs",
                                            "init_single_instance com.client.app"));
}

// ---- Closing, quitting, single instance
// -----------------------------------------------------------

TEST_F(AppTest, ClosingTheMainWindowAsksAndOnlyConfirmationQuits) {
  launch();
  // A child is opened so the test can check that quitting destroys it after the main window.
  const auto child = open_child_window();
  // Each close request is refused (false) and opens one confirmation dialog. Three requests leave
  // three dialogs waiting at once.
  EXPECT_FALSE(backend->close("main"));
  EXPECT_FALSE(backend->close("main"));
  EXPECT_FALSE(backend->close("main"));
  EXPECT_TRUE(backend->window("main"));

  auto dialogs = backend->dialogs();
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[0].title, "确认退出");
  EXPECT_EQ(dialogs[0].message, "确定要退出Tavimo吗？");
  EXPECT_EQ(dialogs[0].kind, shell::DialogKind::Info);
  EXPECT_EQ(dialogs[0].ok_label, "确定");
  EXPECT_EQ(dialogs[0].cancel_label, "取消");

  // Neither a Cancel answer nor the cancel button confirms the quit.
  ASSERT_TRUE(backend->answer_dialog(0, {shell::DialogAnswer::Kind::Cancel, ""}));
  ASSERT_TRUE(backend->answer_dialog(1, {shell::DialogAnswer::Kind::Button, "取消"}));
  // Joining the answer threads and then running an empty task makes sure any work they posted has
  // run before the checks.
  backend->join_dialog_threads();
  run([] {});
  EXPECT_TRUE(backend->window("main"));
  EXPECT_FALSE(tavimo::QUITTING);
  EXPECT_THAT(journal->lines("request_exit"), IsEmpty());

  // Only this confirmation ends the application, and it ends with exit code 0.
  ASSERT_TRUE(backend->answer_dialog(2, {shell::DialogAnswer::Kind::Button, "确定"}));
  EXPECT_EQ(wait_for_exit(), 0);
  auto ending = journal->lines();
  // The ending is compared from the first dialog on. Dialog lines are removed so that only the
  // destroy, exit and release order remains.
  ending.erase(ending.begin(),
               std::find(ending.begin(), ending.end(), "show_message_dialog 确认退出"));
  std::erase_if(ending, [](const std::string& line) { return line.starts_with("show_message"); });
  EXPECT_THAT(ending,
              ElementsAre("destroy main", "destroy " + child, "request_exit 0", "released"));
}

// Ok and Yes confirm whatever their label. A Button confirms only when its label equals the OK
// label. Cancel does not confirm even with the OK label.
TEST(DialogConfirmed, OkYesAndTheOkLabelConfirm) {
  using K = shell::DialogAnswer::Kind;
  struct Case {
    shell::DialogAnswer answer;
    bool confirmed;
  };
  for (const auto& c : std::vector<Case>{{{K::Ok, ""}, true},
                                         {{K::Yes, ""}, true},
                                         {{K::Button, "确定"}, true},
                                         {{K::Button, "取消"}, false},
                                         {{K::Button, ""}, false},
                                         {{K::Cancel, "确定"}, false},
                                         {{K::No, ""}, false},
                                         {{K::Closed, ""}, false}}) {
    EXPECT_EQ(shell::dialog_confirmed(c.answer, "确定"), c.confirmed) << c.answer.label;
  }
}

TEST_F(AppTest, ConfirmationsAndTrayQuitRacingQuitExactlyOnce) {
  // The race is repeated over ten rounds, each with a fresh backend from SetUp and a fresh loop.
  for (int round = 0; round < 10; ++round) {
    SetUp();
    launch();
    const auto child = open_child_window();
    for (int i = 0; i < 3; ++i) backend->close("main");
    // The tray quit runs on a thread of its own, so it races the three confirmations below.
    std::thread tray([this] { backend->menu_event("tray_quit"); });
    // Dialogs still waiting when the quit wins end with the loop, unanswered.
    for (std::size_t i = 0; i < 3; ++i)
      (void)backend->answer_dialog(i, {shell::DialogAnswer::Kind::Ok, ""});
    // Whichever path wins, the checks below require exactly one exit and one destroy of each
    // window.
    tray.join();
    EXPECT_EQ(wait_for_exit(), 0);
    EXPECT_EQ(count("request_exit 0"), 1u);
    EXPECT_EQ(count("destroy main"), 1u);
    EXPECT_EQ(count("destroy " + child), 1u);
    // The App handle is dropped so the next round's launch can take a new one.
    app.reset();
  }
}

TEST_F(AppTest, OnceQuittingCloseRequestsAreRefusedWithoutADialog) {
  launch();
  // The flag is set straight from the test thread. From then on, close requests are refused
  // without a dialog, and quit_app does nothing more.
  tavimo::QUITTING = true;
  EXPECT_FALSE(backend->close("main"));
  EXPECT_THAT(backend->dialogs(), IsEmpty());
  run([this] { tavimo::quit_app(*app); });  // already quitting: nothing more
  EXPECT_THAT(journal->lines("destroy"), IsEmpty());
  EXPECT_THAT(journal->lines("request_exit"), IsEmpty());
}

TEST_F(AppTest, MainWindowMovesRecentreChildrenWithoutShowingThem) {
  launch();
  const auto child = open_child_window();
  // The child is expected at 35,80: x = 10 + (1300 − 1250) / 2 = 35 and y = 20 + (900 − 780) / 2 =
  // 80.
  backend->set_geometry("main", {10, 20}, {1300, 900});
  backend->set_geometry(child, {0, 0}, {1250, 780});
  for (auto kind : {shell::WindowEventKind::Moved, shell::WindowEventKind::Resized}) {
    const auto from = mark();
    backend->window_event("main", kind);
    // Moving or resizing the main window only repositions the child; it never shows or focuses it.
    EXPECT_THAT(actions_since(from), ElementsAre("set_outer_position " + child + " 35,80"));
  }
  const auto from = mark();
  // Other main-window events, Destroyed among them, and a move of the child itself, request
  // nothing.
  for (auto kind :
       {shell::WindowEventKind::Focused, shell::WindowEventKind::ThemeChanged,
        shell::WindowEventKind::ScaleFactorChanged, shell::WindowEventKind::Destroyed}) {
    backend->window_event("main", kind);
  }
  backend->window_event(child, shell::WindowEventKind::Moved);
  EXPECT_THAT(actions_since(from), IsEmpty());

  // Closing a child returns true at once and opens no dialog.
  EXPECT_TRUE(backend->close(child));  // a child closes at once, without a dialog
  EXPECT_THAT(backend->dialogs(), IsEmpty());
}

TEST_F(AppTest, SecondInstanceShowsAndFocusesTheMainWindow) {
  // Even though show fails, focus is still requested. The arguments and working directory of the
  // second launch are ignored.
  backend->fail("show");
  launch();
  const auto from = mark();
  backend->second_instance({"--ignored", "x"}, "/somewhere");
  EXPECT_THAT(actions_since(from), ElementsAre("show main", "focus main"));
}

TEST_F(AppTest, AQueryTheEndingLoopDropsAnswersInsteadOfWaiting) {
  launch();
  std::promise<void> started, go_on;
  // This loop task blocks the loop until the asker's query is queued, and only then asks the loop
  // to exit.
  backend->post([&] {
    started.set_value();
    go_on.get_future().wait();
    backend->request_exit(0);
  });
  started.get_future().wait();
  std::optional<std::vector<shell::Window>> windows;
  std::thread asker([&] { windows = app->windows(); });
  while (backend->queued() == 0) std::this_thread::yield();
  go_on.set_value();
  asker.join();
  EXPECT_EQ(wait_for_exit(), 0);
  ASSERT_TRUE(windows);
  // The query dropped by the ending loop answers an empty list instead of blocking forever.
  EXPECT_THAT(*windows, IsEmpty());
}

// ---- Menu and tray ------------------------------------------------------------------------------

TEST_F(AppTest, MenuCommands) {
  launch();
  struct Case {
    std::string id;
    std::vector<std::string> actions;
  };
  // Menu ids are matched exactly: case, a trailing space, an empty id or an unknown id each do
  // nothing.
  const std::vector<Case> cases = {
      {"home", {"navigate main " + site(), "focus main"}},
      {"back", {"eval main history.back()"}},
      {"forward", {"eval main history.forward()"}},
      {"tray_open", {"show main", "focus main"}},
      {"HOME", {}},
      {"Back", {}},
      {"tray_Quit", {}},
      {"home ", {}},
      {"", {}},
      {"tray_close", {}},
  };
  for (const auto& c : cases) {
    const auto from = mark();
    backend->menu_event(c.id);
    EXPECT_EQ(actions_since(from), c.actions) << c.id;
  }
}

TEST_F(AppTest, HomeFocusesEvenWhenNavigationFails) {
  // A failed navigation does not stop the focus that follows it.
  backend->fail("navigate");
  launch();
  const auto from = mark();
  backend->menu_event("home");
  EXPECT_THAT(actions_since(from), ElementsAre("navigate main " + site(), "focus main"));
}

TEST_F(AppTest, CommandsWithoutAMainWindowDoNothing) {
  launch();
  // With the main window gone, every command and a default tray event must request nothing.
  run([this] { (void)backend->destroy("main"); });
  const auto from = mark();
  for (const char* id : {"home", "back", "forward", "tray_open"}) backend->menu_event(id);
  // A default-constructed tray event.
  backend->tray_event({});
  EXPECT_THAT(actions_since(from), IsEmpty());
}

TEST_F(AppTest, TrayQuitQuitsWithoutADialog) {
  launch();
  // The tray quit skips the confirmation dialog, and still destroys the main window and exits once
  // with 0.
  backend->menu_event("tray_quit");
  EXPECT_EQ(wait_for_exit(), 0);
  EXPECT_THAT(journal->lines("show_message_dialog"), IsEmpty());
  EXPECT_EQ(count("destroy main"), 1u);
  EXPECT_EQ(count("request_exit 0"), 1u);
}

TEST_F(AppTest, OnlyALeftButtonReleaseOnTheTrayIconShowsTheMainWindow) {
  launch();
  using E = shell::TrayEvent;
  using B = shell::MouseButton;
  using S = shell::ButtonState;
  struct Case {
    E::Kind kind;
    B button;
    S state;
    bool shows;
  };
  // Only a Click with the Left button in the Up state shows and focuses the main window. Every
  // other kind, button or state does nothing.
  for (const auto& c : std::vector<Case>{{E::Kind::Click, B::Left, S::Up, true},
                                         {E::Kind::Click, B::Left, S::Down, false},
                                         {E::Kind::Click, B::Right, S::Up, false},
                                         {E::Kind::Click, B::Middle, S::Up, false},
                                         {E::Kind::DoubleClick, B::Left, S::Up, false},
                                         {E::Kind::Enter, B::Left, S::Up, false},
                                         {E::Kind::Move, B::Left, S::Up, false},
                                         {E::Kind::Leave, B::Left, S::Up, false}}) {
    const auto from = mark();
    E event;
    event.kind = c.kind;
    event.button = c.button;
    event.state = c.state;
    backend->tray_event(event);
    const std::vector<std::string> shown = {"show main", "focus main"};
    EXPECT_EQ(actions_since(from), c.shows ? shown : std::vector<std::string>{});
  }
}

// ---- New-window routing and the child window ------------------------------------------------

TEST_F(AppTest, QqSignInPopUpsGoToTheEngine) {
  launch();
  // Hosts at or below the QQ sign-in domain stay with the engine (Allow) whatever their case, port
  // or user part. No child window is made for them.
  const std::string d(tavimo::QQ_AUTH_DOMAIN);
  for (const std::string& address :
       std::vector<std::string>{"https://" + d + "/oauth", "https://Login." + d + "/",
                                "HTTPS://A.B." + d + ":443/x", "https://user@" + d + "/"}) {
    EXPECT_EQ(backend->new_window("main", url(address)).kind(), Kind::Allow) << address;
  }
  EXPECT_EQ(tavimo::CHILD_SEQ, 0u);
  EXPECT_THAT(journal->lines("build_window child"), IsEmpty());

  // Look-alikes get the child window.
  EXPECT_EQ(open_child_window("https://x" + d + "/"), "child-0");
  // With the child open, every further pop-up is turned into a navigation of that child and
  // answered Deny. The look-alike hosts and about:blank go this way too.
  for (const std::string& address :
       std::vector<std::string>{"https://" + d + "./", "https://" + d + ".evil.example/",
                                "https://" + d + "@evil.example/", "about:blank"}) {
    EXPECT_EQ(backend->new_window("main", url(address)).kind(), Kind::Deny) << address;
  }
  // Only the one child was ever built.
  EXPECT_EQ(tavimo::CHILD_SEQ, 1u);
}

TEST_F(AppTest, FirstPopUpCreatesTheHiddenOwnedChildThenPlacesShowsAndFocusesIt) {
  launch();
  const auto from = mark();
  auto response = backend->new_window("main", url(site("/vip")));
  ASSERT_EQ(response.kind(), Kind::Use);
  EXPECT_EQ(response.window()->label(), "child-0");
  // The child is built hidden and without a menu, then placed, shown and focused. The position
  // 25,30 is half the difference of the default sizes: (1280 − 1230) / 2 and (800 − 740) / 2.
  EXPECT_THAT(actions_since(from),
              ElementsAre("build_window child-0", "set_menu child-0 none",
                          "set_outer_position child-0 25,30", "show child-0", "focus child-0"));

  const auto child = backend->window("child-0").value();
  const auto& options = child.options;
  EXPECT_EQ(options.url.str(), site("/vip"));
  EXPECT_EQ(options.title, "加载中...");
  EXPECT_EQ(sizes(options), "1230x740 min 1230x740");
  EXPECT_TRUE(options.resizable);
  // It is built invisible; show makes it visible afterwards, as the check on child.visible below
  // confirms.
  EXPECT_FALSE(options.visible);
  EXPECT_FALSE(options.centered);
  EXPECT_EQ(options.owner, std::optional<std::string>("main"));
  EXPECT_EQ(options.init_script, std::optional<std::string>(tavimo::CHILD_PAGE_SCRIPT));
  EXPECT_TRUE(options.on_page_title);
  EXPECT_TRUE(options.on_new_window);
  EXPECT_TRUE(child.visible);
  EXPECT_EQ(tavimo::CHILD_SEQ, 1u);
}

TEST_F(AppTest, LaterPopUpsFromAnyWindowReuseTheOpenChild) {
  // Even though the navigation fails, the child is still placed, shown and focused.
  backend->fail("navigate");  // ignored: the child is still placed and activated
  launch();
  open_child_window();
  for (const char* from_window : {"main", "child-0"}) {
    const auto from = mark();
    // Pop-ups from the child itself are handled the same way as pop-ups from the main window.
    EXPECT_EQ(backend->new_window(from_window, url(site("/list"))).kind(), Kind::Deny);
    EXPECT_THAT(actions_since(from),
                ElementsAre("navigate child-0 " + site("/list"), "set_outer_position child-0 25,30",
                            "show child-0", "focus child-0"));
  }
  EXPECT_EQ(tavimo::CHILD_SEQ, 1u);

  // Once the child is closed, the next pop-up builds a new one with the next sequence number, and
  // keeps its address even when it is about:blank.
  EXPECT_TRUE(backend->close("child-0"));
  EXPECT_EQ(open_child_window("about:blank"), "child-1");
  EXPECT_EQ(backend->window("child-1")->options.url.str(), "about:blank");
}

TEST_F(AppTest, ChildWindowsAreSortedByLabelBytesAndTheFirstIsReused) {
  launch();
  run([this] {
    // Only labels beginning with "child-", case-sensitively, count as children, so "Child-1" and
    // "child" are left out. The others sort by bytes, which puts "child-10" before "child-9".
    for (const char* label : {"child-9", "Child-1", "child-10", "child", "child-"}) {
      shell::WindowOptions options;
      options.label = label;
      options.url = url("about:blank");
      ASSERT_TRUE(backend->build_window(options).ok());
    }
    std::vector<std::string> labels;
    for (const auto& window : tavimo::child_windows(*app)) labels.push_back(window.label());
    EXPECT_THAT(labels, ElementsAre("child-", "child-10", "child-9"));
  });
  // After the first child by that order is destroyed, "child-10" becomes the first child, and it
  // is the one a pop-up navigates.
  run([this] { (void)backend->destroy("child-"); });
  EXPECT_EQ(backend->new_window("main", url(site("/x"))).kind(), Kind::Deny);
  EXPECT_THAT(journal->lines("navigate"), ElementsAre("navigate child-10 " + site("/x")));
}

TEST_F(AppTest, PageTitlesBecomeCleanedCaptions) {
  launch();
  open_child_window();
  // The " - " separator and the site host are removed from the end of the title; an all-blank
  // title falls back to "Tavimo".
  backend->page_title("child-0", "会员中心 - " + std::string(tavimo::SITE_HOST));
  EXPECT_EQ(backend->window("child-0")->title, "会员中心");
  backend->page_title("child-0", "  ");
  EXPECT_EQ(backend->window("child-0")->title, "Tavimo");
}

TEST_F(AppTest, ChildBuildFailureIsFatal) {
  // The failure is injected only for the label child-0, so set-up itself succeeds.
  backend->fail("build_window", "child-0");
  launch();
  // A child that cannot be built ends the process with 101 and the message shown.
  EXPECT_EXIT(backend->new_window("main", url(site())), ::testing::ExitedWithCode(101),
              "^创建子窗口失败: build_window failed \\(injected\\)\n$");
}

TEST_F(AppTest, ChildWithoutMainWindowIsBuiltUnownedAndStaysHidden) {
  launch();
  // Called on the loop with no main window: the child gets no owner and is never placed or shown.
  run([this] {
    (void)backend->destroy("main");
    auto child = tavimo::open_child(*app, url(site()));
    ASSERT_TRUE(child);
    EXPECT_EQ(child->label(), "child-0");
  });
  const auto child = backend->window("child-0").value();
  EXPECT_FALSE(child.options.owner);
  EXPECT_FALSE(child.visible);
  EXPECT_THAT(journal->lines("show"), IsEmpty());
}

// ---- Placement
// ------------------------------------------------------------------------------------

TEST_F(AppTest, PlaceChildCentresWithUnsignedHalving) {
  launch();
  const auto child_label = open_child_window();
  const auto child = app->get_window(child_label).value();
  struct Case {
    shell::PhysicalPosition main_at;
    shell::PhysicalSize main, child;
    std::string placed;
  };
  // Halving is unsigned, so an odd difference rounds down: (1301 − 1250) / 2 = 25, giving 125.
  // When the child is larger than main in either dimension, both offsets are zero and the child
  // goes to main's position. Results beyond the signed 32-bit range stop at 2147483647; for
  // example, 2147483640 + 25 is clamped.
  const std::vector<Case> cases = {
      {{100, 50}, {1300, 900}, {1250, 780}, "125,110"},
      {{100, 50}, {1301, 900}, {1250, 780}, "125,110"},
      {{100, 50}, {1300, 901}, {1250, 780}, "125,110"},
      {{100, 50}, {1250, 780}, {1250, 780}, "100,50"},
      {{100, 50}, {1300, 900}, {1301, 780}, "100,50"},
      {{100, 50}, {1300, 900}, {1250, 901}, "100,50"},
      {{-1300, -20}, {1300, 900}, {1250, 780}, "-1275,40"},
      {{0, 0}, {4294967295u, 10}, {1, 10}, "2147483647,0"},
      {{2147483600, 0}, {1300, 900}, {1250, 780}, "2147483625,60"},
      {{2147483640, 0}, {1300, 900}, {1250, 780}, "2147483647,60"},
  };
  for (const auto& c : cases) {
    backend->set_geometry("main", c.main_at, c.main);
    // The child starts at 7,7 so that every case must write a fresh position.
    backend->set_geometry(child_label, {7, 7}, c.child);
    // Without activate, only the position is set; with it, show and focus follow.
    for (bool activate : {false, true}) {
      const auto from = mark();
      run([&] { tavimo::place_child(*app, child, activate); });
      std::vector<std::string> expected = {"set_outer_position child-0 " + c.placed};
      if (activate) expected.insert(expected.end(), {"show child-0", "focus child-0"});
      EXPECT_EQ(actions_since(from), expected) << c.placed;
    }
  }
}

TEST_F(AppTest, PlaceChildDoesNothingWhenAGeometryReadFails) {
  // When either geometry read fails, the child is still built, but it is neither placed nor
  // activated. The child's own position is not among the reads these cases cover, so that pair is
  // skipped.
  for (const auto* label : {"main", "child-0"}) {
    for (const auto* read : {"outer_position", "outer_size"}) {
      if (std::string(label) == "child-0" && std::string(read) == "outer_position") continue;
      // Each pair needs its own backend and loop, so SetUp and TearDown are called by hand. The
      // fixture's final TearDown then finds no loop and returns.
      SetUp();
      backend->fail(read, label);
      launch();
      const auto from = mark();
      EXPECT_EQ(backend->new_window("main", url(site())).kind(), Kind::Use);
      EXPECT_THAT(actions_since(from), ElementsAre("build_window child-0", "set_menu child-0 none"))
          << read << " " << label;
      TearDown();
    }
  }
}

TEST_F(AppTest, PlaceChildGoesOnAfterFailedRequests) {
  // Failed requests do not stop the steps after them: placing, showing and focusing are all still
  // asked for.
  backend->fail("set_outer_position");
  backend->fail("show");
  launch();
  const auto from = mark();
  open_child_window();
  EXPECT_THAT(actions_since(from),
              ElementsAre("build_window child-0", "set_menu child-0 none",
                          "set_outer_position child-0 25,30", "show child-0", "focus child-0"));
}

}  // namespace
