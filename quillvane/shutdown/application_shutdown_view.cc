#include "quillvane/shutdown/application_shutdown_view.h"

#include <utility>

#include "quillvane/utils/unhandled_error.h"
#include "quillvane/screens/startup/startup_waiting_page.h"

namespace qv {

ApplicationShutdownView::ApplicationShutdownView(ApplicationShutdown& shutdown, ThemeMode themeMode, Builder builder)
    : shutdown_(shutdown), theme_mode_(themeMode), builder_(std::move(builder)) {
  progress_subscription_ = shutdown_.progress().addListener([this] { rebuild(); });
  rebuild();
}

ApplicationShutdownView::~ApplicationShutdownView() {
  progress_subscription_ = Subscription();
  if (content_) remove();
}

void ApplicationShutdownView::rebuild() {
  const ApplicationShutdownProgress progress = shutdown_.progress().value();
  try {
    showContent(buildFor(progress));
    shown_ = progress;
  } catch (...) {
    reportUnhandledError("Building the screen", std::current_exception());
  }
}

void ApplicationShutdownView::setThemeMode(ThemeMode themeMode) {
  if (theme_mode_ == themeMode) return;
  theme_mode_ = themeMode;
  // The builder's screen follows the mode itself; the closing screens are made with it.
  if (shown_ != ApplicationShutdownProgress::idle) rebuild();
}

std::unique_ptr<Gtk::Widget> ApplicationShutdownView::buildFor(ApplicationShutdownProgress progress) {
  switch (progress) {
    case ApplicationShutdownProgress::closing:
      return std::make_unique<StartupWaitingPage>(StartupWaitingPageController::closing(theme_mode_));
    case ApplicationShutdownProgress::failed:
      return std::make_unique<StartupWaitingPage>(StartupWaitingPageController::closeFailed(theme_mode_));
    case ApplicationShutdownProgress::idle:
      break;
  }
  return builder_ ? builder_() : nullptr;
}

void ApplicationShutdownView::showContent(std::unique_ptr<Gtk::Widget> content) {
  // Take the old screen off before it is destroyed, so its teardown sees no parent.
  if (content_) remove();
  content_ = std::move(content);
  if (content_) {
    add(*content_);
    content_->show();
  }
}

}  // namespace qv
