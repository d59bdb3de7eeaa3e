// A day view on the real controller and review service, in a themed window,
// whose frame reads answer from a table of real images: the world of the
// selected-evidence card's and the previews' display tests.
#pragma once

#include <gtest/gtest.h>

#include <cairomm/surface.h>
#include <gdkmm/pixbuf.h>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/detach.h"
#include "quillvane/screens/tracker/timeline/timeline_controller_gui_world.h"
#include "quillvane/screens/tracker/timeline/timeline_day_view_testing.h"
#include "quillvane/screens/tracker/timeline/timeline_view.h"
#include "quillvane/services/autotracking/review/acceptance_test_support.h"
#include "quillvane/services/autotracking/review/review_identity_test_support.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/utils/testing/local_zone_scope.h"
#include "quillvane/utils/time_utils.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "testing/test_paths.h"

namespace qv::timeline_test {

using autotracking::AutotrackingRepresentativeFrame;
using autotracking::AutotrackingRepresentativeFrameStatus;
using autotracking::AutotrackingReviewConstituent;
using autotracking::review_test::dayAt;
using autotracking::review_test::piece;
using qv::testing::runUntil;

// A real PNG of one colour, as the screenshot cache would hand it over.
// The first widget of that name under `root`, or nullptr.
inline Gtk::Widget* findNamed(Gtk::Widget& root, const std::string& name) {
  if (root.get_name() == name) return &root;
  auto* container = dynamic_cast<Gtk::Container*>(&root);
  if (container == nullptr) return nullptr;
  for (Gtk::Widget* child : container->get_children()) {
    if (Gtk::Widget* found = findNamed(*child, name)) return found;
  }
  return nullptr;
}

// A screenshot as the cache holds it: a JPEG of one colour.
inline std::string jpegOf(int width, int height, double red, double green, double blue) {
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, width, height);
  auto cr = Cairo::Context::create(surface);
  cr->set_source_rgb(red, green, blue);
  cr->paint();
  surface->flush();
  gchar* buffer = nullptr;
  gsize size = 0;
  Gdk::Pixbuf::create(surface, 0, 0, width, height)->save_to_buffer(buffer, size, "jpeg");
  std::string bytes(buffer, size);
  g_free(buffer);
  return bytes;
}

// Activities of `minutes` each from 09:00, every one with a screenshot.
inline std::vector<AutotrackingReviewConstituent> activities(int count, int minutes = 5) {
  std::vector<AutotrackingReviewConstituent> out;
  for (int i = 0; i < count; ++i) {
    AutotrackingReviewConstituent c;
    c.id = "act-" + std::to_string(i);
    c.startAt = dayAt(9, i * minutes);
    c.endAt = dayAt(9, (i + 1) * minutes);
    c.displayTitle = "report-" + std::to_string(i) + ".md";
    c.displayApp = "Editor";
    c.visualGroupId = "editor";
    c.representativeFrameEvidenceId = "ev-shot-" + std::to_string(i);
    c.representativeFrameReferenceId = "ref-" + std::to_string(i);
    out.push_back(c);
  }
  return out;
}

class TimelineEvidenceGuiWorld : public timeline_test::TimelineControllerGuiWorld {
 protected:
  void SetUp() override {
    qv::testing::initGtkForTests();
    setDraft(activities(2));
  }
  void TearDown() override {
    releaseReviewChain();
    view_.reset();
    frame_.reset();
    window_.reset();
    if (controller_) controller_->dispose();
    qv::testing::pumpEvents();
    ReviewServiceWorld::TearDown();
  }

  void setDraft(std::vector<AutotrackingReviewConstituent> parts) {
    auto draft = piece("draft-a", "s1", dayAt(9), dayAt(10), "ev-a", "Writing");
    // Captured activity changes where one activity ends and the next begins.
    for (std::size_t i = 1; i < parts.size(); ++i) draft.boundaries.push_back(parts[i].startAt);
    draft.constituents = std::move(parts);
    source_->drafts = {draft};
  }

  void show(ThemeMode mode = ThemeMode::light, int height = 900) {
    open();
    // Frames are read only for the profile the capture runtime has attached.
    auto ui = std::make_shared<autotracking::AutotrackingUiState>();
    ui->profileId = service_->profileId();
    ui->explicitlyEnabled = true;
    ui->lifecycle = autotracking::AutotrackingLifecycleState::running;
    runtime_.setValue(ui);
    ProductionDayTimelineCollaborators collaborators = timelineCollaborators();
    collaborators.queryRepresentativeFrame = [this](std::string id) -> Task<AutotrackingRepresentativeFrame> {
      queries_.push_back(id);
      AutotrackingRepresentativeFrame frame;
      if (auto found = frames_.find(id); found != frames_.end()) {
        frame.status = AutotrackingRepresentativeFrameStatus::available;
        frame.bytes = found->second;
      }
      co_return frame;
    };
    controller_ = ProductionDayTimelineController::create(std::move(collaborators));
    view_ = dayViewOver(controller_);
    window_ = std::make_unique<qv::testing::TestWindow>();
    window_->set_default_size(1100, height);
    frame_ = std::make_unique<AppFrame>("Quillvane", material_.light(), material_.dark(), mode);
    frame_->add(*view_);
    window_->add(*frame_);
    window_->showAndWait();
    ASSERT_TRUE(runUntil([&] { return controller_->status() != ProductionTimelineStatus::loading; }));
    view_->setInspectorEvidenceExpanded(true);
    select();
  }

  // Holds the review service's serial chain until releaseReviewChain: a
  // removal started meanwhile waits, so its running state can be drawn.
  void holdReviewChain() {
    held_ = Completer<void>();
    std::function<Task<void>()> wait = [gate = *held_]() {
      return [](Completer<void> g) -> Task<void> { co_await g.future(); }(gate);
    };
    detach(service_->serial<void>(std::move(wait)));
  }
  void releaseReviewChain() {
    if (held_ && !held_->isCompleted()) held_->complete();
  }

  void settle() {
    qv::testing::waitForFrames(*view_, 3);
    qv::testing::pumpEvents();
  }

  void select() {
    ASSERT_FALSE(controller_->spans().empty());
    controller_->selectSingle(controller_->spans().front().id);
    settle();
  }

  void reloadNow() {
    bool done = false;
    detach([](ProductionDayTimelineController& c, bool& flag) -> Task<void> {
      co_await c.load();
      flag = true;
    }(*controller_, done));
    ASSERT_TRUE(runUntil([&] { return done; }));
    settle();
  }

  ProductionSelectedEvidenceCard& card() {
    ProductionSelectedEvidenceCard* found =
        view_->inspector().panel() ? view_->inspector().panel()->evidenceCard() : nullptr;
    if (found == nullptr) throw std::runtime_error("no evidence card");
    return *found;
  }

  static void press(Gtk::Button& button) {
    ASSERT_TRUE(button.get_visible() && button.is_sensitive()) << button.get_name();
    button.clicked();
  }

  void screenshot(const std::string& name) { screenshotOf(card(), name); }
  // Draws the widget over the frame's background into screenshots/<name>.png.
  void screenshotOf(Gtk::Widget& c, const std::string& name) {
    settle();
    const std::filesystem::path dir = qv::testing::buildDirectory() / "screenshots";
    std::filesystem::create_directories(dir);
    const int width = c.get_allocated_width();
    const int height = c.get_allocated_height();
    ASSERT_GT(width, 100);
    ASSERT_GT(height, 30);
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
    auto cr = Cairo::Context::create(surface);
    const Gdk::RGBA background = frame_->get_style_context()->get_background_color();
    cr->set_source_rgba(background.get_red(), background.get_green(), background.get_blue(), 1);
    cr->paint();
    gtk_widget_draw(c.gobj(), cr->cobj());
    surface->write_to_png((dir / (name + ".png")).string());
    shots_[name] = surface;
  }

  // The mean colour of a row band of the last screenshot.
  static std::array<double, 3> meanOf(const Cairo::RefPtr<Cairo::ImageSurface>& s, int top, int bottom) {
    s->flush();
    const unsigned char* data = s->get_data();
    std::array<double, 3> sum{0, 0, 0};
    long n = 0;
    for (int y = top; y < bottom; ++y) {
      for (int x = 0; x < s->get_width(); ++x) {
        const unsigned char* px = data + y * s->get_stride() + x * 4;
        sum[0] += px[2];
        sum[1] += px[1];
        sum[2] += px[0];
        ++n;
      }
    }
    for (double& v : sum) v /= std::max(1L, n);
    return sum;
  }

  qv::testing::LocalZoneScope zone_{"UTC"};
  MaterialTheme material_;
  std::map<std::string, std::string> frames_;
  std::vector<std::string> queries_;
  std::map<std::string, Cairo::RefPtr<Cairo::ImageSurface>> shots_;
  std::optional<Completer<void>> held_;
  std::shared_ptr<ProductionDayTimelineController> controller_;
  std::unique_ptr<qv::testing::TestWindow> window_;
  std::unique_ptr<AppFrame> frame_;
  std::unique_ptr<ProductionDayTimelineView> view_;
};

}  // namespace qv::timeline_test
