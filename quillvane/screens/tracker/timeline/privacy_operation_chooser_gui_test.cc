// The privacy operation chooser under Xvfb: the "Activity options" button
// opens the dialog over the window; Shift and the rule chip switch the
// tiles between a one-time action and a reusable rule; the host's failures
// stay in the dialog; onClose runs once per opening. Also saved as
// <build>/screenshots/privacy-chooser-{once,rule,no-match}-{light,dark}.png,
// each checked for its size, its tiles and its texts.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/screens/integrations/testing/privacy_gui_driver.h"
#include "quillvane/screens/tracker/timeline/privacy_operation_boundary.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

using autotracking::AutotrackingPrivacyOperationSelectionException;
using autotracking::AutotrackingPrivacySafeMatchContext;
using autotracking::AutotrackingPrivacyTarget;
using autotracking::test::click;
using autotracking::test::findNamed;
using autotracking::test::named;
using qv::testing::runUntil;
using qv::testing::sendKey;
using Operation = autotracking::QuillvaneAutotrackingActivityCurationOperation;

AutotrackingPrivacySafeMatchContext contextOf(std::string app, std::string title, bool titleHidden = false) {
  autotracking::QuillvaneAutotrackingReviewConstituent evidence;
  evidence.displayApp = std::move(app);
  evidence.displayTitle = std::move(title);
  return AutotrackingPrivacySafeMatchContext::fromSelectedEvidence(evidence, false, titleHidden);
}

// What the card would do with the chooser's requests; each may be told to fail.
struct Host {
  int opens = 0;
  int closes = 0;
  std::vector<Operation> applied;
  std::vector<AutotrackingPrivacyOperationIntent> rules;
  std::function<void()> applyFailure;
  std::function<void()> ruleFailure;
};

class PrivacyOperationChooser : public ::testing::Test {
 protected:
  void SetUp() override { qv::testing::initGtkForTests(); }
  void TearDown() override {
    boundary_.reset();
    frame_.reset();
    window_.reset();
    qv::testing::pumpEvents();
  }

  AutotrackingPrivacyOperationBoundaryInputs inputsFor(AutotrackingPrivacySafeMatchContext context) {
    AutotrackingPrivacyOperationBoundaryInputs inputs{productionPrivacyOperations(), std::move(context)};
    inputs.scope = scope_;
    inputs.onOpen = [this] { ++host_.opens; };
    inputs.onClose = [this] { ++host_.closes; };
    inputs.onApply = [this](Operation operation) -> Task<void> {
      host_.applied.push_back(operation);
      if (host_.applyFailure) host_.applyFailure();
      co_return;
    };
    inputs.onCreateRule = [this](AutotrackingPrivacyOperationIntent intent) -> Task<void> {
      host_.rules.push_back(intent);
      if (host_.ruleFailure) host_.ruleFailure();
      co_return;
    };
    return inputs;
  }

  void mount(AutotrackingPrivacySafeMatchContext context, int windowWidth = 1000, ThemeMode mode = ThemeMode::light) {
    window_ = std::make_unique<qv::testing::TestWindow>();
    window_->set_default_size(windowWidth, 700);
    frame_ = std::make_unique<AppFrame>("Quillvane", material_.light(), material_.dark(), mode);
    boundary_ = std::make_unique<AutotrackingPrivacyOperationBoundary>(inputsFor(std::move(context)));
    frame_->add(*boundary_);
    window_->add(*frame_);
    window_->showAndWait();
    ASSERT_TRUE(runUntil([this, windowWidth] { return window_->get_allocated_width() == windowWidth; }));
  }

  // Presses "Activity options" and waits for the dialog on screen.
  PrivacyOperationDialog& open() {
    click(boundary_->openButton());
    EXPECT_TRUE(runUntil([this] { return boundary_->dialog() && boundary_->dialog()->get_mapped(); }));
    PrivacyOperationDialog& dialog = *boundary_->dialog();
    qv::testing::giveKeyboardFocus(dialog);
    qv::testing::waitForFrames(dialog, 2);
    return dialog;
  }

  static Gtk::Widget& tile(PrivacyOperationDialog& dialog, const std::string& id) {
    return named<Gtk::Button>(dialog, "privacy-operation-" + id);
  }
  static std::string errorOf(PrivacyOperationDialog& dialog) {
    auto& label = named<Gtk::Label>(dialog, "privacy-operation-error");
    return label.get_visible() ? label.get_text().raw() : "";
  }
  void waitIdle(PrivacyOperationDialog& dialog) {
    runUntil([&] { return !dialog.busy(); });
    qv::testing::pumpEvents();
  }

  MaterialTheme material_;
  std::string scope_ = "Editor · 09:00–09:20";
  Host host_;
  std::unique_ptr<qv::testing::TestWindow> window_;
  std::unique_ptr<AppFrame> frame_;
  std::unique_ptr<AutotrackingPrivacyOperationBoundary> boundary_;
};

TEST_F(PrivacyOperationChooser, EitherShiftSwitchesToRuleModeAndReleasingOneOfBothKeepsIt) {
  mount(contextOf("Editor", "report.md - Editor"));
  PrivacyOperationDialog& dialog = open();
  int seenByOthers = 0;
  dialog.signal_key_press_event().connect([&](GdkEventKey*) { ++seenByOthers; return false; }, true);
  auto& chip = named<Gtk::ToggleButton>(dialog, "privacy-operation-rule-mode");
  auto& description = named<Gtk::Label>(dialog, "privacy-operation-mode-description");
  EXPECT_EQ(dialog.get_title(), "Hide this activity");
  EXPECT_EQ(description.get_text(), "Choose what happens to this activity and its time. Hold Shift to create a rule.");
  EXPECT_EQ(chip.get_tooltip_text(), "Create a reusable rule without holding Shift");

  for (guint shift : {GDK_KEY_Shift_L, GDK_KEY_Shift_R}) {
    sendKey(dialog, shift, true);
    EXPECT_TRUE(dialog.ruleMode());
    EXPECT_EQ(dialog.get_title(), "Create an activity rule");
    EXPECT_EQ(description.get_text(), "Choose what matching activity should do automatically.");
    EXPECT_FALSE(chip.get_sensitive()) << "the chip waits while Shift is held";
    EXPECT_EQ(chip.get_tooltip_text(), "Release Shift to return to a one-time action");
    EXPECT_TRUE(named<Gtk::Image>(dialog, "privacy-operation-rule-count_as_break").get_visible());
    EXPECT_EQ(tile(dialog, "count_as_break").get_accessible()->get_name(), "Create rule: Mark its time as a break");
    sendKey(dialog, shift, false);
    EXPECT_FALSE(dialog.ruleMode());
    EXPECT_EQ(dialog.get_title(), "Hide this activity");
    EXPECT_EQ(tile(dialog, "count_as_break").get_accessible()->get_name(), "Mark its time as a break");
  }

  sendKey(dialog, GDK_KEY_Shift_L, true);
  sendKey(dialog, GDK_KEY_Shift_R, true);
  sendKey(dialog, GDK_KEY_Shift_L, false);
  EXPECT_TRUE(dialog.ruleMode()) << "the right Shift is still down";
  sendKey(dialog, GDK_KEY_Shift_R, false);
  EXPECT_FALSE(dialog.ruleMode());
  EXPECT_EQ(seenByOthers, 4) << "Shift reaches the window's other handlers";
}

TEST_F(PrivacyOperationChooser, WithoutSafeMatchesOneTimeTilesWorkAndRuleTilesAreDisabled) {
  mount(contextOf("Unknown app", "Private payroll", /*titleHidden=*/true));
  PrivacyOperationDialog& dialog = open();
  auto& status = named<Gtk::Label>(dialog, "privacy-operation-match-status");
  EXPECT_TRUE(status.get_visible());
  EXPECT_EQ(status.get_text(), "No safe application or window title is available. One-time options still work.");
  EXPECT_EQ(findNamed(dialog, "privacy-match-application"), nullptr);
  for (const char* id : {"count_time_only", "count_as_break", "exclude_entirely"}) {
    EXPECT_TRUE(tile(dialog, id).get_sensitive()) << id;
  }

  click(named<Gtk::ToggleButton>(dialog, "privacy-operation-rule-mode"));
  EXPECT_TRUE(dialog.ruleMode());
  EXPECT_EQ(status.get_text(), "No safe application or window title is available, so a rule cannot be created.");
  for (const char* id : {"count_time_only", "count_as_break", "exclude_entirely"}) {
    EXPECT_FALSE(tile(dialog, id).get_sensitive()) << id;
  }
  EXPECT_TRUE(host_.rules.empty());
}

TEST_F(PrivacyOperationChooser, RulesAreBuiltFromThePickedMatchOrTheFirstOne) {
  mount(contextOf("Editor", "Quarterly report - Editor"));
  PrivacyOperationDialog& dialog = open();
  click(named<Gtk::ToggleButton>(dialog, "privacy-operation-rule-mode"));
  EXPECT_EQ(named<Gtk::ToggleButton>(dialog, "privacy-operation-rule-mode").get_tooltip_text(),
            "Turn off to apply an action once");
  EXPECT_TRUE(named<Gtk::ToggleButton>(dialog, "privacy-match-application").get_active()) << "nothing picked yet";
  click(named<Gtk::ToggleButton>(dialog, "privacy-match-windowTitle"));
  EXPECT_TRUE(named<Gtk::ToggleButton>(dialog, "privacy-match-windowTitle").get_active());
  EXPECT_FALSE(named<Gtk::ToggleButton>(dialog, "privacy-match-application").get_active());
  click(tile(dialog, "count_as_break"));
  ASSERT_TRUE(runUntil([&] { return boundary_->dialog() == nullptr || !boundary_->dialog()->get_visible(); }));

  ASSERT_EQ(host_.rules.size(), 1u);
  const auto& prefill = host_.rules[0].prefill;
  EXPECT_EQ(prefill.target, AutotrackingPrivacyTarget::windowTitle);
  EXPECT_EQ(prefill.pattern, "Quarterly report - Editor");
  EXPECT_EQ(prefill.matchKind, autotracking::AutotrackingPrivacyMatchKind::literal);
  EXPECT_TRUE(prefill.enabled);
  EXPECT_EQ(prefill.priority, 100);
  EXPECT_EQ(prefill.activityCurationOperation, Operation::countAsBreak);
  EXPECT_TRUE(host_.applied.empty());
  EXPECT_EQ(host_.opens, 1);
  EXPECT_EQ(host_.closes, 1);

  // Only the application is safe: with nothing picked the rule matches it.
  boundary_->setInputs(inputsFor(contextOf("Editor", "hidden", /*titleHidden=*/true)));
  ASSERT_TRUE(runUntil([&] { return boundary_->controller()->matchContext().matches().size() == 1; }));
  ASSERT_TRUE(runUntil([&] { return boundary_->dialog() == nullptr; }));
  PrivacyOperationDialog& again = open();
  sendKey(again, GDK_KEY_Shift_R, true);
  click(tile(again, "exclude_entirely"));
  ASSERT_EQ(host_.rules.size(), 2u);
  EXPECT_EQ(host_.rules[1].prefill.target, AutotrackingPrivacyTarget::appName);
  EXPECT_EQ(host_.rules[1].prefill.pattern, "Editor");
  EXPECT_EQ(host_.closes, 2);
}

TEST_F(PrivacyOperationChooser, AOneTimeChoiceAppliesAndCloses) {
  mount(contextOf("Editor", "report.md"));
  PrivacyOperationDialog& dialog = open();
  EXPECT_EQ(host_.opens, 1);
  EXPECT_EQ(tile(dialog, "count_time_only").get_accessible()->get_description(),
            "Hide this activity and keep its duration as surrounding work. Applies once to this activity.");
  click(tile(dialog, "count_as_break"));
  ASSERT_TRUE(runUntil([&] { return boundary_->dialog() == nullptr; }));
  EXPECT_EQ(host_.applied, std::vector<Operation>{Operation::countAsBreak});
  EXPECT_EQ(host_.closes, 1);
}

TEST_F(PrivacyOperationChooser, FailuresStayInTheDialogAndCancelClosesOnce) {
  mount(contextOf("Editor", "report.md"));
  PrivacyOperationDialog& dialog = open();
  const struct {
    bool rule;
    std::function<void()> failure;
    const char* shown;
  } cases[] = {
      {false, [] { throw AutotrackingPrivacyOperationApplyException("That activity is already hidden."); },
       "That activity is already hidden."},
      {false, [] { throw std::runtime_error("disk full"); },
       "That activity could not be changed. Refresh and try again."},
      {true, [] { throw AutotrackingPrivacyOperationSelectionException(); },
       "That privacy option changed. Choose again."},
      {true, [] { throw std::runtime_error("policy locked"); }, "The activity rule could not be created."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    host_.applyFailure = c.rule ? std::function<void()>() : c.failure;
    host_.ruleFailure = c.rule ? c.failure : std::function<void()>();
    if (c.rule != dialog.ruleMode()) click(named<Gtk::ToggleButton>(dialog, "privacy-operation-rule-mode"));
    click(tile(dialog, "count_time_only"));
    waitIdle(dialog);
    EXPECT_EQ(errorOf(dialog), c.shown);
    EXPECT_FALSE(dialog.busy());
    EXPECT_TRUE(dialog.get_visible());
    EXPECT_TRUE(tile(dialog, "count_time_only").get_sensitive()) << "the user may choose again";
  }
  // Changing the chip clears the error.
  click(named<Gtk::ToggleButton>(dialog, "privacy-operation-rule-mode"));
  EXPECT_EQ(errorOf(dialog), "");

  click(named<Gtk::Button>(dialog, "privacy-operation-cancel"));
  ASSERT_TRUE(runUntil([&] { return boundary_->dialog() == nullptr; }));
  qv::testing::pumpEvents();
  EXPECT_EQ(host_.closes, 1);
  EXPECT_EQ(host_.opens, 1);
}

TEST_F(PrivacyOperationChooser, EscapeOrTearingTheCardDownClosesOnce) {
  mount(contextOf("Editor", "report.md"));
  PrivacyOperationDialog& dialog = open();
  qv::testing::tapKey(dialog, GDK_KEY_Escape);
  ASSERT_TRUE(runUntil([&] { return boundary_->dialog() == nullptr; }));
  EXPECT_EQ(host_.closes, 1);

  open();
  boundary_.reset();
  qv::testing::pumpEvents();
  EXPECT_EQ(host_.opens, 2);
  EXPECT_EQ(host_.closes, 2) << "a dialog gone with its card still closes its scope";
}

TEST_F(PrivacyOperationChooser, TheDialogFollowsTheWindowWidth) {
  const struct {
    int window;
    int dialog;
    int perRow;
  } cases[] = {{1000, 560, 2}, {500, 420, 1}, {300, 240, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    mount(contextOf("Editor", "report.md"), c.window);
    PrivacyOperationDialog& dialog = open();
    ASSERT_TRUE(runUntil([&] { return dialog.get_allocated_width() == c.dialog; }, std::chrono::seconds(3)))
        << dialog.get_allocated_width() << " for " << c.dialog << ", tile area "
        << named<Gtk::Label>(dialog, "privacy-operation-mode-description").get_allocated_width();
    EXPECT_EQ(dialog.tilesPerRow(), c.perRow);
    const Gtk::Allocation first = tile(dialog, "count_time_only").get_allocation();
    const Gtk::Allocation second = tile(dialog, "count_as_break").get_allocation();
    EXPECT_EQ(first.get_y() == second.get_y(), c.perRow == 2);
    if (c.perRow == 2) {
      EXPECT_EQ(second.get_x() - (first.get_x() + first.get_width()), PrivacyOperationDialog::kTileSpacing);
      EXPECT_EQ(first.get_width(), (c.dialog - 2 * PrivacyOperationDialog::kPadding - 8) / 2);
    }
    click(named<Gtk::Button>(dialog, "privacy-operation-cancel"));
    ASSERT_TRUE(runUntil([&] { return boundary_->dialog() == nullptr; }));
    TearDown();
  }
}

TEST_F(PrivacyOperationChooser, CapturedTextStaysPlainText) {
  scope_ = "<b>Pay</b> & <i>roll</i>";
  mount(contextOf("<span>Editor</span>", "a <b>bold</b> & title"));
  PrivacyOperationDialog& dialog = open();
  auto& scope = named<Gtk::Label>(dialog, "privacy-operation-scope");
  EXPECT_FALSE(scope.get_use_markup());
  EXPECT_EQ(scope.get_text(), "<b>Pay</b> & <i>roll</i>");
  EXPECT_EQ(named<Gtk::ToggleButton>(dialog, "privacy-match-application").get_tooltip_text(), "<span>Editor</span>");
  EXPECT_EQ(named<Gtk::ToggleButton>(dialog, "privacy-match-windowTitle").get_tooltip_text(),
            "a <b>bold</b> & title");
  EXPECT_EQ(named<Gtk::ToggleButton>(dialog, "privacy-match-windowTitle").get_tooltip_markup(),
            "a &lt;b&gt;bold&lt;/b&gt; &amp; title");
}

TEST_F(PrivacyOperationChooser, ANewActivityReachesTheControllerAfterTheFrameAndTheLatestWins) {
  mount(contextOf("Editor", "one"));
  const std::shared_ptr<AutotrackingPrivacyOperationController> controller = boundary_->controller();
  const std::int64_t before = boundary_->generation();
  boundary_->setInputs(inputsFor(contextOf("Browser", "two")));
  boundary_->setInputs(inputsFor(contextOf("Terminal", "three")));
  EXPECT_EQ(controller->matchContext().matches().front().value, "Editor") << "not before the next frame";
  EXPECT_EQ(boundary_->generation(), before + 2);
  ASSERT_TRUE(runUntil([&] { return controller->matchContext().matches().front().value != "Editor"; }));
  qv::testing::pumpEvents();
  EXPECT_EQ(controller->matchContext().matches().front().value, "Terminal");
  EXPECT_EQ(boundary_->controller(), controller);
}

// --- Screenshots

struct Shot {
  const char* name;
  bool noMatch;
  bool rule;
};

class PrivacyOperationChooserShots : public PrivacyOperationChooser,
                                     public ::testing::WithParamInterface<std::tuple<Shot, ThemeMode>> {};

double luminance(guint32 pixel) {
  return 0.2126 * ((pixel >> 16) & 0xFF) + 0.7152 * ((pixel >> 8) & 0xFF) + 0.0722 * (pixel & 0xFF);
}

TEST_P(PrivacyOperationChooserShots, DrawsTheChooser) {
  const auto [shot, mode] = GetParam();
  const std::string theme = mode == ThemeMode::dark ? "dark" : "light";
  mount(shot.noMatch ? contextOf("Unknown app", "x", true) : contextOf("Editor", "Quarterly report - Editor"), 1000,
        mode);
  PrivacyOperationDialog& dialog = open();
  if (shot.rule) sendKey(dialog, GDK_KEY_Shift_L, true);
  qv::testing::waitForFrames(dialog, 4);
  ASSERT_TRUE(runUntil([&] { return dialog.get_allocated_width() == 560; }));
  Cairo::RefPtr<Cairo::ImageSurface> drawn = qv::testing::renderWidget(dialog);
  const std::string file =
      (qv::testing::screenshotDirectory() / ("privacy-chooser-" + std::string(shot.name) + "-" + theme + ".png"))
          .string();
  drawn->write_to_png(file);

  EXPECT_EQ(drawn->get_width(), 560);
  const double background = luminance(qv::testing::pixelAt(drawn, 10, drawn->get_height() / 2));
  EXPECT_EQ(background < 100, mode == ThemeMode::dark) << background;
  EXPECT_EQ(dialog.get_title(), shot.rule ? "Create an activity rule" : "Hide this activity");

  // Two tiles to a row, 8 px apart; the third starts the next row.
  Gtk::Widget& first = tile(dialog, "count_time_only");
  Gtk::Widget& second = tile(dialog, "count_as_break");
  Gtk::Widget& third = tile(dialog, "exclude_entirely");
  EXPECT_EQ(first.get_allocation().get_y(), second.get_allocation().get_y());
  EXPECT_EQ(third.get_allocation().get_x(), first.get_allocation().get_x());
  EXPECT_GT(third.get_allocation().get_y(), first.get_allocation().get_y());
  const bool ruleTilesOff = shot.rule && shot.noMatch;
  EXPECT_EQ(first.get_sensitive(), !ruleTilesOff);
  EXPECT_EQ(first.get_style_context()->has_class("qv-rule-mode"), shot.rule);

  auto& status = named<Gtk::Label>(dialog, "privacy-operation-match-status");
  EXPECT_EQ(status.get_visible(), shot.noMatch);
  if (!shot.noMatch) {
    EXPECT_TRUE(named<Gtk::ToggleButton>(dialog, "privacy-match-application").get_mapped());
    EXPECT_TRUE(named<Gtk::ToggleButton>(dialog, "privacy-match-windowTitle").get_mapped());
  }
  // The scope line sits under the title, left-aligned with the tiles.
  auto& scope = named<Gtk::Label>(dialog, "privacy-operation-scope");
  EXPECT_EQ(scope.get_allocation().get_x(), first.get_allocation().get_x());
  EXPECT_LT(scope.get_allocation().get_y(), first.get_allocation().get_y());
  // No empty band between the last tile and Cancel: the dialog fits what it shows.
  int tileBottom = 0;
  int cancelTop = 0;
  int x = 0;
  ASSERT_TRUE(third.translate_coordinates(dialog, 0, third.get_allocated_height(), x, tileBottom));
  ASSERT_TRUE(named<Gtk::Button>(dialog, "privacy-operation-cancel").translate_coordinates(dialog, 0, 0, x, cancelTop));
  EXPECT_GT(cancelTop, tileBottom);
  EXPECT_LT(cancelTop - tileBottom, 72) << "tiles end at " << tileBottom << ", Cancel starts at " << cancelTop;
  EXPECT_EQ(drawn->get_height(), dialog.get_allocated_height());
  if (shot.rule) sendKey(dialog, GDK_KEY_Shift_L, false);
}

INSTANTIATE_TEST_SUITE_P(
    Shots, PrivacyOperationChooserShots,
    ::testing::Combine(::testing::Values(Shot{"once", false, false}, Shot{"rule", false, true},
                                         Shot{"no-match", true, false}),
                       ::testing::Values(ThemeMode::light, ThemeMode::dark)),
    [](const auto& info) {
      std::string name = std::get<0>(info.param).name;
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name + (std::get<1>(info.param) == ThemeMode::dark ? "_dark" : "_light");
    });

}  // namespace
}  // namespace qv
