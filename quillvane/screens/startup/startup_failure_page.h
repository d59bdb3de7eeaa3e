// The start-up failure screen: a complete application frame ("Quillvane
// startup", light and dark themes from one seed colour, following the
// desktop) around a page titled "Quillvane" whose body scrolls. It shows the
// Linux credential content or the other content of the controller, the
// "Checking credential storage…" row while retrying, and a wrapping row of
// "Try again", "Open help" and "Close" as the controller offers them.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <vector>

#include "base/async/subscription.h"
#include "quillvane/screens/startup/startup_failure_page_controller.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/widgets/base_scaffold.h"
#include "quillvane/widgets/layout/max_width_bin.h"

namespace qv {

class StartupFailurePage : public AppFrame {
 public:
  static constexpr int kMaxContentWidth = 560;
  // The seed of the screen's two themes.
  static constexpr Rgba kSeedColor = Rgba::fromArgb(0xFFF6A00C);

  explicit StartupFailurePage(std::unique_ptr<StartupFailurePageController> controller,
                              std::shared_ptr<WindowControls> windowControls = nullptr);

  StartupFailurePageController& controller() { return *controller_; }
  BaseScaffold& scaffold() { return scaffold_; }
  Gtk::Label& titleLabel() { return title_; }
  Gtk::Label& bodyLabel() { return body_; }
  // The selectable command texts, in order.
  const std::vector<Gtk::Label*>& commandLabels() const { return commands_; }
  // Every text of the content below the body, in order.
  const std::vector<Gtk::Label*>& detailLabels() const { return details_; }
  // The line on what failed, beneath the content; hidden without one.
  Gtk::Label& causeLabel() { return cause_; }
  Gtk::Box& checkingRow() { return checking_row_; }
  Gtk::Button& tryAgainButton() { return try_again_; }
  Gtk::Button& openHelpButton() { return open_help_; }
  Gtk::Button& closeButton() { return close_; }
  Gtk::FlowBox& buttonRow() { return buttons_; }

 protected:
  // The first button takes the focus, so Enter runs the screen's main
  // action and no selectable text starts out selected.
  void on_map() override;

 private:
  void buildLinuxContent(const LinuxCredentialContent& content);
  void buildOtherContent(const OtherFailureContent& content);
  void buildBadge(const char* iconName, bool error);
  void buildButtons();
  Gtk::Label& addText(const std::string& text, const char* style);
  Gtk::Label& addCommand(const std::string& command);
  void refresh();

  std::unique_ptr<StartupFailurePageController> controller_;
  Gtk::ScrolledWindow scroller_;
  MaxWidthBin column_{kMaxContentWidth};
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL, 12};
  Gtk::Box badge_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Image badge_icon_;
  Gtk::Label title_;
  Gtk::Label body_;
  std::vector<Gtk::Label*> commands_;
  std::vector<Gtk::Label*> details_;
  Gtk::Label cause_;
  Gtk::Box checking_row_{Gtk::ORIENTATION_HORIZONTAL, 10};
  Gtk::Spinner spinner_;
  Gtk::Label checking_label_;
  Gtk::FlowBox buttons_;
  Gtk::Button try_again_{"Try again"};
  Gtk::Button open_help_{"Open help"};
  Gtk::Button close_{"Close"};
  BaseScaffold scaffold_;
  Subscription retrying_subscription_;
};

}  // namespace qv
