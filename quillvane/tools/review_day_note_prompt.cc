#include "quillvane/tools/review_day_note_prompt.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "base/async/clock.h"
#include "base/async/run.h"
#include "base/text/utf16_order.h"
#include "quillvane/di/di.h"
#include "quillvane/services/ai/ai_note_epoch_note_generation_service.h"
#include "quillvane/services/autotracking/review/accepted_evidence.h"
#include "quillvane/services/profile/current_secure_storage.h"
#include "quillvane/services/profile/preference_store.h"
#include "testing/fakes/scripted_ai_note_adapter.h"

namespace qv::review_day {

namespace {

using namespace qv::ai;

AiNoteEpochNoteTarget targetFor(autotracking::AutotrackingReviewService& service, const std::string& profileId,
                                const std::string& epochId, Instant dayStart) {
  const autotracking::AutotrackingDayWindow window(dayStart, dayStart + std::chrono::hours(24));
  const Instant asOf = std::clamp(SystemClock::instance().now(), window.start(), window.end());
  for (const autotracking::AutotrackingEpochSpan& span : runTask(service.readEpochs(asOf, window))) {
    if (span.epochId != epochId) continue;
    AiNoteEpochNoteTarget target;
    target.profileId = profileId;
    target.kind = AiNoteEpochNoteTargetKind::epoch;
    target.id = span.epochId;
    target.title = span.title;
    target.start = span.start;
    target.end = span.end;
    target.baseline = span.baseline;
    return target;
  }
  throw std::runtime_error("No Epoch " + epochId + " on this day.");
}

}  // namespace

void printNotePrompt(const std::shared_ptr<autotracking::AutotrackingReviewService>& service,
                     const std::string& epochId, Instant dayStart) {
  const std::optional<std::string> profile = Di::activeProfileId();
  if (!profile) throw std::runtime_error("No profile is attached.");
  auto repository = std::make_shared<AiNoteSettingsRepository>(
      *profile, SharedPreferencesProfilePreferenceStore(Di::find<PreferenceStore>()), secureStorage());
  const AiNoteNamedConnection seeded{"review-day", "Review day", AiNoteProvider::openAiCompatible, "review-model",
                                     "http://127.0.0.1:9/v1"};
  AiNoteSaveConnectionOptions options;
  options.makeDefault = true;
  runTask(repository->saveConnection(seeded, options));

  auto adapter = std::make_shared<test::ScriptedAiNoteAdapter>();
  adapter->answerWith({"Proposed note."});
  auto router = std::make_shared<AiNoteGenerationAdapterRouter>(
      AiNoteGenerationAdapterRouter::AdapterMap{{AiNoteProvider::openAiCompatible, adapter}});
  AiNoteEpochNoteGenerationService generation(
      repository, router, std::make_shared<autotracking::AutotrackingAcceptedEpochActivitySource>(service),
      [] { return Di::activeProfileId(); });

  AiNoteEpochNoteRequest request;
  request.target = targetFor(*service, *profile, epochId, dayStart);
  request.mode = AiNoteEpochNoteMode::draft;
  request.isCurrent = [] { return true; };
  std::optional<AiNoteGenerationRequest> prepared;
  runTask(generation.generate(std::move(request), AiNoteGenerationCancellation(),
                              [&prepared](const AiNoteGenerationRequest& r) { prepared.emplace(r); }));
  if (!prepared) throw std::runtime_error("No request was prepared.");
  std::cout << "base-instructions\n"
            << prepared->baseInstructions() << "\nprompt\n"
            << prepared->text() << "\nprompt-length "
            << utf16Length(prepared->baseInstructions()) + utf16Length(prepared->text()) << "\n";
}

}  // namespace qv::review_day
