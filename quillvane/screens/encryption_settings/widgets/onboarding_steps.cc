#include "quillvane/screens/encryption_settings/widgets/onboarding_steps.h"

#include <utility>

namespace qv::encryption_settings {

namespace {

constexpr char kMandatory[] =
    "Data protection is mandatory to sync your data. Your data will be protected before syncing to ensure privacy.";

Gtk::Label* heading(const std::string& text) { return wrappedLabel(text, "qv-access-bold"); }

void scrollVertically(Gtk::ScrolledWindow& window, Gtk::Widget& column) { window.add(column); }

void errorUnder(Gtk::Label& label, const std::optional<std::string>& error) {
  label.set_text(error.value_or(""));
  label.set_visible(error.has_value());
}

}  // namespace

// --- Method tile

MethodTile::MethodTile(std::string value, const std::string& title, const std::string& description,
                       std::function<void(std::string)> onChoose)
    : value_(std::move(value)), on_choose_(std::move(onChoose)), frame_(Gtk::ORIENTATION_HORIZONTAL, 12) {
  frame_.get_style_context()->add_class("qv-access-tile");
  radio_.get_accessible()->set_name(title);
  radio_.set_valign(Gtk::ALIGN_START);
  radio_.signal_toggled().connect([this] {
    if (!updating_ && radio_.get_active() && on_choose_) on_choose_(value_);
  });
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  texts->pack_start(*heading(title), Gtk::PACK_SHRINK);
  texts->pack_start(*wrappedLabel(description, "qv-body-secondary"), Gtk::PACK_SHRINK);
  frame_.pack_start(radio_, Gtk::PACK_SHRINK);
  frame_.pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  add(frame_);
  set_above_child(false);
  add_events(Gdk::BUTTON_RELEASE_MASK);
}

bool MethodTile::on_button_release_event(GdkEventButton* event) {
  if (event->button == 1 && on_choose_) on_choose_(value_);
  return true;
}

void MethodTile::setChosen(const std::string& chosen) {
  updating_ = true;
  const bool isChosen = chosen == value_;
  if (isChosen) radio_.set_active(true);
  auto style = frame_.get_style_context();
  if (isChosen) {
    style->add_class("qv-chosen");
  } else {
    style->remove_class("qv-chosen");
  }
  updating_ = false;
}

// --- Save acknowledgement

SaveAcknowledgement::SaveAcknowledgement(const std::string& kind, bool onceOnlyNote,
                                         std::function<void(bool)> onAcknowledge)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), tick_("I have saved the " + kind), on_acknowledge_(std::move(onAcknowledge)) {
  std::vector<std::string> lines = {"You will need it to access your protected data on another device."};
  if (onceOnlyNote) lines.emplace_back("Quillvane shows this code only once.");
  pack_start(*Gtk::make_managed<AccessWarningBox>("Save your access " + kind + " in a safe place.", lines),
             Gtk::PACK_SHRINK);
  tick_.get_accessible()->set_name("I have saved the " + kind);
  tick_.signal_toggled().connect([this] {
    if (!updating_ && on_acknowledge_) on_acknowledge_(tick_.get_active());
  });
  pack_start(tick_, Gtk::PACK_SHRINK);
}

void SaveAcknowledgement::setAcknowledged(bool acknowledged) {
  updating_ = true;
  tick_.set_active(acknowledged);
  updating_ = false;
}

// --- Intro

std::vector<std::string> OnboardingIntroStep::aboutLines(bool syncRequired) {
  std::vector<std::string> lines = {"Protects title, body, and category fields",
                                    "Keeps start/end times visible for analytics",
                                    "Unlocks protected data on another device"};
  if (!syncRequired) lines.emplace_back("Required when synchronization is enabled");
  lines.emplace_back(
      "Access Code: a random code shown once. Save it in a password manager or write it down securely.");
  lines.emplace_back(
      "Access Password: choose a memorable passphrase of at least 14 characters that differs from your login "
      "password.");
  return lines;
}

OnboardingIntroStep::OnboardingIntroStep(OnboardingIntroInputs inputs)
    : column_(Gtk::ORIENTATION_VERTICAL, 12),
      code_(kCodeMethod, "Access Code (Recommended)", "Generated for you by Quillvane.", inputs.onChooseMethod),
      password_(kPasswordMethod, "Access Password", "Choose a password with at least 14 characters.",
                inputs.onChooseMethod),
      disclosure_("About access methods", aboutLines(inputs.syncRequired)) {
  set_name("onboarding-intro-step");
  if (inputs.notice) {
    auto* notice = Gtk::make_managed<Gtk::Box>();
    notice->get_style_context()->add_class("qv-access-notice");
    notice->pack_start(*wrappedLabel(*inputs.notice, "qv-body"), Gtk::PACK_EXPAND_WIDGET);
    column_.pack_start(*notice, Gtk::PACK_SHRINK);
  }
  if (inputs.syncRequired) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
    box->get_style_context()->add_class("qv-access-mandatory");
    auto* lock = Gtk::make_managed<Gtk::Image>();
    lock->set_from_icon_name("changes-prevent-symbolic", Gtk::ICON_SIZE_BUTTON);
    lock->set_valign(Gtk::ALIGN_START);
    box->pack_start(*lock, Gtk::PACK_SHRINK);
    box->pack_start(*wrappedLabel(kMandatory, "qv-body"), Gtk::PACK_EXPAND_WIDGET);
    column_.pack_start(*box, Gtk::PACK_SHRINK);
    mandatory_ = box;
  }
  column_.pack_start(*heading("Choose your access method:"), Gtk::PACK_SHRINK);
  password_.radio().join_group(code_.radio());
  column_.pack_start(code_, Gtk::PACK_SHRINK);
  column_.pack_start(password_, Gtk::PACK_SHRINK);
  column_.pack_start(disclosure_, Gtk::PACK_SHRINK);
  if (inputs.error) column_.pack_start(*Gtk::make_managed<OnboardingFeedback>(*inputs.error), Gtk::PACK_SHRINK);
  scrollVertically(*this, column_);
  setMethod(inputs.method);
}

void OnboardingIntroStep::setMethod(const std::string& method) {
  code_.setChosen(method);
  password_.setChosen(method);
}

// --- Code confirm step

RecoveryCodeConfirmStep::RecoveryCodeConfirmStep(RecoveryCodeConfirmInputs inputs)
    : column_(Gtk::ORIENTATION_VERTICAL, 12),
      code_box_(inputs.onCopy),
      acknowledgement_("code", true, inputs.onAcknowledge),
      disclosure_("About your access code", {"Use this code to unlock the same Personal Access on another device. It "
                                             "is different from your Quillvane sign-in password."}) {
  set_name("recovery-code-confirm-step");
  if (inputs.scroll) set_vadjustment(inputs.scroll);
  column_.pack_start(*heading("Your Access Code:"), Gtk::PACK_SHRINK);
  code_box_.setCode(inputs.code.value_or(""));
  column_.pack_start(code_box_, Gtk::PACK_SHRINK);
  column_.pack_start(acknowledgement_, Gtk::PACK_SHRINK);
  column_.pack_start(*wrappedLabel("Type the code exactly as shown to confirm.", "qv-body"), Gtk::PACK_SHRINK);
  field_.get_style_context()->add_class("qv-text-field");
  field_.get_style_context()->add_class("qv-access-code");
  field_.set_placeholder_text("Type access code here");
  field_.get_accessible()->set_name("Type access code here");
  column_.pack_start(field_, Gtk::PACK_SHRINK);
  error_.set_xalign(0);
  error_.set_line_wrap(true);
  error_.set_max_width_chars(56);
  error_.get_style_context()->add_class("qv-error-text");
  error_.set_no_show_all(true);
  column_.pack_start(error_, Gtk::PACK_SHRINK);
  column_.pack_start(*Gtk::make_managed<Gtk::Separator>(), Gtk::PACK_SHRINK);
  column_.pack_start(disclosure_, Gtk::PACK_SHRINK);
  scrollVertically(*this, column_);
  setAcknowledged(inputs.acknowledged);
  setError(inputs.error);
}

void RecoveryCodeConfirmStep::setAcknowledged(bool acknowledged) {
  acknowledgement_.setAcknowledged(acknowledged);
  // Typing only once the code is saved.
  field_.set_editable(acknowledged);
  field_.set_can_focus(acknowledged);
}

void RecoveryCodeConfirmStep::setError(const std::optional<std::string>& error) { errorUnder(error_, error); }

// --- Password confirm step

SecretField::SecretField(const std::string& hint, const std::string& accessibleName, std::function<void()> onToggle)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6), name_(accessibleName) {
  entry_.get_style_context()->add_class("qv-text-field");
  entry_.set_placeholder_text(hint);
  entry_.set_invisible_char(U'\u2022');
  entry_.get_accessible()->set_name(accessibleName);
  eye_.add(eye_icon_);
  eye_.get_style_context()->add_class("qv-text");
  eye_.set_valign(Gtk::ALIGN_CENTER);
  eye_.signal_clicked().connect([onToggle] {
    if (onToggle) onToggle();
  });
  pack_start(entry_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(eye_, Gtk::PACK_SHRINK);
  setHidden(true);
}

void SecretField::setHidden(bool hidden) {
  entry_.set_visibility(!hidden);
  entry_.set_input_purpose(hidden ? Gtk::INPUT_PURPOSE_PASSWORD : Gtk::INPUT_PURPOSE_FREE_FORM);
  eye_icon_.set_from_icon_name(hidden ? "view-reveal-symbolic" : "view-conceal-symbolic", Gtk::ICON_SIZE_BUTTON);
  eye_.get_accessible()->set_name((hidden ? "Show " : "Hide ") + name_);
}

RecoveryPasswordConfirmStep::RecoveryPasswordConfirmStep(RecoveryPasswordConfirmInputs inputs)
    : inputs_(std::move(inputs)),
      column_(Gtk::ORIENTATION_VERTICAL, 10),
      password_("Enter access password", "Access Password", inputs_.onTogglePasswordHidden),
      acknowledgement_("password", false, inputs_.onAcknowledge),
      confirmation_("Re-enter access password", "Confirm Access Password", inputs_.onToggleConfirmationHidden) {
  set_name("recovery-password-confirm-step");
  column_.pack_start(
      *wrappedLabel("Use an access password of at least 14 characters that differs from your login password.",
                    "qv-body"),
      Gtk::PACK_SHRINK);
  column_.pack_start(*heading("Access Password"), Gtk::PACK_SHRINK);
  column_.pack_start(password_, Gtk::PACK_SHRINK);
  password_.entry().signal_changed().connect([this] {
    const std::string text = password_.entry().get_text();
    meter_.setPassword(text);
    if (inputs_.onPasswordChanged) inputs_.onPasswordChanged(text);
  });
  column_.pack_start(meter_, Gtk::PACK_SHRINK);
  column_.pack_start(acknowledgement_, Gtk::PACK_SHRINK);
  column_.pack_start(*heading("Confirm Access Password"), Gtk::PACK_SHRINK);
  column_.pack_start(confirmation_, Gtk::PACK_SHRINK);
  error_.set_xalign(0);
  error_.set_line_wrap(true);
  error_.set_max_width_chars(56);
  error_.get_style_context()->add_class("qv-error-text");
  error_.set_no_show_all(true);
  column_.pack_start(error_, Gtk::PACK_SHRINK);
  scrollVertically(*this, column_);
  setHidden(inputs_.passwordHidden, inputs_.confirmationHidden);
  setAcknowledged(inputs_.acknowledged);
  setError(inputs_.error);
}

void RecoveryPasswordConfirmStep::setHidden(bool passwordHidden, bool confirmationHidden) {
  password_.setHidden(passwordHidden);
  confirmation_.setHidden(confirmationHidden);
}

void RecoveryPasswordConfirmStep::setAcknowledged(bool acknowledged) { acknowledgement_.setAcknowledged(acknowledged); }

void RecoveryPasswordConfirmStep::setError(const std::optional<std::string>& error) { errorUnder(error_, error); }

// --- Content

EncryptionOnboardingDialogContent::EncryptionOnboardingDialogContent(EncryptionOnboardingContentInputs inputs)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {
  set_name("encryption-onboarding-content");
  set_size_request(600, -1);
  if (inputs.step == OnboardingStep::intro) {
    intro_ = Gtk::make_managed<OnboardingIntroStep>(std::move(inputs.intro));
    pack_start(*intro_, Gtk::PACK_EXPAND_WIDGET);
  } else if (inputs.intro.method == kCodeMethod) {
    code_ = Gtk::make_managed<RecoveryCodeConfirmStep>(std::move(inputs.code));
    pack_start(*code_, Gtk::PACK_EXPAND_WIDGET);
  } else {
    password_ = Gtk::make_managed<RecoveryPasswordConfirmStep>(std::move(inputs.password));
    pack_start(*password_, Gtk::PACK_EXPAND_WIDGET);
  }
}

}  // namespace qv::encryption_settings
