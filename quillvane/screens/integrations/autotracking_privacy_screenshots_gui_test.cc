// The privacy screens as drawn at the window's size in both themes, saved as
// <build>/screenshots/privacy-<screen>-<theme>.png, with what a person sees
// checked on each: texts, order and alignment of the rows, and that the
// themes differ.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>

#include "quillvane/screens/integrations/autotracking_privacy_rules_page.h"
#include "quillvane/screens/integrations/testing/privacy_gui_driver.h"
#include "quillvane/screens/integrations/testing/privacy_screen_world.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/layout/testing/whole_button_labels.h"

namespace qv::autotracking::test {
namespace {

using Action = AutotrackingPrivacyAction;
using Target = AutotrackingPrivacyTarget;
using Operation = QuillvaneAutotrackingActivityCurationOperation;
using qv::testing::FakeHostIntegrationReply;
using qv::testing::FakeHostIntegrationScript;
using qv::testing::FakeHostIntegrationService;
using qv::testing::FakeJson;

constexpr int kWidth = 396;
constexpr int kHeight = 720;

std::string themeName(ThemeMode mode) { return mode == ThemeMode::dark ? "dark" : "light"; }

std::array<int, 4> boxIn(Gtk::Widget& widget, Gtk::Widget& root) {
  int x = 0;
  int y = 0;
  widget.translate_coordinates(root, 0, 0, x, y);
  return {x, y, widget.get_allocated_width(), widget.get_allocated_height()};
}

void expectInside(Gtk::Widget& widget, Gtk::Widget& root, int width, const std::string& what) {
  const auto box = boxIn(widget, root);
  EXPECT_GT(box[2], 0) << what << " is drawn";
  EXPECT_GE(box[0], 4) << what;
  EXPECT_LE(box[0] + box[2], width - 4) << what;
}

guint32 backgroundOf(const Glib::RefPtr<Gdk::Pixbuf>& pixels) {
  const guint8* p = pixels->get_pixels() + (pixels->get_height() - 6) * pixels->get_rowstride() + 6 * pixels->get_n_channels();
  return (p[0] << 16) | (p[1] << 8) | p[2];
}

AutotrackingPrivacyRule rule(std::string id, Target target, std::string pattern, std::int64_t priority) {
  AutotrackingPrivacyRule made;
  made.id = std::move(id);
  made.target = target;
  made.pattern = std::move(pattern);
  made.priority = priority;
  return made;
}

class PrivacyScreenshots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qv::testing::initGtkForTests(); }

  std::unique_ptr<AutotrackingPrivacyRulesPage> newPage() {
    return std::make_unique<AutotrackingPrivacyRulesPage>(world_.rules(), [] {
      return AutotrackingPrivacySuggestions{{Target::windowTitle, {"Inbox", "Payroll"}}};
    });
  }

  // The page in the themed frame at the window's size: checks, then saves.
  Glib::RefPtr<Gdk::Pixbuf> capturePage(AutotrackingPrivacyRulesPage& page, const std::string& name, ThemeMode mode,
                                        const std::function<void()>& check) {
    MaterialTheme material;
    AppFrame frame("Quillvane", material.light(), material.dark(), mode);
    frame.add(page);
    Gtk::OffscreenWindow window;
    window.set_size_request(kWidth, kHeight);
    window.add(frame);
    window.show_all();
    EXPECT_TRUE(qv::testing::runUntil([&] { return page.get_allocated_height() == kHeight; }));
    qv::testing::runUntil([&] { return !page.controller().checkingOptionalUrl(); });
    qv::testing::pumpEvents();
    qv::testing::waitForFrames(page, 4);
    check();
    Glib::RefPtr<Gdk::Pixbuf> pixels = window.get_pixbuf();
    EXPECT_EQ(pixels->get_width(), kWidth);
    EXPECT_EQ(pixels->get_height(), kHeight);
    save(pixels, name, mode);
    frame.remove();
    window.remove();
    return pixels;
  }

  // The dialog the page opens on `open`, in the frame's theme: checks, then saves.
  Glib::RefPtr<Gdk::Pixbuf> captureDialog(const std::string& name, ThemeMode mode,
                                          const std::function<void(AutotrackingPrivacyRulesPage&)>& open,
                                          const std::function<void(AutotrackingPrivacyRuleDialog&)>& check) {
    auto page = newPage();
    MaterialTheme material;
    AppFrame frame("Quillvane", material.light(), material.dark(), mode);
    frame.add(*page);
    qv::testing::TestWindow window;
    window.add(frame);
    window.showAndWait();
    qv::testing::giveKeyboardFocus(window);
    qv::testing::runUntil([&] { return !page->controller().checkingOptionalUrl(); });
    qv::testing::pumpEvents();
    open(*page);
    auto& dialog = waitForRuleDialog();
    qv::testing::waitForFrames(dialog, 4);
    check(dialog);
    auto pixels = Gdk::Pixbuf::create(dialog.get_window(), 0, 0, dialog.get_allocated_width(),
                                      dialog.get_allocated_height());
    save(pixels, name, mode);
    dialog.response(Gtk::RESPONSE_CANCEL);
    qv::testing::pumpEvents();
    frame.remove();
    window.remove();
    return pixels;
  }

  static void save(const Glib::RefPtr<Gdk::Pixbuf>& pixels, const std::string& name, ThemeMode mode) {
    ASSERT_TRUE(pixels);
    const auto file = qv::testing::screenshotDirectory() / ("privacy-" + name + "-" + themeName(mode) + ".png");
    pixels->save(file.string(), "png");
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
  }

  PrivacyScreenWorld world_;
};

TEST_F(PrivacyScreenshots, TheEmptyPageAndThePageWithRules) {
  std::map<ThemeMode, guint32> backgrounds;
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    auto page = newPage();
    auto pixels = capturePage(*page, "page-empty", mode, [&] {
      EXPECT_EQ(named<Gtk::Label>(*page, "privacy-introduction").get_text(),
                AutotrackingPrivacyRulesPageController::kIntroduction);
      auto& empty = *page->find("privacy-rules-empty");
      expectInside(empty, *page, kWidth, "the empty tile");
      const auto add = boxIn(page->addButton(), *page);
      EXPECT_GT(add[0] + add[2], kWidth - 40) << "the floating button sits at the right";
      EXPECT_GT(add[1] + add[3], kHeight - 60) << "and at the bottom";
      expectInside(named<Gtk::Switch>(*page, "privacy-capture-window-titles"), *page, kWidth, "the titles switch");
      EXPECT_TRUE(named<Gtk::Switch>(*page, "privacy-capture-window-titles").get_active());
      EXPECT_FALSE(named<Gtk::Switch>(*page, "privacy-capture-screenshots").get_active());
    });
    backgrounds[mode] = backgroundOf(pixels);
  }
  EXPECT_NE(backgrounds[ThemeMode::light], backgrounds[ThemeMode::dark]);

  auto breakRule = rule("break", Target::appName, "Slack", 10);
  breakRule.activityCurationOperation = Operation::countAsBreak;
  breakRule.applyToAcceptedEpochEvidence = true;
  auto titleRule = rule("title", Target::windowTitle, "Payroll", 50);
  titleRule.actions = {Action::suppressAtSource, Action::redactTitle, Action::redactUrl};
  titleRule.enabled = false;
  world_.savePolicy({titleRule, breakRule});
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    auto page = newPage();
    capturePage(*page, "page-rules", mode, [&] {
      ASSERT_EQ(page->ruleCardKeys(),
                (std::vector<std::string>{"autotracking-privacy-rule-break", "autotracking-privacy-rule-title"}));
      auto& first = *page->find("autotracking-privacy-rule-break");
      auto& second = *page->find("autotracking-privacy-rule-title");
      expectInside(first, *page, kWidth, "the first card");
      const auto a = boxIn(first, *page);
      const auto b = boxIn(second, *page);
      EXPECT_EQ(a[0], b[0]) << "the cards line up";
      EXPECT_EQ(a[2], b[2]);
      EXPECT_LT(a[1] + a[3], b[1] + 1) << "the smaller priority first";
      EXPECT_EQ(named<Gtk::Label>(*page, "privacy-rule-subtitle-title").get_text(),
                "Track app only \u00B7 priority 50");
      const auto remove = boxIn(named<Gtk::Button>(*page, "privacy-rule-delete-break"), *page);
      EXPECT_GT(remove[0] + remove[2], a[0] + a[2] - 24) << "delete sits at the card's end";
    });
  }
}

TEST_F(PrivacyScreenshots, ARuleWhoseExpressionCannotBeUsedIsMarkedOnItsCard) {
  auto broken = rule("broken", Target::windowTitle, "Invoice 4471 (", 10);
  broken.matchKind = AutotrackingPrivacyMatchKind::regexp;
  broken.actions = {Action::suppressAtSource, Action::dropBeforeStorage};
  world_.savePolicy({broken, rule("fine", Target::appName, "Chat", 20)});
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    auto page = newPage();
    capturePage(*page, "page-broken-rule", mode, [&] {
      auto& card = *page->find("autotracking-privacy-rule-broken");
      auto& mark = named<Gtk::Label>(*page, "privacy-rule-problem-broken");
      expectInside(card, *page, kWidth, "the marked card");
      const auto cardBox = boxIn(card, *page);
      const auto markBox = boxIn(mark, *page);
      EXPECT_GE(markBox[1], cardBox[1]) << "the mark sits on its card";
      EXPECT_LE(markBox[1] + markBox[3], cardBox[1] + cardBox[3]);
      EXPECT_LE(markBox[0] + markBox[2], cardBox[0] + cardBox[2]) << "the mark wraps within the card";
      EXPECT_TRUE(mark.get_style_context()->has_class("qv-error-text"));
      EXPECT_GT(mark.get_layout()->get_line_count(), 1) << "the reason is wrapped, not cut";
      EXPECT_EQ(page->find("privacy-rule-problem-fine"), nullptr);
    });
  }
}

TEST_F(PrivacyScreenshots, TheWebAddressCard) {
  FakeHostIntegrationScript script;
  FakeJson hello = FakeHostIntegrationService::defaultHello();
  hello["capabilities"]["supportsUrlTracking"] = true;
  script.hello = hello;
  script.answer = [](const FakeJson& request) -> std::optional<FakeHostIntegrationReply> {
    if (request.value("type", "") != "accessibility") return std::nullopt;
    return FakeHostIntegrationReply{FakeJson{{"type", "accessibility"},
                                             {"requestId", request.value("requestId", "")},
                                             {"busAvailable", true},
                                             {"known", true},
                                             {"enabled", false},
                                             {"readerAvailable", true},
                                             {"settingChanged", false},
                                             {"accessibilityControllable", true}}};
  };
  world_.startService(std::move(script));
  world_.useDesktop("wayland", "GNOME");
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    auto page = newPage();
    capturePage(*page, "url-card", mode, [&] {
      ASSERT_NE(page->find("optional-url-card"), nullptr);
      auto& card = *page->find("optional-url-card");
      expectInside(card, *page, kWidth, "the card");
      EXPECT_EQ(named<Gtk::Label>(*page, "optional-url-title").get_text(), "Browser accessibility");
      EXPECT_EQ(named<Gtk::Label>(*page, "optional-url-state").get_text(), "Not ready");
      const auto toggle = boxIn(named<Gtk::Switch>(*page, "browser-accessibility-toggle"), card);
      EXPECT_GT(toggle[0] + toggle[2], card.get_allocated_width() - 24) << "the switch ends the card";
      const auto intro = boxIn(named<Gtk::Label>(*page, "privacy-introduction"), *page);
      EXPECT_LT(intro[1], boxIn(card, *page)[1]) << "below the introduction";
    });
  }
}

TEST_F(PrivacyScreenshots, TheAddAndEditDialogsTheHideNoticeAndThePicker) {
  auto existing = rule("mail", Target::windowTitle, "Inbox", 30);
  existing.actions = {Action::suppressAtSource};
  world_.savePolicy({existing});
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    captureDialog(
        "add-dialog", mode, [](AutotrackingPrivacyRulesPage& page) { click(page.addButton()); },
        [](AutotrackingPrivacyRuleDialog& dialog) {
          EXPECT_EQ(dialog.get_title(), "Add privacy rule");
          EXPECT_FALSE(dialog.saveButton().is_sensitive());
          EXPECT_GE(qv::test::expectButtonLabelsWhole(dialog, "the add dialog"), 2);
          expectInside(dialog.saveButton(), dialog, dialog.get_allocated_width(), "\"Save rule\"");
          expectInside(dialog.patternEntry(), dialog, dialog.get_allocated_width(), "the pattern field");
          const auto field = boxIn(dialog.patternEntry(), dialog);
          const auto priority = boxIn(dialog.priorityEntry(), dialog);
          EXPECT_EQ(field[0], priority[0]) << "the fields line up";
          EXPECT_LT(field[1], priority[1]);
        });
    captureDialog(
        "edit-dialog", mode,
        [](AutotrackingPrivacyRulesPage& page) { clickNamed(page, "privacy-rule-title-mail"); },
        [](AutotrackingPrivacyRuleDialog& dialog) {
          EXPECT_EQ(dialog.get_title(), "Edit privacy rule");
          EXPECT_EQ(dialog.patternEntry().get_text(), "Inbox");
          EXPECT_EQ(dialog.priorityEntry().get_text(), "30");
          EXPECT_TRUE(dialog.saveButton().is_sensitive());
          EXPECT_EQ(dialog.treatmentPicker().hiddenTimeDropdown(), nullptr);
        });
    captureDialog(
        "hide-notice", mode, [](AutotrackingPrivacyRulesPage& page) { click(page.addButton()); },
        [](AutotrackingPrivacyRuleDialog& dialog) {
          typeInto(dialog, dialog.patternEntry(), "chat");
          choose(dialog, dialog.targetDropdown(), 0);
          ASSERT_TRUE(dialog.hideNotice().get_visible());
          qv::testing::waitForFrames(dialog, 4);
          const auto notice = boxIn(dialog.hideNotice(), dialog);
          const auto picker = boxIn(dialog.treatmentPicker(), dialog);
          EXPECT_LT(notice[1], picker[1]) << "the notice stands above the picker";
          EXPECT_EQ(notice[0], picker[0]);
          EXPECT_FALSE(dialog.saveButton().is_sensitive());
        });
    captureDialog(
        "picker", mode, [](AutotrackingPrivacyRulesPage& page) { click(page.addButton()); },
        [](AutotrackingPrivacyRuleDialog& dialog) {
          auto& picker = dialog.treatmentPicker();
          ASSERT_NE(picker.hiddenTimeDropdown(), nullptr);
          const auto kind = boxIn(picker.kindDropdown(), dialog);
          const auto time = boxIn(*picker.hiddenTimeDropdown(), dialog);
          EXPECT_EQ(kind[0], time[0]) << "the two levels line up";
          EXPECT_EQ(kind[2], time[2]) << "both fill the width";
          EXPECT_LT(kind[1] + kind[3], time[1] + 1);
          EXPECT_EQ(picker.kindDropdown().shownLabel().get_text(), "Hide activity");
          EXPECT_EQ(picker.hiddenTimeDropdown()->shownLabel().get_text(), "Keep its time as work");
        });
  }
}

}  // namespace
}  // namespace qv::autotracking::test
