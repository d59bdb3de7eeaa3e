#include "quillvane/screens/encryption_settings/widgets/recovery_method_section.h"

#include <utility>

#include "quillvane/screens/encryption_settings/access_method_texts.h"
#include "quillvane/screens/encryption_settings/widgets/access_widgets.h"

namespace qv::encryption_settings {

namespace {

constexpr char kHelpExplanation[] =
    "An Access Code or Access Password unlocks the same current Personal Access. Adding a method changes how you "
    "unlock it; it does not change record encryption.";

void wrapSectionLabel(Gtk::Label& label, const char* styleClass) {
  label.set_xalign(0);
  label.set_line_wrap(true);
  label.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  if (styleClass != nullptr) label.get_style_context()->add_class(styleClass);
}

std::unique_ptr<Gtk::Label> sectionText(const std::string& text, const char* styleClass) {
  auto label = std::make_unique<Gtk::Label>(text);
  wrapSectionLabel(*label, styleClass);
  return label;
}

// Installs the access CSS once the widget sits in a themed frame.
void styleSectionWhenFramed(Gtk::Widget& widget) {
  widget.signal_hierarchy_changed().connect(sigc::track_obj(
      [&widget](Gtk::Widget*) {
        if (widget.get_toplevel() != nullptr && widget.get_toplevel()->get_is_toplevel()) {
          installAccessCssAround(widget);
        }
      },
      widget));
}

}  // namespace

AccessMethodCard::AccessMethodCard(Inputs inputs) : inputs_(std::move(inputs)) {
  const access::PersonalAccessMethod& method = inputs_.method;
  set_name("access-method-card");
  get_style_context()->add_class("qv-card");
  set_shadow_type(Gtk::SHADOW_NONE);
  const std::string description = accessMethodDescription(method);
  get_accessible()->set_name(description);

  std::string title = accessMethodTypeLabel(method);
  if (const std::optional<std::string> label = method.label()) title += " \u00B7 " + *label;
  title_.set_text(title);
  wrapSectionLabel(title_, "qv-access-bold");
  column_.pack_start(title_, Gtk::PACK_SHRINK);
  context_.set_text(method.creationContext());
  wrapSectionLabel(context_, "qv-body-secondary");
  column_.pack_start(context_, Gtk::PACK_SHRINK);
  for (const auto& [target, state] : accessMethodTargetLines(method)) {
    auto* line = Gtk::make_managed<Gtk::Label>(target + ": " + state);
    wrapSectionLabel(*line, "qv-body");
    target_lines_.push_back(line);
    column_.pack_start(*line, Gtk::PACK_SHRINK);
  }

  actions_ = method.canManage();
  if (actions_) {
    struct Action {
      Gtk::Button& button;
      const char* text;
      const char* name;
      AccessMethodOperation* run;
    };
    for (const Action& action : {Action{verify_, "Verify", "access-method-verify", &inputs_.onVerify},
                                 Action{replace_, "Replace", "access-method-replace", &inputs_.onReplace},
                                 Action{revoke_, "Revoke", "access-method-revoke", &inputs_.onRevoke}}) {
      action.button.set_label(action.text);
      action.button.set_name(action.name);
      action.button.get_accessible()->set_name(std::string(action.text) + " " + description);
      action.button.get_style_context()->add_class("qv-text");
      action.button.set_sensitive(!inputs_.managementLocked);
      AccessMethodOperation* run = action.run;
      action.button.signal_clicked().connect([this, run] {
        if (*run) (*run)(inputs_.method);
      });
      buttons_.pack_start(action.button, Gtk::PACK_SHRINK);
    }
    revoke_.get_style_context()->add_class("qv-access-danger");
    column_.pack_start(buttons_, Gtk::PACK_SHRINK);
  }
  add(column_);
  show_all_children();
}

std::vector<std::string> AccessMethodCard::targetLines() const {
  std::vector<std::string> lines;
  for (const Gtk::Label* line : target_lines_) lines.push_back(line->get_text());
  return lines;
}

RecoveryMethodSection::RecoveryMethodSection(Inputs inputs)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12),
      inputs_(std::move(inputs)),
      help_("About access methods", kHelpExplanation) {
  set_name("access-methods-section");
  get_accessible()->set_name("Access methods");
  styleSectionWhenFramed(*this);
  buildHeading();
  if (inputs_.managementLocked) {
    locked_ = sectionText("Finish local recovery before adding, verifying, replacing, or revoking access methods.",
                          "qv-access-locked");
    locked_->set_name("access-methods-locked");
    pack_start(*locked_, Gtk::PACK_SHRINK);
  }
  buildTargetErrors();
  buildMethods();
  buildOlderRecords();
  show_all_children();
  // A revealer's child stays hidden until it opens.
  if (older_revealer_) older_revealer_->set_reveal_child(false);
}

RecoveryMethodSection::~RecoveryMethodSection() = default;

void RecoveryMethodSection::buildHeading() {
  key_icon_.set_from_icon_name("dialog-password-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
  heading_.pack_start(key_icon_, Gtk::PACK_SHRINK);
  heading_title_.set_text("Access methods");
  heading_title_.set_xalign(0);
  heading_title_.get_style_context()->add_class("qv-title");
  heading_title_.get_accessible()->set_role(Atk::ROLE_HEADING);
  heading_.pack_start(heading_title_, Gtk::PACK_EXPAND_WIDGET);
  if (inputs_.canAdd) {
    add_ = std::make_unique<Gtk::Button>();
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name("list-add-symbolic", Gtk::ICON_SIZE_BUTTON);
    row->pack_start(*icon, Gtk::PACK_SHRINK);
    row->pack_start(*Gtk::make_managed<Gtk::Label>("Add access method"), Gtk::PACK_SHRINK);
    add_->add(*row);
    add_->set_name("access-method-add");
    add_->get_accessible()->set_name("Add access method");
    add_->get_style_context()->add_class("qv-outlined");
    add_->set_sensitive(!inputs_.managementLocked);
    add_->signal_clicked().connect([this] {
      if (inputs_.onAdd) inputs_.onAdd();
    });
    heading_.pack_end(*add_, Gtk::PACK_SHRINK);
  }
  pack_start(heading_, Gtk::PACK_SHRINK);

  intro_text_.set_text("Access methods unlock the same Personal Access.");
  wrapSectionLabel(intro_text_, "qv-body");
  intro_.pack_start(intro_text_, Gtk::PACK_SHRINK);
  help_.set_name("access-methods-help");
  intro_.pack_start(help_, Gtk::PACK_SHRINK);
  pack_start(intro_, Gtk::PACK_SHRINK);
}

void RecoveryMethodSection::buildTargetErrors() {
  for (const auto& [target, message] : inputs_.inventory.refreshErrors) {
    auto line = sectionText(accessMethodTargetName(target) + ": " + message, "qv-error-text");
    line->set_name("access-methods-target-error");
    pack_start(*line, Gtk::PACK_SHRINK);
    target_errors_.push_back(std::move(line));
  }
}

std::vector<std::string> RecoveryMethodSection::targetErrors() const {
  std::vector<std::string> lines;
  for (const auto& line : target_errors_) lines.push_back(line->get_text());
  return lines;
}

void RecoveryMethodSection::buildMethods() {
  if (inputs_.inventory.currentMethods.empty()) {
    empty_ = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
    empty_->set_name("access-methods-empty");
    empty_->get_style_context()->add_class("qv-access-info");
    auto* text = wrappedLabel(
        "No current access methods are recorded on configured targets. This device still holds current Personal "
        "Access.");
    empty_->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
    pack_start(*empty_, Gtk::PACK_SHRINK);
    return;
  }
  for (const access::PersonalAccessMethod& method : inputs_.inventory.currentMethods) {
    cards_.push_back(std::make_unique<AccessMethodCard>(AccessMethodCard::Inputs{
        method, inputs_.managementLocked, inputs_.onVerify, inputs_.onReplace, inputs_.onRevoke}));
    pack_start(*cards_.back(), Gtk::PACK_SHRINK);
  }
}

void RecoveryMethodSection::buildOlderRecords() {
  const access::PersonalAccessMethodInventory& inventory = inputs_.inventory;
  const std::size_t legacy = inventory.legacyRecords.size();
  if (inventory.olderMethods.empty() && legacy == 0) return;
  older_ = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  older_->set_name("access-methods-older");

  older_header_ = std::make_unique<Gtk::Button>();
  older_header_->set_relief(Gtk::RELIEF_NONE);
  older_header_->set_name("access-methods-older-header");
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  const std::string title =
      "Older and legacy access records (" + std::to_string(inventory.olderMethods.size() + legacy) + ")";
  older_title_ = sectionText(title, "qv-access-bold");
  texts->pack_start(*older_title_, Gtk::PACK_SHRINK);
  texts->pack_start(*wrappedLabel("Read-only context; these are not current methods.", "qv-body-secondary"),
                    Gtk::PACK_SHRINK);
  header->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  auto* arrow = Gtk::make_managed<Gtk::Image>();
  arrow->set_from_icon_name("pan-down-symbolic", Gtk::ICON_SIZE_BUTTON);
  header->pack_end(*arrow, Gtk::PACK_SHRINK);
  older_header_->add(*header);
  older_header_->get_accessible()->set_name(title);
  older_->pack_start(*older_header_, Gtk::PACK_SHRINK);

  older_revealer_ = std::make_unique<Gtk::Revealer>();
  older_revealer_->set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_SLIDE_DOWN);
  auto* rows = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  rows->set_margin_start(12);
  older_revealer_->add(*rows);
  older_->pack_start(*older_revealer_, Gtk::PACK_SHRINK);
  older_header_->signal_clicked().connect([this, arrow] {
    const bool open = !older_revealer_->get_reveal_child();
    older_revealer_->set_reveal_child(open);
    arrow->set_from_icon_name(open ? "pan-up-symbolic" : "pan-down-symbolic", Gtk::ICON_SIZE_BUTTON);
  });

  for (const access::PersonalAccessMethod& method : inventory.olderMethods) {
    std::string subtitle;
    if (const std::optional<std::string> label = method.label()) subtitle = *label + " \u00B7 ";
    subtitle += method.creationContext() + " \u00B7 Older Personal Access";
    addOlderRow(accessMethodTypeLabel(method), subtitle);
  }
  if (legacy > 0) {
    addOlderRow("Legacy or unclassified records", std::to_string(legacy) + " record" + (legacy == 1 ? "" : "s") +
                                                      " cannot be managed by cryptographic identity.");
  }
  pack_start(*older_, Gtk::PACK_SHRINK);
}

void RecoveryMethodSection::addOlderRow(const std::string& title, const std::string& subtitle) {
  auto* rows = dynamic_cast<Gtk::Box*>(older_revealer_->get_child());
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  row->pack_start(*wrappedLabel(title, "qv-body"), Gtk::PACK_SHRINK);
  row->pack_start(*wrappedLabel(subtitle, "qv-body-secondary"), Gtk::PACK_SHRINK);
  row->get_accessible()->set_name(title + ", " + subtitle);
  rows->pack_start(*row, Gtk::PACK_SHRINK);
  older_row_texts_.emplace_back(title, subtitle);
}

}  // namespace qv::encryption_settings
