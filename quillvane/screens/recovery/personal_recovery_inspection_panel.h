// The recovery inspection panel: a read-only check of the server against
// the pending local recovery ("Inspect server safely"), its comparison with
// the counts the server reported, and, when they agree and staging is
// offered, "Stage existing candidate" with the operation's state. The
// history resolution panel stands under the comparison once the candidate
// is staged. At most one inspection or staging runs at a time: every press
// (pointer, Enter) while one runs is refused. Loop thread only.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "quillvane/screens/recovery/recovery_panel_parts.h"
#include "quillvane/services/recovery/personal_recovery_inspection_client.h"
#include "quillvane/services/recovery/personal_recovery_operation_status.h"
#include "quillvane/widgets/personal_crypto_diagnostic_card.h"

namespace qv::recovery_screens {

inline constexpr char kInspectionFailedMessage[] = "Personal recovery inspection could not be completed.";
inline constexpr char kStagingFailedMessage[] = "Personal recovery candidate staging could not continue.";
inline constexpr char kInspectionReadOnlyLine[] = "Inspection is read-only. Sync remains blocked.";

// The sentence for an operation state.
std::string operationStateSentence(const std::string& state);

struct PersonalRecoveryInspectionPanelServices {
  // The session's inspection client.
  std::function<Task<recovery::PersonalRecoveryComparison>()> inspect;
  // The operation orchestrator's staging; empty: staging is not offered.
  std::function<Task<recovery::PersonalRecoveryOperationStatus>()> stageExistingCandidate;
  // The history resolution panel; empty while its controller is not there.
  std::function<std::unique_ptr<Gtk::Widget>()> historyResolutionPanel;
};

class PersonalRecoveryInspectionPanel : public Gtk::Box {
 public:
  explicit PersonalRecoveryInspectionPanel(PersonalRecoveryInspectionPanelServices services);
  ~PersonalRecoveryInspectionPanel() override;

  ProgressButton& inspectButton() { return inspect_; }
  // Nullptr while not shown.
  Gtk::Button* stageButton() { return stage_.get_visible() ? &stage_ : nullptr; }
  Gtk::Label* messageLabel() { return message_.get(); }
  PersonalCryptoDiagnosticCard* messageCard() { return message_card_.get(); }
  Gtk::Label* summaryLabel() { return summary_.get(); }
  PersonalCryptoDiagnosticCard* comparisonCard() { return comparison_card_.get(); }
  Gtk::Label* countsBlock() { return counts_.get(); }
  Gtk::Label* readOnlyLabel() { return read_only_.get(); }
  Gtk::Widget* historyResolution() { return history_.get(); }
  Gtk::Label* operationSentence() { return operation_sentence_.get(); }
  Gtk::Label* operationBlock() { return operation_block_.get(); }
  bool busy() const { return inspecting_ || staging_; }

 private:
  void inspect();
  void stage();
  void redraw();
  void clearShown();
  bool historyResolutionDue() const;

  PersonalRecoveryInspectionPanelServices services_;
  std::optional<recovery::PersonalRecoveryComparison> comparison_;
  std::optional<recovery::PersonalRecoveryOperationStatus> operation_;
  std::optional<std::string> message_text_;
  std::optional<recovery::PersonalCryptoDiagnostic> diagnostic_;
  bool inspecting_ = false;
  bool staging_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  ProgressButton inspect_{"Inspect server safely", "system-search-symbolic", "qv-outlined"};
  Gtk::Box message_box_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Box comparison_box_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Box comparison_texts_{Gtk::ORIENTATION_VERTICAL, 6};
  ProgressButton stage_{"Stage existing candidate", "document-send-symbolic", "qv-filled"};
  Gtk::Box history_box_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Box operation_box_{Gtk::ORIENTATION_VERTICAL, 6};
  std::unique_ptr<Gtk::Label> message_;
  std::unique_ptr<PersonalCryptoDiagnosticCard> message_card_;
  std::unique_ptr<Gtk::Label> summary_;
  std::unique_ptr<PersonalCryptoDiagnosticCard> comparison_card_;
  std::unique_ptr<Gtk::Label> counts_;
  std::unique_ptr<Gtk::Label> read_only_;
  std::unique_ptr<Gtk::Widget> history_;
  std::unique_ptr<Gtk::Label> operation_sentence_;
  std::unique_ptr<Gtk::Label> operation_block_;
};

}  // namespace qv::recovery_screens
