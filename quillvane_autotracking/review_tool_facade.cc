#include "quillvane_autotracking/review_tool_facade.h"

#include <stdexcept>

#include "quillvane_autotracking/quillvane_autotracking_preset_configuration.h"

namespace qv::autotracking {

std::shared_ptr<QuillvaneAutotracking> reviewToolFacade(const std::filesystem::path& directory,
                                                        const ReviewStorageFiles& files,
                                                        QuillvaneAutotrackingReviewPresetId preset,
                                                        std::function<Instant()> clock, const std::string& tool) {
  QuillvaneAutotrackingAppOnlyConfiguration configuration;
  configuration.storageDirectory = directory;
  configuration.policySnapshotFile = directory / "capture-policy.json";
  configuration.buildPolicySnapshot = [](Instant generatedAt, Instant expiresAt) {
    tracking::CaptureAgentPolicySnapshot snapshot;
    snapshot.generatedAt = generatedAt;
    snapshot.expiresAt = expiresAt;
    return snapshot;
  };
  configuration.isExplicitlyEnabled = [] { return false; };
  configuration.projectionFile = files.projection;
  configuration.correctionsFile = files.corrections;
  configuration.rawJournalFile = files.rawEventJournal;
  configuration.screenshotIndexFile = directory / "screenshots" / "index.sqlite";
  configuration.screenshotDirectory = directory / "screenshots";
  configuration.tuning = QuillvaneAutotrackingPresetConfiguration::defaults().tuningFor(preset);
  configuration.clock = std::move(clock);
  return QuillvaneAutotracking::withHostFactory(
      configuration, [tool](const QuillvaneAutotrackingAppOnlyConfiguration&) -> QuillvaneAutotrackingCaptureHost {
        throw std::runtime_error(tool + " captures nothing");
      });
}

}  // namespace qv::autotracking
