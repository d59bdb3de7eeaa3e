// "Update older records": the state of the historical re-encryption job for
// this device, as the orchestrator publishes it, with "Update records" (or
// "Try again"), "Refresh status" and "Learn how it works". While bound the
// card holds a polling claim on its orchestrator and releases it when it
// is rebound or goes. It calls nothing but the orchestrator.
#pragma once

#include <gtkmm.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/async/stream.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/services/epochs/reencryption/historical_reencryption_orchestrator.h"

namespace qv::encryption_settings {

inline constexpr char kKeyRotationGuidePath[] = "/docs/desktop/key-rotation";

// What the card uses of the orchestrator.
struct HistoricalReencryptionJobsSource {
  const void* identity = nullptr;
  std::function<epochs::HistoricalReencryptionUiState()> currentState;
  EventStream<epochs::HistoricalReencryptionUiState>* states = nullptr;
  std::function<Task<void>()> refresh;
  std::function<Task<void>()> runAvailableJob;
  std::function<void()> startPolling;
  std::function<void()> stopPolling;

  // Without an orchestrator: no source (the card says status is unavailable).
  static std::optional<HistoricalReencryptionJobsSource> of(
      std::shared_ptr<epochs::HistoricalReencryptionOrchestrator> orchestrator);
};

struct HistoricalReencryptionPresentation {
  const char* icon;
  std::string title;
  std::string description;
};

HistoricalReencryptionPresentation historicalReencryptionPresentationOf(
    const std::optional<epochs::HistoricalReencryptionUiState>& state);
std::string historicalReencryptionBlockerText(const std::string& code);
// Trimmed, "Unexpected error" when empty, a fixed sentence for an HTML page,
// cut to 240 characters and "..." when longer.
std::string displaySafeErrorText(const std::string& text);
// A ticket failure's message, else the error's text, display-safe.
std::string historicalReencryptionErrorMessage(const std::exception_ptr& error);
std::string historicalReencryptionScopeLine(const epochs::HistoricalReencryptionTicket& ticket,
                                            const std::map<std::string, std::string>& workspaceNames);
bool historicalReencryptionRunAllowed(bool hasOrchestrator, const epochs::HistoricalReencryptionUiState& state);

struct HistoricalReencryptionJobsCardOptions {
  // The guide's full address.
  std::string guideUrl;
  // Opens an address in an external application; false when it could not.
  std::function<Task<bool>(std::string url)> openUrl;
};

class HistoricalReencryptionJobsCard : public Gtk::Box {
 public:
  HistoricalReencryptionJobsCard(std::optional<HistoricalReencryptionJobsSource> source,
                                 std::map<std::string, std::string> workspaceNames,
                                 HistoricalReencryptionJobsCardOptions options);
  ~HistoricalReencryptionJobsCard() override;

  // Rebinds when the source is another orchestrator.
  void setSource(std::optional<HistoricalReencryptionJobsSource> source);
  void setWorkspaceNames(std::map<std::string, std::string> workspaceNames);

  Gtk::Expander& expander() { return expander_; }
  Gtk::Label& subtitleLabel() { return subtitle_; }
  Gtk::Label& loadErrorLabel() { return load_error_; }
  Gtk::Label& descriptionLabel() { return description_; }
  Gtk::Label& scopeLabel() { return scope_; }
  Gtk::Label& blockerLabel() { return blocker_; }
  Gtk::Label& progressLabel() { return progress_text_; }
  Gtk::Label& progressMessageLabel() { return progress_message_; }
  Gtk::ProgressBar& progressBar() { return progress_bar_; }
  // Nullptr unless this device may claim and the kind is available or blocked.
  Gtk::Button* runButton() { return run_; }
  Gtk::Button& refreshButton() { return *refresh_; }
  Gtk::Button& guideButton() { return *guide_; }
  const std::string& iconName() const { return icon_name_; }

 private:
  void bind();
  void unbind();
  void render();
  void runJob();
  void openGuide();
  static Task<void> runJobTask(HistoricalReencryptionJobsCard* card, std::shared_ptr<bool> alive,
                               std::function<Task<void>()> run);
  static Task<void> openGuideTask(HistoricalReencryptionJobsCard* card, std::shared_ptr<bool> alive,
                                  std::function<Task<bool>(std::string)> open, std::string url);

  std::optional<HistoricalReencryptionJobsSource> source_;
  std::map<std::string, std::string> workspace_names_;
  HistoricalReencryptionJobsCardOptions options_;
  epochs::HistoricalReencryptionUiState state_;
  Subscription subscription_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::string icon_name_;

  Gtk::Expander expander_;
  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 10};
  Gtk::Image icon_;
  Gtk::Box header_text_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label title_{"Update older records"};
  Gtk::Label subtitle_;
  Gtk::Label load_error_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Label description_;
  Gtk::Label scope_;
  Gtk::Box progress_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::ProgressBar progress_bar_;
  Gtk::Label progress_text_;
  Gtk::Label progress_message_;
  Gtk::Label blocker_;
  Gtk::FlowBox buttons_;
  Gtk::Button* run_ = nullptr;
  Gtk::Button* refresh_ = nullptr;
  Gtk::Button* guide_ = nullptr;
};

}  // namespace qv::encryption_settings
