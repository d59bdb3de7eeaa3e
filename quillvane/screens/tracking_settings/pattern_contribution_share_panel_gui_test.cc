// The share panel as a person uses it, by pointer on the real window under
// Xvfb, against the fake backend over loopback; and its screenshots.
#include "quillvane/screens/tracking_settings/pattern_contribution_share_panel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/http/http_client.h"
#include "base/async/run.h"
#include "quillvane/screens/tracking_settings/pattern_contribution_dialogs.h"
#include "quillvane/services/api/authenticated_pattern_contribution_transport.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/api/testing/recording_log_sink.h"
#include "quillvane/services/api/testing/signed_in_settings.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv::autotracking {
namespace {

using test::FakeBackend;
using test::FakeHttpResponse;

constexpr char kPath[] = "/pattern-contributions/";
constexpr char kReceipt[] = "0123456789abcdef0123456789abcdef";
constexpr char kSubmission[] = "abcdefabcdefabcdefabcdefabcdef01";
const Instant kNow = Instant::fromSeconds(1'800'000'000);

PatternContributionDraft sampleDraft() {
  nlohmann::ordered_json document;
  document["schema_version"] = "quillvane.pattern_contribution.v1";
  document["submission_id"] = kSubmission;
  document["activities"] = nlohmann::ordered_json::array();
  for (const char* application : {"Kate", "Firefox", "Kate"}) {
    nlohmann::ordered_json activity;
    activity["id"] = "a" + std::to_string(document["activities"].size() + 1);
    activity["start_offset_seconds"] = 600 * document["activities"].size();
    activity["duration_seconds"] = 600;
    activity["kind"] = "work";
    activity["application"] = application;
    if (std::string(application) == "Firefox") activity["registrable_domain"] = "example.com";
    activity["boundary_before"] = document["activities"].empty() ? "start" : "continuous";
    document["activities"].push_back(activity);
  }
  document["suggested_groups"] = nlohmann::ordered_json::parse(R"([{"id":"s1","activity_ids":["a1","a2","a3"]}])");
  document["reviews"] = nlohmann::ordered_json::parse(R"([{"suggested_group_id":"s1","outcome":"accepted"}])");
  document["result_groups"] = nlohmann::ordered_json::array();
  document["corrections"] = nlohmann::ordered_json::array();
  return PatternContributionDraft(std::move(document));
}

// Where the pointer would press and release it.
void click(Gtk::Widget& widget) {
  const double x = widget.get_allocated_width() / 2.0;
  const double y = widget.get_allocated_height() / 2.0;
  testing::sendPointer(widget, GDK_ENTER_NOTIFY, x, y);
  testing::sendPointer(widget, GDK_BUTTON_PRESS, x, y);
  testing::sendPointer(widget, GDK_BUTTON_RELEASE, x, y);
  testing::pumpEvents();
}

template <class Dialog>
Dialog* shownDialog(const char* name) {
  for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
    if (window->get_name() == name && window->get_mapped()) return dynamic_cast<Dialog*>(window);
  }
  return nullptr;
}

template <class Dialog>
Dialog& waitForDialog(const char* name) {
  Dialog* found = nullptr;
  EXPECT_TRUE(testing::runUntil([&] { return (found = shownDialog<Dialog>(name)) != nullptr; })) << name;
  if (found == nullptr) throw std::runtime_error(std::string("no dialog ") + name);
  testing::waitForFrames(*found, 2);
  return *found;
}

class SharePanelGuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  SharePanelGuiTest() {
    runTask(store_->write("access_token",
                          FakeBackend::mintAccessToken("alice", SystemClock::instance().now().seconds() + 3600)));
    runTask(store_->write("refresh_token", "r1"));
    auto api = std::make_shared<QuillvaneApiService>(test::signedInApiSettings(backend_), store_, logger_,
                                                     sendThrough(std::make_shared<HttpClient>()));
    service_ = std::make_shared<PatternContributionShareService>(
        std::make_shared<AuthenticatedPatternContributionTransport>(std::move(api)));
  }
  ~SharePanelGuiTest() override {
    if (frame_) frame_->remove();
    window_.remove();
  }

  // The panel in a themed frame of a shown window.
  PatternContributionSharePanel& show(ThemeMode mode = ThemeMode::light) {
    panel_ = std::make_unique<PatternContributionSharePanel>(
        [this](Instant start, Instant end) { return build(start, end); }, service_, clock_);
    frame_ = std::make_unique<AppFrame>("Quillvane", material_.light(), material_.dark(), mode);
    frame_->add(*panel_);
    window_.add(*frame_);
    window_.showAndWait();
    testing::waitForFrames(*panel_, 2);
    return *panel_;
  }

  Task<PatternContributionDraft> build(Instant start, Instant end) {
    periods_.emplace_back(start, end);
    if (gate_) co_await gate_->future();
    if (buildFails_) throw std::runtime_error("the review store is locked");
    co_return sampleDraft();
  }

  // Share, then the confirmation as it comes up.
  PatternContributionConfirmationDialog& shareAndConfirmation() {
    click(panel_->shareButton());
    return waitForDialog<PatternContributionConfirmationDialog>(PatternContributionConfirmationDialog::kName);
  }

  bool settled() { return !panel_->busy(); }

  FakeBackend backend_{"alice"};
  std::shared_ptr<test::InMemorySecureStorage> store_ = std::make_shared<test::InMemorySecureStorage>();
  std::shared_ptr<AppLogger> logger_ =
      std::make_shared<AppLogger>(LogLevel::trace, std::make_shared<test::RecordingSink>());
  std::shared_ptr<PatternContributionShareService> service_;
  FakeClock clock_{kNow};
  MaterialTheme material_;
  testing::TestWindow window_;
  std::unique_ptr<AppFrame> frame_;
  std::unique_ptr<PatternContributionSharePanel> panel_;
  std::vector<std::pair<Instant, Instant>> periods_;
  std::optional<Completer<void>> gate_;
  bool buildFails_ = false;
};

TEST_F(SharePanelGuiTest, ConfirmedShareSendsTheDraftAndShowsTheReceipt) {
  backend_.always("POST", kPath, FakeHttpResponse::json(201, {{"status", "accepted"}, {"receipt_id", kReceipt}}));
  PatternContributionSharePanel& panel = show();
  EXPECT_EQ(panel.shareButton().get_label(), "Share data");
  EXPECT_EQ(panel.shareButton().get_name(), "share-pattern-data");
  EXPECT_FALSE(panel.retryButton().get_visible());
  EXPECT_FALSE(panel.resultLabel().get_visible());

  PatternContributionConfirmationDialog& dialog = shareAndConfirmation();
  EXPECT_EQ(dialog.get_title(), "Share activity patterns?");
  EXPECT_TRUE(panel.busy());
  EXPECT_FALSE(panel.shareButton().get_sensitive());
  EXPECT_FALSE(panel.periodSelector().get_sensitive());
  EXPECT_EQ(backend_.countOf("POST", kPath), 0u) << "nothing before the confirmation";
  click(dialog.confirmButton());

  ASSERT_TRUE(testing::runUntil([&] { return settled(); }));
  EXPECT_EQ(panel.resultMessage(), "Shared successfully. Receipt 0123456789abcdef0123456789abcdef.");
  EXPECT_TRUE(panel.resultLabel().get_visible());
  EXPECT_EQ(panel.resultLabel().get_text(), "Shared successfully. Receipt 0123456789abcdef0123456789abcdef.");
  EXPECT_TRUE(panel.shareButton().get_sensitive());
  const auto posts = backend_.requestsTo("POST", kPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, sampleDraft().requestBytes());
  ASSERT_EQ(periods_.size(), 1u);
  EXPECT_EQ(periods_[0].second, kNow);
  EXPECT_EQ(periods_[0].second - periods_[0].first, std::chrono::hours(24 * 7)) << "seven days at first";
}

TEST_F(SharePanelGuiTest, CancellingTheConfirmationSendsNothing) {
  show();
  panel_->resultLabel();
  PatternContributionConfirmationDialog& dialog = shareAndConfirmation();
  click(dialog.cancelButton());
  ASSERT_TRUE(testing::runUntil([&] { return settled(); }));
  EXPECT_EQ(panel_->resultMessage(), std::nullopt);
  EXPECT_FALSE(panel_->resultLabel().get_visible());
  EXPECT_EQ(backend_.countOf("POST", kPath), 0u);
  EXPECT_FALSE(panel_->retryButton().get_visible());
}

TEST_F(SharePanelGuiTest, APeriodChoiceSetsTheWindow) {
  show();
  struct Case {
    const char* id;
    int days;
  };
  for (const Case& row : {Case{"1", 1}, Case{"31", 31}, Case{"7", 7}}) {
    SCOPED_TRACE(row.id);
    periods_.clear();
    panel_->periodSelector().set_active_id(row.id);
    EXPECT_EQ(panel_->periodDays(), row.days);
    click(shareAndConfirmation().cancelButton());
    ASSERT_TRUE(testing::runUntil([&] { return settled(); }));
    ASSERT_EQ(periods_.size(), 1u);
    EXPECT_EQ(periods_[0].second - periods_[0].first, std::chrono::hours(24 * row.days));
  }
}

TEST_F(SharePanelGuiTest, AFailedBuildShowsOneSentenceAndNoDialog) {
  buildFails_ = true;
  show();
  click(panel_->shareButton());
  ASSERT_TRUE(testing::runUntil([&] { return settled() && panel_->resultMessage().has_value(); }));
  EXPECT_EQ(panel_->resultLabel().get_text(), "No shareable data could be prepared.");
  EXPECT_EQ(shownDialog<Gtk::Dialog>(PatternContributionConfirmationDialog::kName), nullptr);
  EXPECT_EQ(backend_.countOf("POST", kPath), 0u);
}

TEST_F(SharePanelGuiTest, WhileBusyASecondClickDoesNothing) {
  gate_.emplace();
  show();
  click(panel_->shareButton());
  EXPECT_TRUE(panel_->busy());
  EXPECT_FALSE(panel_->shareButton().get_sensitive());
  click(panel_->shareButton());
  EXPECT_EQ(periods_.size(), 1u);
  gate_->complete();
  click(waitForDialog<PatternContributionConfirmationDialog>(PatternContributionConfirmationDialog::kName)
            .cancelButton());
  ASSERT_TRUE(testing::runUntil([&] { return settled(); }));
}

TEST_F(SharePanelGuiTest, AnUncertainDeliveryOffersRetryWithTheSameSubmission) {
  backend_.script("POST", kPath, FakeHttpResponse::json(503, {{"code", "temporarily_unavailable"}}));
  backend_.script("POST", kPath, FakeHttpResponse::json(400, {{"code", "invalid_payload"}}));
  show();
  click(shareAndConfirmation().confirmButton());
  ASSERT_TRUE(testing::runUntil([&] { return settled() && panel_->retryButton().get_visible(); }));
  EXPECT_EQ(panel_->resultLabel().get_text(),
            "Sharing may not have completed. Retry sends the same contribution. (HTTP 503; temporarily_unavailable)");
  EXPECT_EQ(panel_->retryButton().get_label(), "Retry");
  testing::waitForFrames(*panel_, 2);

  click(panel_->retryButton());
  ASSERT_TRUE(testing::runUntil([&] { return settled() && !panel_->retryButton().get_visible(); }));
  EXPECT_EQ(panel_->resultLabel().get_text(),
            "The contribution was not accepted by the server. (HTTP 400; invalid_payload)");
  const auto posts = backend_.requestsTo("POST", kPath);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].json()["submission_id"], kSubmission);
  EXPECT_EQ(posts[1].body, posts[0].body);
}

TEST_F(SharePanelGuiTest, ThePreviewShowsWhatWouldBeSentAndBackReturnsToTheConfirmation) {
  show();
  PatternContributionConfirmationDialog& dialog = shareAndConfirmation();
  click(dialog.viewButton());
  auto& preview = waitForDialog<PatternContributionPreviewDialog>(PatternContributionPreviewDialog::kName);
  EXPECT_EQ(preview.get_title(), "Data prepared for sharing");
  EXPECT_EQ(preview.applicationsLabel().get_text(), "Applications: Firefox, Kate");
  EXPECT_EQ(preview.domainsLabel().get_text(), "Website domains: example.com");
  EXPECT_TRUE(preview.applicationsLabel().get_selectable());
  EXPECT_FALSE(preview.jsonSection().get_expanded());
  EXPECT_EQ(preview.jsonView().get_buffer()->get_text(), sampleDraft().document().dump(2));
  EXPECT_LE(preview.get_allocated_width(), 600 + 40);
  EXPECT_TRUE(dialog.get_mapped()) << "the confirmation stays under the preview";

  click(preview.backButton());
  ASSERT_TRUE(testing::runUntil([&] { return !preview.get_mapped(); }));
  EXPECT_TRUE(dialog.get_mapped());
  EXPECT_TRUE(panel_->busy());
  click(dialog.cancelButton());
  ASSERT_TRUE(testing::runUntil([&] { return settled(); }));
  EXPECT_EQ(backend_.countOf("POST", kPath), 0u);
}

TEST_F(SharePanelGuiTest, APanelThatLeftTheScreenIsNotTouchedWhenTheBuildEnds) {
  gate_.emplace();
  show();
  click(panel_->shareButton());
  frame_->remove();
  panel_.reset();
  gate_->complete();
  testing::pumpEvents();
  EXPECT_EQ(shownDialog<Gtk::Dialog>(PatternContributionConfirmationDialog::kName), nullptr);
  EXPECT_EQ(backend_.countOf("POST", kPath), 0u);
}

// --- Screenshots: build-test/screenshots/pattern-contribution-*-<theme>.png

std::string themeName(ThemeMode mode) { return mode == ThemeMode::dark ? "dark" : "light"; }

// Saves the window as drawn; answers its brightness (R + G + B).
int saveWindow(Gtk::Window& window, const std::string& name, ThemeMode mode) {
  testing::waitForFrames(window, 4);
  Glib::RefPtr<Gdk::Pixbuf> pixels =
      Gdk::Pixbuf::create(window.get_window(), 0, 0, window.get_allocated_width(), window.get_allocated_height());
  EXPECT_TRUE(pixels);
  if (!pixels) return 0;
  EXPECT_GT(pixels->get_width(), 100);
  const std::filesystem::path file =
      testing::screenshotDirectory() / ("pattern-contribution-" + name + "-" + themeName(mode) + ".png");
  pixels->save(file.string(), "png");
  EXPECT_TRUE(std::filesystem::exists(file));
  // The mean brightness of the opaque pixels (a dialog's shadow is not).
  const int channels = pixels->get_n_channels();
  long sum = 0;
  long counted = 0;
  for (int y = 0; y < pixels->get_height(); ++y) {
    const guint8* row = pixels->get_pixels() + y * pixels->get_rowstride();
    for (int x = 0; x < pixels->get_width(); ++x) {
      const guint8* pixel = row + x * channels;
      if (channels == 4 && pixel[3] < 255) continue;
      sum += pixel[0] + pixel[1] + pixel[2];
      ++counted;
    }
  }
  return counted == 0 ? 0 : static_cast<int>(sum / counted);
}

// x of the widget's left edge in the panel.
int leftIn(Gtk::Widget& widget, Gtk::Widget& panel) {
  int x = 0;
  int y = 0;
  widget.translate_coordinates(panel, 0, 0, x, y);
  return x;
}

TEST_F(SharePanelGuiTest, Screenshots) {
  backend_.always("POST", kPath, FakeHttpResponse::json(429, {{"code", "rate_limited"}}));
  int idle[2] = {0, 0};
  int confirmation[2] = {0, 0};
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(themeName(mode));
    const int index = mode == ThemeMode::dark ? 1 : 0;
    gate_.emplace();
    PatternContributionSharePanel& panel = show(mode);

    EXPECT_EQ(panel.periodSelector().get_active_text(), "Last 7 days");
    EXPECT_NEAR(leftIn(panel.periodSelector(), panel), leftIn(panel.shareButton(), panel), 2) << "one left edge";
    EXPECT_LT(panel.shareButton().get_allocated_width(), panel.get_allocated_width() / 2) << "not stretched";
    EXPECT_GT(panel.shareButton().get_allocated_height(), 20);
    idle[index] = saveWindow(window_, "idle", mode);

    click(panel.shareButton());
    EXPECT_FALSE(panel.shareButton().get_sensitive());
    saveWindow(window_, "busy", mode);
    gate_->complete();

    PatternContributionConfirmationDialog& dialog =
        waitForDialog<PatternContributionConfirmationDialog>(PatternContributionConfirmationDialog::kName);
    std::vector<std::string> labels;
    for (Gtk::Widget* child : dialog.get_action_area()->get_children()) {
      if (auto* button = dynamic_cast<Gtk::Button*>(child)) labels.push_back(button->get_label());
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"View submitted data", "Cancel", "Confirm and share"}));
    confirmation[index] = saveWindow(dialog, "confirmation", mode);

    click(dialog.viewButton());
    auto& preview = waitForDialog<PatternContributionPreviewDialog>(PatternContributionPreviewDialog::kName);
    EXPECT_LE(preview.get_allocated_width(), 640);
    EXPECT_GT(preview.applicationsLabel().get_allocated_width(), 0);
    saveWindow(preview, "preview", mode);
    click(preview.backButton());
    ASSERT_TRUE(testing::runUntil([&] { return !preview.get_mapped(); }));

    click(dialog.confirmButton());
    ASSERT_TRUE(testing::runUntil([&] { return settled() && panel.resultMessage().has_value(); }));
    EXPECT_TRUE(panel.retryButton().get_visible());
    EXPECT_NEAR(leftIn(panel.resultLabel(), panel), leftIn(panel.shareButton(), panel), 2);
    EXPECT_LE(leftIn(panel.resultLabel(), panel) + panel.resultLabel().get_allocated_width(),
              panel.get_allocated_width())
        << "the message wraps inside the panel";
    saveWindow(window_, "message", mode);

    frame_->remove();
    window_.remove();
    frame_.reset();
    panel_.reset();
  }
  EXPECT_GT(idle[0], idle[1] + 150) << "the dark panel is darker";
  EXPECT_GT(confirmation[0], confirmation[1] + 100) << "the dialog follows the theme";
}

}  // namespace
}  // namespace qv::autotracking
