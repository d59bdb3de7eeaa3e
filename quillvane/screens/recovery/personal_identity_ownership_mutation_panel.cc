#include "quillvane/screens/recovery/personal_identity_ownership_mutation_panel.h"

#include <utility>

#include "base/async/detach.h"
#include "quillvane/di/di.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/services/recovery/personal_identity_ownership_mutation_coordinator.h"
#include "quillvane/utils/app_logger.h"

namespace qv::recovery_screens {

using recovery::PersonalIdentityOwnershipMutationException;
using recovery::PersonalIdentityOwnershipPreflightComparison;
using recovery::PersonalIdentityOwnershipPreflightException;

std::string identityReviewLabel(const std::string& aliasId) { return "Review \u201C" + aliasId + "\u201D"; }

std::string identityConfirmText(const std::string& aliasId) {
  return "Bind the existing local identity \u201C" + aliasId +
         "\u201D to this signed-in account? Only its ownership link will change. Recovery and Personal sync will "
         "remain pending.";
}

std::vector<std::string> eligibleIdentityAliases(const PersonalIdentityOwnershipPreflightComparison& comparison) {
  if (!comparison.gaps().empty()) return {};
  return eligibleIdentityAliases(comparison.snapshot().results());
}

std::vector<std::string> eligibleIdentityAliases(
    const std::vector<recovery::PersonalIdentityOwnershipAliasResult>& results) {
  std::vector<std::string> eligible;
  for (const recovery::PersonalIdentityOwnershipAliasResult& result : results) {
    if (result.clientNominated && result.classification == "unassigned_no_personal_history" &&
        result.safeAction == "collect_source_package_proof" && !result.personalHistoryPresent &&
        result.recordCount == 0 && result.tombstoneCount == 0) {
      eligible.push_back(result.aliasId);
    }
  }
  return eligible;
}

PersonalIdentityOwnershipMutationPanelServices identityRepairServicesOf(
    std::shared_ptr<recovery::PersonalIdentityOwnershipPreflightClient> preflight,
    std::shared_ptr<recovery::PersonalIdentityOwnershipMutationCoordinator> coordinator) {
  PersonalIdentityOwnershipMutationPanelServices services;
  services.inspect = [preflight]() -> Task<PersonalIdentityOwnershipPreflightComparison> {
    Task<PersonalIdentityOwnershipPreflightComparison> inspecting = preflight->inspectAndCompare();
    co_return co_await std::move(inspecting);
  };
  services.bindConfirmedAlias = [coordinator](std::string aliasId) -> Task<void> {
    Task<recovery::PersonalIdentityOwnershipMutationResult> binding = coordinator->bindConfirmedAlias(aliasId);
    co_await std::move(binding);
  };
  services.resumeSafely = [coordinator]() -> Task<void> {
    Task<recovery::PersonalIdentityOwnershipMutationResult> resuming = coordinator->resumeSafely();
    co_await std::move(resuming);
  };
  services.log = Di::find<AppLogger>();
  return services;
}

PersonalIdentityOwnershipMutationPanel::PersonalIdentityOwnershipMutationPanel(
    PersonalIdentityOwnershipMutationPanelServices services)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), services_(std::move(services)) {
  set_name("identity-repair-panel");
  get_accessible()->set_name("Identity repair");
  check_.set_halign(Gtk::ALIGN_START);
  message_.set_xalign(0);
  message_.set_line_wrap(true);
  message_.get_style_context()->add_class("qv-body-small");
  message_.set_no_show_all(true);
  pack_start(check_, Gtk::PACK_SHRINK);
  pack_start(message_, Gtk::PACK_SHRINK);
  pack_start(reviews_box_, Gtk::PACK_SHRINK);
  check_.signal_clicked().connect([this] { check(); });
  // After the first frame, so the notice is on screen before any request.
  signal_map().connect([this] {
    if (resume_started_) return;
    resume_started_ = true;
    std::shared_ptr<bool> alive = alive_;
    Glib::signal_idle().connect_once([this, alive] {
      if (*alive) resumeOnce();
    });
  });
  redraw();
}

PersonalIdentityOwnershipMutationPanel::~PersonalIdentityOwnershipMutationPanel() { *alive_ = false; }

void PersonalIdentityOwnershipMutationPanel::resumeOnce() {
  if (!services_.resumeSafely) {
    resumed_ = true;
    return;
  }
  // Not busy: the user may start a check while this runs.
  detach([](PersonalIdentityOwnershipMutationPanel* self, std::shared_ptr<bool> alive) -> Task<void> {
    std::optional<std::string> message;
    bool verified = false;
    try {
      Task<void> resuming = self->services_.resumeSafely();
      co_await std::move(resuming);
      verified = true;
      message = kIdentityVerified;
    } catch (const PersonalIdentityOwnershipMutationException& error) {
      if (error.code() != "identity_ownership_request_not_found") message = error.message();
    } catch (...) {
      message = kIdentityPendingAttention;
    }
    if (!*alive) co_return;
    self->resumed_ = true;
    if (verified) self->aliases_.clear();
    if (message) self->message_text_ = message;
    self->redraw();
  }(this, alive_));
}

void PersonalIdentityOwnershipMutationPanel::check() {
  if (busy_ || confirming_ || !services_.inspect) return;
  busy_ = true;
  message_text_.reset();
  aliases_.clear();
  redraw();
  detach(runCheck());
}

Task<void> PersonalIdentityOwnershipMutationPanel::runCheck() {
  std::shared_ptr<bool> alive = alive_;
  std::optional<std::string> message;
  std::vector<std::string> eligible;
  try {
    Task<PersonalIdentityOwnershipPreflightComparison> inspecting = services_.inspect();
    PersonalIdentityOwnershipPreflightComparison comparison = co_await std::move(inspecting);
    eligible = eligibleIdentityAliases(comparison);
    message = eligible.empty() ? kIdentityNoneEligible : kIdentitySelectExact;
  } catch (const PersonalIdentityOwnershipPreflightException&) {
    message = kIdentityPreflightUnavailable;
  } catch (...) {
    // Nothing above the button's handler could catch this: the person gets
    // the same sentence and the panel stays usable.
    message = kIdentityPreflightUnavailable;
    if (services_.log) {
      services_.log->warning("[Identity repair] preflight failed: " + describeFailure(std::current_exception()));
    }
  }
  if (!*alive) co_return;
  aliases_ = std::move(eligible);
  message_text_ = message;
  busy_ = false;
  redraw();
}

void PersonalIdentityOwnershipMutationPanel::confirmAndBind(std::string aliasId) {
  if (busy_ || confirming_ || !services_.bindConfirmedAlias) return;
  confirming_ = true;
  detach(runBind(std::move(aliasId)));
}

Task<void> PersonalIdentityOwnershipMutationPanel::runBind(std::string aliasId) {
  std::shared_ptr<bool> alive = alive_;
  confirm_ = std::make_unique<RecoveryConfirmDialog>(*this, kIdentityConfirmTitle, identityConfirmText(aliasId),
                                                     "Cancel", kIdentityConfirmAction);
  confirm_->dialog().set_name("identity-confirm-dialog");
  Task<bool> asking = confirm_->ask();
  const bool confirmed = co_await std::move(asking);
  if (!*alive) co_return;
  confirming_ = false;
  // Out of the dialog's response handler before the dialog goes.
  RecoveryConfirmDialog* answered = confirm_.get();
  Glib::signal_idle().connect_once([this, alive, answered] {
    if (*alive && confirm_.get() == answered) confirm_.reset();
  });
  if (!confirmed) co_return;

  busy_ = true;
  message_text_ = kIdentityBeingVerified;
  redraw();
  std::string message = kIdentityVerified;
  bool verified = false;
  try {
    Task<void> binding = services_.bindConfirmedAlias(aliasId);
    co_await std::move(binding);
    verified = true;
  } catch (const PersonalIdentityOwnershipMutationException& error) {
    message = error.message();
  } catch (...) {
    message = kIdentityUnresolved;
  }
  if (!*alive) co_return;
  if (verified) aliases_.clear();
  message_text_ = message;
  busy_ = false;
  redraw();
}

void PersonalIdentityOwnershipMutationPanel::redraw() {
  check_.showBusy(busy_, kIdentityCheckLabel);
  if (message_text_) {
    message_.set_text(*message_text_);
    message_.show();
  } else {
    message_.hide();
  }
  bool same = reviews_.size() == aliases_.size();
  for (std::size_t i = 0; same && i < aliases_.size(); ++i) {
    same = reviews_[i]->get_label() == identityReviewLabel(aliases_[i]);
  }
  if (!same) {
    for (const std::unique_ptr<Gtk::Button>& button : reviews_) reviews_box_.remove(*button);
    reviews_.clear();
    for (const std::string& aliasId : aliases_) {
      auto button = std::make_unique<Gtk::Button>(identityReviewLabel(aliasId));
      button->set_halign(Gtk::ALIGN_START);
      button->get_style_context()->add_class("qv-tonal");
      button->get_accessible()->set_name(identityReviewLabel(aliasId));
      button->signal_clicked().connect([this, aliasId] { confirmAndBind(aliasId); });
      reviews_box_.pack_start(*button, Gtk::PACK_SHRINK);
      button->show();
      reviews_.push_back(std::move(button));
    }
  }
  for (const std::unique_ptr<Gtk::Button>& button : reviews_) button->set_sensitive(!busy_);
}

}  // namespace qv::recovery_screens
