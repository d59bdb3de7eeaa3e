#include "quillvane/screens/tracker/timeline/privacy_operation_boundary.h"

#include "base/async/detach.h"

namespace qv {

AutotrackingPrivacyOperationBoundary::AutotrackingPrivacyOperationBoundary(
    AutotrackingPrivacyOperationBoundaryInputs inputs)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), inputs_(std::move(inputs)) {
  ++generation_;
  controller_ = std::make_shared<AutotrackingPrivacyOperationController>(inputs_.operations, inputs_.matchContext);
  button_icon_.set_from_icon_name("emblem-system-symbolic", Gtk::ICON_SIZE_BUTTON);
  button_box_.set_halign(Gtk::ALIGN_CENTER);
  button_box_.pack_start(button_icon_, Gtk::PACK_SHRINK);
  button_box_.pack_start(button_label_, Gtk::PACK_SHRINK);
  button_.add(button_box_);
  button_.set_name(kOpenName);
  button_.set_hexpand(true);
  button_.get_style_context()->add_class("qv-outlined");
  button_.set_tooltip_text("Hide one activity or create a rule for matching activity");
  button_.get_accessible()->set_name("Activity options");
  button_.get_accessible()->set_description("Choose a one-time action or create a matching rule.");
  button_.signal_clicked().connect([this] {
    if (dialog_) return;
    detach(open());
  });
  pack_start(button_, Gtk::PACK_SHRINK);
}

AutotrackingPrivacyOperationBoundary::~AutotrackingPrivacyOperationBoundary() {
  *alive_ = false;
  alive_.reset();
  dialog_.reset();
  controller_.reset();
}

void AutotrackingPrivacyOperationBoundary::setInputs(AutotrackingPrivacyOperationBoundaryInputs inputs) {
  inputs_ = std::move(inputs);
  if (!controller_) {
    controller_ = std::make_shared<AutotrackingPrivacyOperationController>(inputs_.operations, inputs_.matchContext);
    return;
  }
  if (controller_->operations().get() == inputs_.operations.get() &&
      controller_->matchContext().identity() == inputs_.matchContext.identity()) {
    return;
  }
  const std::int64_t generation = ++generation_;
  std::weak_ptr<bool> alive = alive_;
  std::weak_ptr<AutotrackingPrivacyOperationController> held = controller_;
  Glib::signal_idle().connect_once([this, alive, generation, held] {
    if (alive.expired() || generation != generation_ || held.lock() != controller_) return;
    controller_->update(inputs_.matchContext, inputs_.operations);
  });
}

Task<void> AutotrackingPrivacyOperationBoundary::open() { return runOpen(this, alive_); }

Task<void> AutotrackingPrivacyOperationBoundary::runOpen(AutotrackingPrivacyOperationBoundary* self,
                                                         std::shared_ptr<bool> alive) {
  std::weak_ptr<bool> watch = alive;
  alive.reset();
  if (self->dialog_ || !self->controller_) co_return;
  if (self->inputs_.onOpen) self->inputs_.onOpen();
  auto closed = std::make_shared<bool>(false);
  std::function<void()> onClose = self->inputs_.onClose;
  std::function<void()> closeScope = [closed, onClose] {
    if (std::exchange(*closed, true)) return;
    if (onClose) onClose();
  };
  PrivacyOperationDialogInputs dialogInputs{self->controller_, self->inputs_.onCreateRule, self->inputs_.onApply,
                                            self->inputs_.scope, closeScope};
  try {
    self->dialog_ = std::make_unique<PrivacyOperationDialog>(*self, std::move(dialogInputs));
    Task<void> waiting = self->dialog_->closed();
    co_await std::move(waiting);
  } catch (...) {
    closeScope();
    if (!watch.expired()) self->dialog_.reset();
    throw;
  }
  closeScope();
  if (watch.expired()) co_return;
  // Freed after the handler that closed it has returned.
  if (PrivacyOperationDialog* shown = self->dialog_.release()) {
    Glib::signal_idle().connect_once([shown] { delete shown; });
  }
}

}  // namespace qv
