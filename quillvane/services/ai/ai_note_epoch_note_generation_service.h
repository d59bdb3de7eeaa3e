// Writes a proposed note for one Epoch or suggestion: resolves the
// connection, reads the evidence (and, when allowed, screenshots), builds the
// bounded prompt and collects the model's answer. The answer must belong to
// what is on the screen when it arrives: between every two steps the request
// is checked again, every outside wait is raced against the cancellation,
// and revisions of the review data cancel it while it runs. A stale request
// ends as AiNoteGenerationCancelledException, a changed profile as
// profileChanged. Keeps no state between requests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillvane/services/ai/ai_note_epoch_activity_source.h"
#include "quillvane/services/ai/ai_note_epoch_note_target.h"
#include "quillvane/services/ai/ai_note_generation.h"
#include "quillvane/services/ai/ai_note_screenshot_evidence.h"
#include "quillvane/services/ai/ai_note_settings_repository.h"

namespace qv::ai {

inline constexpr std::size_t kAiNotePromptLimit = 40000;
inline constexpr std::size_t kAiNoteSuggestionLimit = 8000;

class AiNoteEpochNoteGenerationService {
 public:
  using CurrentProfileId = std::function<std::optional<std::string>()>;
  using RequestPrepared = std::function<void(const AiNoteGenerationRequest&)>;

  AiNoteEpochNoteGenerationService(std::shared_ptr<AiNoteSettingsRepository> repository,
                                   std::shared_ptr<AiNoteGenerationAdapterRouter> router,
                                   std::shared_ptr<AiNoteEpochActivitySource> activitySource,
                                   CurrentProfileId currentProfileId);

  // The model's whole answer, untrimmed. Fails with
  // AiNoteEpochNoteGenerationException, AiNoteGenerationException or
  // AiNoteGenerationCancelledException. onRequestPrepared sees the finished
  // request once, before anything is sent.
  Task<std::string> generate(AiNoteEpochNoteRequest request, AiNoteGenerationCancellation cancellation,
                             RequestPrepared onRequestPrepared = {});

  // The activity source's notifiers, when it offers them.
  ValueNotifier<std::int64_t>* contextRevision() const;
  ChangeNotifier* contextChanges() const;

  // Base instructions and prompt together above 40000 UTF-16 code units.
  static bool isPromptTooLarge(const std::string& baseInstructions, const std::string& prompt);

 private:
  struct Run;

  static Task<std::string> runSteps(std::shared_ptr<Run> run);
  static Task<AiNoteSettingsGenerationSnapshot> resolveSettings(std::shared_ptr<Run> run);
  static Task<std::vector<AiNoteEpochActivity>> readActivity(std::shared_ptr<Run> run);
  static Task<AiNoteScreenshotContext> confirmScreenshots(std::shared_ptr<Run> run, AiNoteScreenshotContext context);
  static Task<std::string> collectSuggestion(std::shared_ptr<Run> run, AiNoteGenerationRequest request,
                                             AiNoteGenerationConnection connection);

  std::shared_ptr<AiNoteSettingsRepository> repository_;
  std::shared_ptr<AiNoteGenerationAdapterRouter> router_;
  std::shared_ptr<AiNoteEpochActivitySource> activity_source_;
  CurrentProfileId current_profile_id_;
};

}  // namespace qv::ai
