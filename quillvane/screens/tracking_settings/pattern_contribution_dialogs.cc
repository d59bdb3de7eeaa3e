#include "quillvane/screens/tracking_settings/pattern_contribution_dialogs.h"

#include <set>
#include <string>

#include "base/text/utf16_order.h"

namespace qv::autotracking {
namespace {

constexpr int kPreviewWidth = 600;
constexpr int kViewResponse = 1;

std::size_t countOf(const nlohmann::ordered_json& document, const char* key) {
  const auto found = document.find(key);
  return found != document.end() && found->is_array() ? found->size() : 0;
}

// The distinct texts under `key` of the activities, sorted, or "None".
std::string distinctActivityValues(const nlohmann::ordered_json& document, const char* key) {
  std::set<std::string, Utf16Less> values;
  const auto activities = document.find("activities");
  if (activities != document.end() && activities->is_array()) {
    for (const auto& activity : *activities) {
      const auto value = activity.find(key);
      if (value != activity.end() && value->is_string()) values.insert(value->get<std::string>());
    }
  }
  if (values.empty()) return "None";
  std::string joined;
  for (const std::string& value : values) {
    if (!joined.empty()) joined += ", ";
    joined += value;
  }
  return joined;
}

void styleLine(Gtk::Label& label) {
  label.set_line_wrap(true);
  label.set_max_width_chars(1);
  label.set_xalign(0);
}

// A dialog is a window of its own: it takes the theme of the frame it is over.
void styleDialog(Gtk::Dialog& dialog, const std::string& themeClass) {
  dialog.get_style_context()->add_class("qv-dialog");
  if (!themeClass.empty()) dialog.get_style_context()->add_class(themeClass);
}

}  // namespace

PatternContributionPreviewDialog::PatternContributionPreviewDialog(Gtk::Window* parent,
                                                                   const PatternContributionDraft& draft,
                                                                   const std::string& themeClass)
    : Gtk::Dialog("Data prepared for sharing", true) {
  set_name(kName);
  if (parent != nullptr) set_transient_for(*parent);
  set_default_size(kPreviewWidth, 560);
  styleDialog(*this, themeClass);
  const nlohmann::ordered_json& document = draft.document();

  addLine("Nothing has been sent yet. This is the contribution that will be sent if you confirm.");
  addLine("Activities: " + std::to_string(countOf(document, "activities")));
  addLine("Suggested groups: " + std::to_string(countOf(document, "suggested_groups")));
  addLine("Review decisions: " + std::to_string(countOf(document, "reviews")));
  addLine("Corrections: " + std::to_string(countOf(document, "corrections")));
  auto addSelectable = [this](Gtk::Label& label, const std::string& text, const char* name) {
    label.set_text(text);
    label.set_name(name);
    label.set_selectable(true);
    styleLine(label);
    column_.pack_start(label, Gtk::PACK_SHRINK);
  };
  addSelectable(applications_, "Applications: " + distinctActivityValues(document, "application"),
                "pattern-contribution-applications");
  addSelectable(domains_, "Website domains: " + distinctActivityValues(document, "registrable_domain"),
                "pattern-contribution-domains");

  json_view_.get_buffer()->set_text(document.dump(2));
  json_view_.set_editable(false);
  json_view_.set_cursor_visible(false);
  json_view_.set_monospace(true);
  json_view_.set_name("pattern-contribution-json");
  json_view_.get_accessible()->set_name("Full submitted JSON");
  json_section_.set_name("pattern-contribution-json-section");
  json_section_.set_expanded(false);
  json_section_.add(json_view_);
  column_.pack_start(json_section_, Gtk::PACK_SHRINK);

  column_.set_border_width(16);
  column_.set_size_request(kPreviewWidth - 32, -1);
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_max_content_width(kPreviewWidth);
  scroller_.add(column_);
  scroller_.set_vexpand(true);
  get_content_area()->pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);

  back_ = add_button("Back", Gtk::RESPONSE_CLOSE);
  back_->set_name("pattern-contribution-preview-back");
  signal_response().connect([this](int) { hide(); });
  show_all();
}

Gtk::Label& PatternContributionPreviewDialog::addLine(const std::string& text) {
  lines_.push_back(std::make_unique<Gtk::Label>(text));
  Gtk::Label& label = *lines_.back();
  styleLine(label);
  column_.pack_start(label, Gtk::PACK_SHRINK);
  return label;
}

PatternContributionConfirmationDialog::PatternContributionConfirmationDialog(Gtk::Window* parent,
                                                                             PatternContributionDraft draft,
                                                                             std::string themeClass)
    : Gtk::Dialog(kTitle, true), draft_(std::move(draft)), theme_class_(std::move(themeClass)) {
  set_name(kName);
  if (parent != nullptr) set_transient_for(*parent);
  set_default_size(440, -1);
  styleDialog(*this, theme_class_);
  text_.set_text(kText);
  text_.set_name("pattern-contribution-confirmation-text");
  styleLine(text_);
  text_.set_margin_start(16);
  text_.set_margin_end(16);
  text_.set_margin_top(16);
  text_.set_margin_bottom(8);
  get_content_area()->pack_start(text_, Gtk::PACK_SHRINK);

  view_ = add_button("View submitted data", kViewResponse);
  view_->set_name("view-pattern-contribution");
  cancel_ = add_button("Cancel", Gtk::RESPONSE_CANCEL);
  cancel_->set_name("cancel-pattern-contribution");
  confirm_ = add_button("Confirm and share", Gtk::RESPONSE_ACCEPT);
  confirm_->set_name("confirm-pattern-contribution");
  confirm_->get_style_context()->add_class("qv-filled");
  confirm_->get_style_context()->add_class("suggested-action");
  show_all();
}

PatternContributionConfirmationDialog::~PatternContributionConfirmationDialog() {
  preview_.reset();
  finish(false);
}

void PatternContributionConfirmationDialog::on_response(int response) {
  if (response == kViewResponse) {
    openPreview();
    return;
  }
  finish(response == Gtk::RESPONSE_ACCEPT);
}

void PatternContributionConfirmationDialog::openPreview() {
  preview_ = std::make_unique<PatternContributionPreviewDialog>(this, draft_, theme_class_);
  preview_->present();
}

void PatternContributionConfirmationDialog::finish(bool confirmed) {
  if (finished_) return;
  finished_ = true;
  if (preview_) preview_->hide();
  hide();
  done_.complete(confirmed);
}

}  // namespace qv::autotracking
