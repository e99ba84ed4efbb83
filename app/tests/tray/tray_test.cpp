// The tray icon on a desktop of the test's own: it registers with the panel, reads as off, is
// relabelled on and off, and its menu items act when the panel clicks them. Also the menu
// handler's table and the compiled-in pictures.
#include "app/src/tray.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "app/src/tray_icons.h"
#include "app/tests/shell/fake_app.h"
#include "app/tests/tray/desktop_session.h"
#include "platform/shell/tray.h"

namespace nuvela::app::tray {
namespace {

using testing::FakeApp;
using testing::FakeWatcher;
using testing::pump_until;

// Ends the process with the code asked for, as the program does (leaving the test's desktop
// tidy on the way out).
class ExitingApp : public FakeApp {
 public:
  // std::exit runs the atexit handlers and static destructors that _exit would skip. It never
  // returns, so the quit path stops here; only the child processes of the exit tests use this
  // class.
  [[noreturn]] void exit(int code) override { std::exit(code); }
};

// Each test builds its own icon and TearDown removes it, so no test begins with the icon of the
// one before.
class TrayOnDesktop : public testing::DesktopTest {
 protected:
  void TearDown() override { remove_tray(); }

  // Builds the tray and waits until the panel has it.
  FakeWatcher::Item build(AppHandle& app) {
    // The panel's list may already hold items, so the wait is for growth past this count: with two
    // before, it ends at the third, and back() is then the new one.
    const size_t before = desktop->watcher.items.size();
    EXPECT_TRUE(build_tray(app).ok());
    EXPECT_TRUE(pump_until([&] { return desktop->watcher.items.size() > before; })) << "the icon never registered";
    // The checks above don't stop the function, so an empty list has to be caught here: back() on
    // an empty vector is undefined.
    return desktop->watcher.items.empty() ? FakeWatcher::Item{} : desktop->watcher.items.back();
  }
  std::string text(const FakeWatcher::Item& item, const char* property) {
    // A property that can't be read turns into a text that no expectation matches, so the
    // comparison fails and shows it.
    return desktop->watcher.item_text(item, property).value_or("<unreadable>");
  }
  std::vector<std::string> labels(const FakeWatcher::Item& item) {
    std::vector<std::string> out;
    // Separators become entries of their own, so one comparison covers the order, the grouping and
    // the labels.
    for (const auto& e : desktop->watcher.menu(item)) out.push_back(e.separator ? "---" : e.label);
    return out;
  }
};

TEST_F(TrayOnDesktop, RegistersOffThenFollowsTheState) {
  FakeApp app;
  FakeWatcher::Item item = build(app);
  EXPECT_EQ(text(item, "Id"), kItemId);
  EXPECT_EQ(text(item, "Status"), "Active");
  EXPECT_EQ(text(item, "Title"), kOffTooltip);
  EXPECT_EQ(text(item, "IconName"), "nuvela-tray-off");
  EXPECT_EQ(text(item, "IconAccessibleDesc"), kOffTooltip);
  const std::string folder = text(item, "IconThemePath");
  // The icon name carries no extension; the panel looks it up as a picture file inside the theme
  // folder.
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / "nuvela-tray-off.png")) << folder;
  // The mask keeps the nine rwx bits, which must be 0700: no access for group or others.
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  EXPECT_EQ(labels(item), (std::vector<std::string>{"Activer la réduction de bruit", "---", "Ouvrir NUVELA",
                                                     "À propos de NUVELA", "Quitter NUVELA"}));

  // The icon starts off, so this covers off to on, on again while already on, and back to off.
  for (bool on : {true, true, false}) {
    ASSERT_TRUE(update_tray(on).ok());
    EXPECT_TRUE(pump_until([&] { return text(item, "Title") == (on ? kOnTooltip : kOffTooltip); }));
    EXPECT_EQ(text(item, "IconName"), on ? "nuvela-tray-on" : "nuvela-tray-off");
    EXPECT_EQ(text(item, "IconAccessibleDesc"), on ? kOnTooltip : kOffTooltip);
    // The menu is fetched separately from the icon's properties, so it gets a wait of its own.
    EXPECT_TRUE(pump_until([&] { return labels(item)[0] == (on ? kOnToggleText : kOffToggleText); })) << labels(item)[0];
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / (on ? "nuvela-tray-on.png" : "nuvela-tray-off.png")));
  }
}

TEST_F(TrayOnDesktop, MenuItemsActWhenThePanelClicksThem) {
  FakeApp app;
  FakeWatcher::Item item = build(app);
  // A reference, so events that arrive while pumping show up here.
  auto& events = app.sink.events;

  ASSERT_TRUE(desktop->watcher.click(item, std::string(kOffToggleText)));
  // An assertion that ends the test, since events[0] is read next.
  ASSERT_TRUE(pump_until([&] { return events.size() == 1; }));
  EXPECT_EQ(events[0].first, kToggleEvent);
  EXPECT_TRUE(events[0].second.is_null());
  EXPECT_EQ(app.shown, 0);  // the window is not touched
  EXPECT_TRUE(app.tray_states.empty());  // nor the tray: the page answers with its own switch

  ASSERT_TRUE(desktop->watcher.click(item, std::string(kShowText)));
  ASSERT_TRUE(pump_until([&] { return app.shown == 1; }));
  EXPECT_EQ(events.size(), 1u);

  ASSERT_TRUE(desktop->watcher.click(item, std::string(kAboutText)));
  ASSERT_TRUE(pump_until([&] { return events.size() == 2; }));
  // About opens the window as well as sending its event, so the count goes from 1 to 2.
  EXPECT_EQ(app.shown, 2);
  EXPECT_EQ(events[1].first, kAboutEvent);
  EXPECT_TRUE(events[1].second.is_null());
}

TEST_F(TrayOnDesktop, QuitEndsTheProcessWithZero) {
  // This style starts the test program afresh for the child instead of only forking, because a
  // fork copies just the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Quit has to end the child with 0 while it pumps. The predicate is never true, so if nothing
  // happens within five seconds the child leaves with 3 and the test fails.
  EXPECT_EXIT(
      {
        ExitingApp app;
        FakeWatcher::Item item = build(app);
        desktop->watcher.click(item, std::string(kQuitText));
        pump_until([] { return false; }, std::chrono::seconds(5));
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TrayState, WithoutAnIconSwitchingSucceeds) {
  remove_tray();
  EXPECT_TRUE(update_tray(true).ok());
  EXPECT_TRUE(update_tray(false).ok());
}

TEST(TrayMenuHandler, ActsOnTheFourIdsOnly) {
  FakeApp app;
  // Ids match exactly: a capital, an empty id or a trailing space does nothing.
  on_tray_menu_event(app, "Show");
  on_tray_menu_event(app, "");
  on_tray_menu_event(app, "toggle ");
  EXPECT_EQ(app.shown, 0);
  EXPECT_TRUE(app.sink.events.empty());
  on_tray_menu_event(app, "about");
  ASSERT_EQ(app.sink.events.size(), 1u);
  EXPECT_EQ(app.shown, 1);
  EXPECT_EXIT(
      {
        ExitingApp quitting;
        on_tray_menu_event(quitting, "quit");
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TrayPictures, AreThirtyTwoPixelRgbaPngs) {
  for (auto png : {on_picture_png(), off_picture_png()}) {
    auto decoded = shell::decode_tray_picture(png);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded->width, 32);
    EXPECT_EQ(decoded->height, 32);
    EXPECT_TRUE(decoded->has_alpha);
  }
  // Starts with the first four bytes of the PNG signature, but the other four are wrong, so
  // decoding must give an error.
  const uint8_t broken[] = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
  EXPECT_FALSE(shell::decode_tray_picture(broken).ok());
  // The tooltip and toggle texts, byte for byte.
  EXPECT_EQ(kOnTooltip.size(), 37u);
  EXPECT_EQ(kOffTooltip.size(), 38u);
  EXPECT_EQ(kOnToggleText.size(), 29u);
  // size() counts UTF-8 bytes: "Activer la réduction de bruit" has 29 characters, and é takes two
  // bytes, which makes 30.
  EXPECT_EQ(kOffToggleText.size(), 30u);
}

}  // namespace
}  // namespace nuvela::app::tray
