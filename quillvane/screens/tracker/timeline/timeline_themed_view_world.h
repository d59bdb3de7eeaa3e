// The day view over the real controller in a themed frame of its own
// window, for display tests that look at the whole view light and dark.
#pragma once

#include <functional>
#include <memory>

#include "quillvane/screens/tracker/timeline/timeline_controller_gui_world.h"
#include "quillvane/screens/tracker/timeline/timeline_inspector.h"
#include "quillvane/screens/tracker/timeline/timeline_view.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv::timeline_test {

class TimelineThemedViewWorld : public TimelineControllerGuiWorld {
 protected:
  void TearDown() override {
    close();
    ReviewServiceWorld::TearDown();
  }

  // A fresh controller over the world's stores, its view shown once the day loaded.
  void show(ThemeMode mode, int width = 1000, int height = 760) {
    mode_ = mode;
    controller_ = ProductionDayTimelineController::create(timelineCollaborators());
    editor_ = std::make_shared<ProductionTimelineEntryEditorController>();
    ProductionDayTimelineView::Inputs inputs;
    inputs.controller = controller_;
    inputs.entryEditor = editor_;
    inputs.refresh = []() -> Task<void> { co_return; };
    if (adjustInputs_) adjustInputs_(inputs);
    view_ = std::make_unique<ProductionDayTimelineView>(std::move(inputs));
    MaterialTheme material;
    frame_ = std::make_unique<AppFrame>("Quillvane", material.light(), material.dark(), mode);
    frame_->add(*view_);
    window_ = std::make_unique<qv::testing::TestWindow>();
    window_->set_default_size(width, height);
    window_->add(*frame_);
    window_->showAndWait();
    ASSERT_TRUE(qv::testing::runUntil([&] { return controller_->status() != ProductionTimelineStatus::loading; }));
    settle();
  }

  void close() {
    view_.reset();
    frame_.reset();
    window_.reset();
    if (controller_) controller_->dispose();
    controller_.reset();
  }

  void settle() {
    qv::testing::waitForFrames(*view_, 4);
    qv::testing::pumpEvents();
  }

  TimelineInspectorPanel& panel() { return *view_->inspector().panel(); }

  ThemeMode mode_ = ThemeMode::light;
  std::shared_ptr<ProductionDayTimelineController> controller_;
  std::shared_ptr<ProductionTimelineEntryEditorController> editor_;
  std::unique_ptr<ProductionDayTimelineView> view_;
  std::unique_ptr<AppFrame> frame_;
  std::unique_ptr<qv::testing::TestWindow> window_;
  // Applied to the view's inputs before each showing.
  std::function<void(ProductionDayTimelineView::Inputs&)> adjustInputs_;
};

}  // namespace qv::timeline_test
