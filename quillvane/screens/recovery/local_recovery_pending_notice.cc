#include "quillvane/screens/recovery/local_recovery_pending_notice.h"

#include <glibmm/markup.h>

#include <utility>

#include "base/async/detach.h"
#include "quillvane/screens/recovery/recovery_panel_parts.h"

namespace qv::recovery_screens {

using recovery_hold::LocalRecoveryBlockerReason;

std::string pendingNoticeTitle(LocalRecoveryBlockerReason reason) {
  return reason == LocalRecoveryBlockerReason::pending ? "Local recovery pending"
                                                       : "Local recovery hold needs attention";
}

std::string pendingNoticeSentence(LocalRecoveryBlockerReason reason) {
  switch (reason) {
    case LocalRecoveryBlockerReason::pending:
      return "Local recovery is pending. Synchronization stays off until recovery is completed or safely rolled "
             "back.";
    case LocalRecoveryBlockerReason::incomplete:
      return "Local recovery state is incomplete. Synchronization is blocked to protect retained history.";
    case LocalRecoveryBlockerReason::malformed:
      return "Local recovery state is malformed. Synchronization is blocked to protect retained history.";
    case LocalRecoveryBlockerReason::foreignProfile:
      return "Local recovery state belongs to another profile. Synchronization is blocked.";
    case LocalRecoveryBlockerReason::unsupportedVersion:
      return "Local recovery state uses an unsupported version. Synchronization is blocked.";
    case LocalRecoveryBlockerReason::legacyCapabilityMissing:
      return "Local recovery predates same-device backup reopening. It remains pending and blocked; use the "
             "displayed Access Code and supported recovery tooling.";
    case LocalRecoveryBlockerReason::none:
      break;
  }
  return "";
}

LocalRecoveryPendingNotice::LocalRecoveryPendingNotice(const recovery_hold::LocalRecoveryPendingInspection& inspection)
    : LocalRecoveryPendingNotice(inspection, sessionLocalRecoveryPendingNoticeServices()) {}

LocalRecoveryPendingNotice::LocalRecoveryPendingNotice(const recovery_hold::LocalRecoveryPendingInspection& inspection,
                                                       const LocalRecoveryPendingNoticeServices& services)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {
  set_name("local-recovery-pending-notice");
  if (inspection.reason == LocalRecoveryBlockerReason::none) {
    resume_ = std::make_unique<PersonalRecoveryRollbackResumeNotice>(services.rollbackResume);
    pack_start(*resume_, Gtk::PACK_SHRINK);
    resume_->show();
    return;
  }
  const std::string title = pendingNoticeTitle(inspection.reason);
  get_accessible()->set_name(title);
  card_.get_style_context()->add_class("qv-card");
  card_.get_style_context()->add_class("qv-error-container");
  icon_.set_from_icon_name("system-lock-screen-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
  title_ = std::make_unique<Gtk::Label>();
  title_->set_markup("<b>" + Glib::Markup::escape_text(title) + "</b>");
  title_->set_xalign(0);
  title_row_.pack_start(icon_, Gtk::PACK_SHRINK);
  title_row_.pack_start(*title_, Gtk::PACK_EXPAND_WIDGET);
  card_.pack_start(title_row_, Gtk::PACK_SHRINK);
  sentence_ = wrappedText(pendingNoticeSentence(inspection.reason));
  card_.pack_start(*sentence_, Gtk::PACK_SHRINK);
  if (inspection.state) {
    hint_ = wrappedText(kPendingHint, "qv-body-secondary");
    card_.pack_start(*hint_, Gtk::PACK_SHRINK);
    details_text_ = monospaceBlock("Operation: " + inspection.state->operationId +
                                   "\nState: " + recovery_hold::storedTextOf(inspection.state->phase));
    details_ = std::make_unique<Gtk::Expander>("Technical details");
    details_->get_accessible()->set_name("Technical details");
    details_->add(*details_text_);
    card_.pack_start(*details_, Gtk::PACK_SHRINK);
  }
  if (inspection.reason == LocalRecoveryBlockerReason::pending) {
    for (const LocalRecoveryPendingNoticeServices::PanelBuilder* build :
         {&services.rollbackPanel, &services.inspectionPanel, &services.identityRepairPanel,
          &services.candidateResolutionPanel, &services.localOnlyCompletionPanel,
          &services.serverCompletionResumePanel}) {
      if (!*build) continue;
      std::unique_ptr<Gtk::Widget> panel = (*build)();
      if (!panel) continue;
      card_.pack_start(*panel, Gtk::PACK_SHRINK);
      panels_.push_back(std::move(panel));
    }
  }
  pack_start(card_, Gtk::PACK_SHRINK);
  // A panel that keeps itself hidden until it has something to say stays so.
  showContents(card_);
}

LocalRecoveryPendingNoticeLoader::LocalRecoveryPendingNoticeLoader(LocalRecoveryPendingNoticeServices services)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), services_(std::move(services)),
      outcome_(services_.inspectHold ? services_.completionOutcome : PersonalRecoveryCompletionOutcomeServices{}) {
  set_name("local-recovery-pending-notice-loader");
  pack_start(outcome_, Gtk::PACK_SHRINK);
  outcome_.show();
  if (!services_.inspectHold) {
    settled_ = true;
    return;
  }
  detach([](LocalRecoveryPendingNoticeLoader* self, std::shared_ptr<bool> alive) -> Task<void> {
    std::optional<recovery_hold::LocalRecoveryPendingInspection> inspection;
    try {
      Task<recovery_hold::LocalRecoveryPendingInspection> inspecting = self->services_.inspectHold();
      inspection = co_await std::move(inspecting);
    } catch (...) {
      inspection.reset();
    }
    if (!*alive) co_return;
    self->settled_ = true;
    if (!inspection) co_return;
    self->notice_ = std::make_unique<LocalRecoveryPendingNotice>(*inspection, self->services_);
    self->pack_start(*self->notice_, Gtk::PACK_SHRINK);
    self->notice_->show();
  }(this, alive_));
}

LocalRecoveryPendingNoticeLoader::~LocalRecoveryPendingNoticeLoader() { *alive_ = false; }

}  // namespace qv::recovery_screens
