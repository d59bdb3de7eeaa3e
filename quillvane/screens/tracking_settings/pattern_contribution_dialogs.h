// The two dialogs of a pattern contribution: the confirmation ("Share
// activity patterns?"), which can open the preview over itself and answers
// whether to send; and the preview of exactly what would be sent.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/task.h"
#include "quillvane/services/pattern_contribution/pattern_contribution_draft.h"

namespace qv::autotracking {

class PatternContributionPreviewDialog : public Gtk::Dialog {
 public:
  static constexpr char kName[] = "pattern-contribution-preview";

  // `themeClass`: the CSS class of the theme of the frame it opens over.
  PatternContributionPreviewDialog(Gtk::Window* parent, const PatternContributionDraft& draft,
                                   const std::string& themeClass = {});

  Gtk::Label& applicationsLabel() { return applications_; }
  Gtk::Label& domainsLabel() { return domains_; }
  Gtk::Expander& jsonSection() { return json_section_; }
  Gtk::TextView& jsonView() { return json_view_; }
  Gtk::Button& backButton() { return *back_; }

 private:
  Gtk::Label& addLine(const std::string& text);

  Gtk::ScrolledWindow scroller_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 8};
  std::vector<std::unique_ptr<Gtk::Label>> lines_;
  Gtk::Label applications_;
  Gtk::Label domains_;
  Gtk::Expander json_section_{"Full submitted JSON"};
  Gtk::TextView json_view_;
  Gtk::Button* back_ = nullptr;
};

class PatternContributionConfirmationDialog : public Gtk::Dialog {
 public:
  static constexpr char kName[] = "pattern-contribution-confirmation";
  static constexpr char kTitle[] = "Share activity patterns?";
  static constexpr char kText[] =
      "Quillvane will send application names, public website domains when available, relative timing and "
      "durations, suggested groups, and explicit review changes. Content, absolute times, and protected data will "
      "not be sent. Your account authenticates delivery but is not included in the contribution.";

  PatternContributionConfirmationDialog(Gtk::Window* parent, PatternContributionDraft draft,
                                        std::string themeClass = {});
  ~PatternContributionConfirmationDialog() override;

  // True only for "Confirm and share"; false when cancelled or dismissed.
  Task<bool> result() { return done_.future(); }

  Gtk::Button& viewButton() { return *view_; }
  Gtk::Button& cancelButton() { return *cancel_; }
  Gtk::Button& confirmButton() { return *confirm_; }
  // The preview while it is open.
  PatternContributionPreviewDialog* preview() { return preview_.get(); }

 protected:
  void on_response(int response) override;

 private:
  void openPreview();
  void finish(bool confirmed);

  PatternContributionDraft draft_;
  std::string theme_class_;
  Completer<bool> done_;
  bool finished_ = false;
  Gtk::Label text_;
  Gtk::Button* view_ = nullptr;
  Gtk::Button* cancel_ = nullptr;
  Gtk::Button* confirm_ = nullptr;
  std::unique_ptr<PatternContributionPreviewDialog> preview_;
};

}  // namespace qv::autotracking
