#include "quillvane/screens/encryption_settings/widgets/access_method_dialogs.h"

#include <utility>

#include "base/async/completer.h"
#include "quillvane/screens/encryption_settings/access_method_texts.h"
#include "quillvane/screens/encryption_settings/widgets/access_widgets.h"
#include "quillvane/screens/encryption_settings/widgets/recovery_code_display_dialog.h"

namespace qv::encryption_settings {

namespace {

void setUpAccessMethodDialog(Gtk::Dialog& dialog, const std::string& title, Gtk::Box& column, int width) {
  dialog.set_title(title);
  dialog.set_modal(true);
  dialog.set_resizable(false);
  column.set_margin_start(24);
  column.set_margin_end(24);
  column.set_margin_top(20);
  column.set_margin_bottom(8);
  column.set_size_request(width, -1);
  auto* heading = Gtk::make_managed<Gtk::Label>(title);
  heading->set_xalign(0);
  heading->get_style_context()->add_class("qv-dialog-title");
  column.pack_start(*heading, Gtk::PACK_SHRINK);
  dialog.get_content_area()->pack_start(column, Gtk::PACK_EXPAND_WIDGET);
}

Gtk::Button* addDialogButton(Gtk::Dialog& dialog, const std::string& text, int response, bool primary) {
  Gtk::Button* button = dialog.add_button(text, response);
  button->get_accessible()->set_name(text);
  button->get_style_context()->add_class(primary ? "qv-filled" : "qv-text");
  return button;
}

// A field with its label above it; the field is named after the label.
void addLabelledField(Gtk::Box& into, Gtk::Label& label, const std::string& text, Gtk::Entry& field) {
  label.set_text(text);
  label.set_xalign(0);
  label.get_style_context()->add_class("qv-body");
  label.set_mnemonic_widget(field);
  field.get_accessible()->set_name(text);
  into.pack_start(label, Gtk::PACK_SHRINK);
  into.pack_start(field, Gtk::PACK_SHRINK);
}

void hideText(Gtk::Entry& field) {
  field.set_visibility(false);
  field.set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
}

// Shows `dialog` over the window of `context` until it answers.
template <typename Result, typename Dialog>
Task<Result> answerOf(std::shared_ptr<Dialog> dialog, Gtk::Widget* context) {
  if (context != nullptr) {
    if (auto* window = dynamic_cast<Gtk::Window*>(context->get_toplevel())) dialog->set_transient_for(*window);
  }
  themeDialogLike(*dialog, context);
  Completer<Result> answered;
  dialog->setOnResult([answered](Result result) mutable {
    if (!answered.isCompleted()) answered.complete(std::move(result));
  });
  dialog->show();
  dialog->present();
  Task<Result> waiting = answered.future();
  Result result = co_await std::move(waiting);
  dialog->hide();
  // Not from inside one of the dialog's own signals.
  Glib::signal_idle().connect_once([dialog] {});
  co_return result;
}

}  // namespace

AddAccessMethodDialog::AddAccessMethodDialog() {
  set_name("add-access-method-dialog");
  setUpAccessMethodDialog(*this, "Add access method", column_, 480);
  column_.pack_start(*wrappedLabel("This wraps the current Personal Access. It does not generate new Personal Access or "
                                   "change record encryption."),
                     Gtk::PACK_SHRINK);
  code_choice_.set_label("Access Code");
  code_choice_.get_accessible()->set_name("Access Code");
  password_choice_.set_label("Access Password");
  password_choice_.get_accessible()->set_name("Access Password");
  password_choice_.join_group(code_choice_);
  code_choice_.set_active(true);
  column_.pack_start(code_choice_, Gtk::PACK_SHRINK);
  column_.pack_start(password_choice_, Gtk::PACK_SHRINK);
  code_choice_.signal_toggled().connect([this] { typeChanged(); });

  auto* labelCaption = Gtk::make_managed<Gtk::Label>();
  addLabelledField(column_, *labelCaption, "Optional label", label_);
  label_.set_placeholder_text("For example: password manager");

  auto* passwordCaption = Gtk::make_managed<Gtk::Label>();
  addLabelledField(password_box_, *passwordCaption, "New Access Password", password_);
  hideText(password_);
  password_box_.pack_start(meter_, Gtk::PACK_SHRINK);
  password_.signal_changed().connect([this] { meter_.setPassword(password_.get_text()); });
  auto* confirmationCaption = Gtk::make_managed<Gtk::Label>();
  addLabelledField(password_box_, *confirmationCaption, "Confirm Access Password", confirmation_);
  hideText(confirmation_);
  column_.pack_start(password_box_, Gtk::PACK_SHRINK);

  error_.set_xalign(0);
  error_.set_line_wrap(true);
  error_.set_max_width_chars(56);
  error_.get_style_context()->add_class("qv-error-text");
  column_.pack_start(error_, Gtk::PACK_SHRINK);

  cancel_ = addDialogButton(*this, "Cancel", Gtk::RESPONSE_CANCEL, false);
  add_ = addDialogButton(*this, "Add method", Gtk::RESPONSE_ACCEPT, true);
  signal_response().connect([this](int response) {
    if (response == Gtk::RESPONSE_ACCEPT) {
      submit();
    } else {
      finish(std::nullopt);
    }
  });
  show_all_children();
  password_box_.hide();
  error_.hide();
}

access::PersonalAccessMethodType AddAccessMethodDialog::chosenType() const {
  return code_choice_.get_active() ? access::PersonalAccessMethodType::accessCode
                                   : access::PersonalAccessMethodType::accessPassword;
}

void AddAccessMethodDialog::typeChanged() {
  error_.set_text("");
  error_.hide();
  password_box_.set_visible(chosenType() == access::PersonalAccessMethodType::accessPassword);
  meter_.setPassword(password_.get_text());
}

void AddAccessMethodDialog::submit() {
  std::variant<AccessMethodDraft, std::string> checked =
      checkAccessMethodDraft(chosenType(), label_.get_text(), password_.get_text(), confirmation_.get_text());
  if (auto* problem = std::get_if<std::string>(&checked)) {
    error_.set_text(*problem);
    error_.show();
    return;
  }
  finish(std::move(std::get<AccessMethodDraft>(checked)));
}

void AddAccessMethodDialog::finish(std::optional<AccessMethodDraft> draft) {
  if (!on_result_) return;
  auto answer = std::move(on_result_);
  on_result_ = {};
  // The typed secrets go with the dialog, not with its answer.
  password_.set_text("");
  confirmation_.set_text("");
  answer(std::move(draft));
}

bool AddAccessMethodDialog::on_delete_event(GdkEventAny*) {
  finish(std::nullopt);
  return true;
}

VerifyAccessMethodDialog::VerifyAccessMethodDialog(AccessVerificationPrompt prompt)
    : targets_(accessMethodTargets(prompt.method)) {
  set_name("verify-access-method-dialog");
  setUpAccessMethodDialog(*this, "Verify exact access method", column_, 460);
  description_.set_text(accessMethodDescription(prompt.method));
  description_.set_xalign(0);
  description_.set_line_wrap(true);
  description_.get_style_context()->add_class("qv-access-bold");
  column_.pack_start(description_, Gtk::PACK_SHRINK);

  if (!prompt.requiredTargets && targets_.size() > 1) {
    auto* caption = Gtk::make_managed<Gtk::Label>("Verify through");
    caption->set_xalign(0);
    caption->get_style_context()->add_class("qv-body");
    column_.pack_start(*caption, Gtk::PACK_SHRINK);
    target_menu_ = std::make_unique<Gtk::ComboBoxText>();
    for (const std::string& target : targets_) target_menu_->append(target, accessMethodTargetName(target));
    target_menu_->set_active(0);
    target_menu_->get_accessible()->set_name("Verify through");
    target_menu_->set_name("access-method-verify-through");
    column_.pack_start(*target_menu_, Gtk::PACK_SHRINK);
  }
  if (prompt.requiredTargets) {
    std::string names;
    for (const std::string& target : *prompt.requiredTargets) {
      if (!names.empty()) names += " and ";
      names += accessMethodTargetSentenceName(target);
    }
    required_ = std::make_unique<Gtk::Label>("Verification will check " + names +
                                             " before the old method can be revoked.");
    required_->set_xalign(0);
    required_->set_line_wrap(true);
    required_->set_max_width_chars(52);
    required_->get_style_context()->add_class("qv-body");
    column_.pack_start(*required_, Gtk::PACK_SHRINK);
  }

  const bool password = prompt.method.record.wrapType == "recovery_password";
  addLabelledField(column_, field_label_, password ? "Access Password" : "Access Code", credential_);
  if (password) hideText(credential_);
  credential_.signal_activate().connect([this] { response(Gtk::RESPONSE_ACCEPT); });

  cancel_ = addDialogButton(*this, "Cancel", Gtk::RESPONSE_CANCEL, false);
  verify_ = addDialogButton(*this, "Verify exact method", Gtk::RESPONSE_ACCEPT, true);
  signal_response().connect([this](int response) {
    if (response != Gtk::RESPONSE_ACCEPT) {
      finish(std::nullopt);
      return;
    }
    AccessVerificationInput input;
    input.credentialText = crypto::SecretText(std::string_view(credential_.get_text().raw()));
    input.targetKey = chosenTarget();
    finish(std::move(input));
  });
  show_all_children();
}

std::string VerifyAccessMethodDialog::chosenTarget() const {
  if (target_menu_) return target_menu_->get_active_id();
  return targets_.empty() ? std::string(access::kLocalTarget) : targets_.front();
}

void VerifyAccessMethodDialog::on_show() {
  Gtk::Dialog::on_show();
  credential_.grab_focus();
}

void VerifyAccessMethodDialog::finish(std::optional<AccessVerificationInput> input) {
  if (!on_result_) return;
  auto answer = std::move(on_result_);
  on_result_ = {};
  credential_.set_text("");
  answer(std::move(input));
}

bool VerifyAccessMethodDialog::on_delete_event(GdkEventAny*) {
  finish(std::nullopt);
  return true;
}

AccessMethodConfirmDialog::AccessMethodConfirmDialog(const AccessMethodConfirmation& confirmation) {
  set_name("access-method-confirm-dialog");
  setUpAccessMethodDialog(*this, confirmation.title, column_, 440);
  text_.set_text(confirmation.text);
  text_.set_xalign(0);
  text_.set_line_wrap(true);
  text_.set_max_width_chars(52);
  text_.get_style_context()->add_class("qv-body");
  column_.pack_start(text_, Gtk::PACK_SHRINK);
  cancel_ = addDialogButton(*this, "Cancel", Gtk::RESPONSE_CANCEL, false);
  confirm_ = addDialogButton(*this, confirmation.confirmLabel, Gtk::RESPONSE_ACCEPT, true);
  signal_response().connect([this](int response) { finish(response == Gtk::RESPONSE_ACCEPT); });
  show_all_children();
}

void AccessMethodConfirmDialog::finish(bool confirmed) {
  if (!on_result_) return;
  auto answer = std::move(on_result_);
  on_result_ = {};
  answer(confirmed);
}

bool AccessMethodConfirmDialog::on_delete_event(GdkEventAny*) {
  finish(false);
  return true;
}

Task<std::optional<AccessMethodDraft>> GtkAccessMethodPrompts::askNewMethod(Gtk::Widget* context) {
  auto dialog = std::make_shared<AddAccessMethodDialog>();
  Task<std::optional<AccessMethodDraft>> answering = answerOf<std::optional<AccessMethodDraft>>(dialog, context);
  co_return co_await std::move(answering);
}

Task<std::optional<AccessVerificationInput>> GtkAccessMethodPrompts::askVerification(Gtk::Widget* context,
                                                                                     AccessVerificationPrompt prompt) {
  auto dialog = std::make_shared<VerifyAccessMethodDialog>(std::move(prompt));
  Task<std::optional<AccessVerificationInput>> answering =
      answerOf<std::optional<AccessVerificationInput>>(dialog, context);
  co_return co_await std::move(answering);
}

Task<bool> GtkAccessMethodPrompts::confirm(Gtk::Widget* context, AccessMethodConfirmation confirmation) {
  auto dialog = std::make_shared<AccessMethodConfirmDialog>(confirmation);
  Task<bool> answering = answerOf<bool>(dialog, context);
  co_return co_await std::move(answering);
}

Task<void> GtkAccessMethodPrompts::showNewCode(Gtk::Widget* context, std::string code) {
  Task<void> showing = showRecoveryCodeDisplayDialog(context, std::move(code));
  co_await std::move(showing);
}

}  // namespace qv::encryption_settings
