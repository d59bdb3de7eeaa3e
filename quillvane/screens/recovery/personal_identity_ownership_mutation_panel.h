// Repairing the ownership of one local identity during a pending local
// recovery: "Check identity repair" asks the server which local identities
// this device may bind to the signed-in account, one "Review “…”" button per
// eligible alias asks for an explicit confirmation, and the repair's outcome
// is one line of text. Alias ids are shown as plain text, never as markup. A repair an earlier session left half done is resumed
// on first show without asking. One check or bind at a time. Loop thread
// only.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/screens/recovery/recovery_panel_parts.h"
#include "quillvane/services/recovery/personal_identity_ownership_preflight_client.h"

namespace qv {
class AppLogger;
}

namespace qv::recovery {
class PersonalIdentityOwnershipMutationCoordinator;
}

namespace qv::recovery_screens {

inline constexpr char kIdentityCheckLabel[] = "Check identity repair";
inline constexpr char kIdentitySelectExact[] = "Select the exact local identity to bind.";
inline constexpr char kIdentityNoneEligible[] = "No local identity is eligible for automatic repair.";
inline constexpr char kIdentityPreflightUnavailable[] = "Identity repair preflight is unavailable.";
inline constexpr char kIdentityVerified[] =
    "Identity ownership is server-verified. Recovery and Personal sync remain pending.";
inline constexpr char kIdentityBeingVerified[] = "Identity repair is being verified\u2026";
inline constexpr char kIdentityPendingAttention[] = "A pending identity repair needs attention.";
inline constexpr char kIdentityUnresolved[] = "Identity repair is unresolved and will be checked again.";
inline constexpr char kIdentityConfirmTitle[] = "Bind this local identity?";
inline constexpr char kIdentityConfirmAction[] = "Bind identity";

std::string identityReviewLabel(const std::string& aliasId);
std::string identityConfirmText(const std::string& aliasId);
// The aliases a repair may bind, in the preflight's order; none with a gap.
std::vector<std::string> eligibleIdentityAliases(const recovery::PersonalIdentityOwnershipPreflightComparison& comparison);
// The same rule over the results alone: nominated by this device,
// "unassigned_no_personal_history", "collect_source_package_proof", no
// Personal history, no record and no tombstone.
std::vector<std::string> eligibleIdentityAliases(
    const std::vector<recovery::PersonalIdentityOwnershipAliasResult>& results);

struct PersonalIdentityOwnershipMutationPanelServices {
  // The preflight; throws PersonalIdentityOwnershipPreflightException.
  std::function<Task<recovery::PersonalIdentityOwnershipPreflightComparison>()> inspect;
  // The coordinator's calls; failures are
  // PersonalIdentityOwnershipMutationException or anything else.
  std::function<Task<void>(std::string aliasId)> bindConfirmedAlias;
  std::function<Task<void>()> resumeSafely;
  // Where a preflight that failed in an unforeseen way is recorded; may be
  // none.
  std::shared_ptr<AppLogger> log;
};

PersonalIdentityOwnershipMutationPanelServices identityRepairServicesOf(
    std::shared_ptr<recovery::PersonalIdentityOwnershipPreflightClient> preflight,
    std::shared_ptr<recovery::PersonalIdentityOwnershipMutationCoordinator> coordinator);

class PersonalIdentityOwnershipMutationPanel : public Gtk::Box {
 public:
  explicit PersonalIdentityOwnershipMutationPanel(PersonalIdentityOwnershipMutationPanelServices services);
  ~PersonalIdentityOwnershipMutationPanel() override;

  bool busy() const { return busy_; }
  // Whether the resume on first show has answered.
  bool resumed() const { return resumed_; }
  const std::vector<std::string>& aliases() const { return aliases_; }
  ProgressButton& checkButton() { return check_; }
  // Nullptr while there is no message.
  Gtk::Label* messageLabel() { return message_.get_visible() ? &message_ : nullptr; }
  const std::vector<std::unique_ptr<Gtk::Button>>& reviewButtons() const { return reviews_; }
  // The open confirmation, or nullptr.
  RecoveryConfirmDialog* confirmDialog() { return confirm_.get(); }

 private:
  void resumeOnce();
  void check();
  void confirmAndBind(std::string aliasId);
  Task<void> runCheck();
  Task<void> runBind(std::string aliasId);
  void redraw();

  PersonalIdentityOwnershipMutationPanelServices services_;
  std::vector<std::string> aliases_;
  std::optional<std::string> message_text_;
  bool busy_ = false;
  bool confirming_ = false;
  bool resume_started_ = false;
  bool resumed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ProgressButton check_{kIdentityCheckLabel, "insert-link-symbolic", "qv-outlined"};
  Gtk::Label message_;
  Gtk::Box reviews_box_{Gtk::ORIENTATION_VERTICAL, 6};
  std::vector<std::unique_ptr<Gtk::Button>> reviews_;
  std::unique_ptr<RecoveryConfirmDialog> confirm_;
};

}  // namespace qv::recovery_screens
