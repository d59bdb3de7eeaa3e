#include "quillvane/services/ai/ai_note_epoch_note_generation_service.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "base/text/utf16_order.h"
#include "quillvane/services/ai/ai_note_epoch_prompt.h"
#include "quillvane/services/profile/profile_preference_errors.h"
#include "tracking_contracts/white_space.h"

namespace qv::ai {

namespace {

using Failure = AiNoteEpochNoteGenerationFailure;

[[noreturn]] void fail(Failure failure) { throw AiNoteEpochNoteGenerationException(failure); }

bool isBlank(std::string_view text) { return tracking::trimWhiteSpace(text).empty(); }

bool isUsable(const AiNoteEpochActivity& a, const AiNoteEpochNoteTarget& target) {
  return !a.titleHidden && !a.privacyProtected && !isBlank(a.displayTitle) && a.startAt < a.endAt &&
         a.startAt < target.end && a.endAt > target.start;
}

// Rethrows a cancellation or a note failure unchanged; returns for any
// other error, which the caller maps.
void passThrough(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const AiNoteGenerationCancelledException&) {
    throw;
  } catch (const AiNoteEpochNoteGenerationException&) {
    throw;
  } catch (...) {
  }
}

}  // namespace

struct AiNoteEpochNoteGenerationService::Run {
  std::shared_ptr<AiNoteSettingsRepository> repository;
  std::shared_ptr<AiNoteGenerationAdapterRouter> router;
  std::shared_ptr<AiNoteEpochActivitySource> activitySource;
  CurrentProfileId currentProfileId;
  AiNoteEpochNoteRequest request;
  AiNoteGenerationCancellation cancellation;
  RequestPrepared onRequestPrepared;

  const AiNoteEpochNoteTarget& target() const { return request.target; }

  bool quietlyCurrent() const {
    try {
      if (currentProfileId() != target().profileId) return false;
      if (!request.isCurrent || !request.isCurrent()) return false;
      if (target().isCurrent && target().isCurrent() == false) return false;
      return true;
    } catch (...) {
      return false;
    }
  }

  void requireCurrent() {
    if (cancellation.isCancelled()) throw AiNoteGenerationCancelledException();
    std::optional<std::string> profile;
    try {
      profile = currentProfileId();
    } catch (...) {
      fail(Failure::profileChanged);
    }
    if (profile != target().profileId) fail(Failure::profileChanged);
    bool request_current = false;
    std::optional<bool> target_current;
    try {
      request_current = request.isCurrent && request.isCurrent();
      if (target().isCurrent) target_current = target().isCurrent();
    } catch (...) {
      throw AiNoteGenerationCancelledException();
    }
    if (!request_current || target_current == false) {
      cancellation.cancel();
      throw AiNoteGenerationCancelledException();
    }
  }
};

AiNoteEpochNoteGenerationService::AiNoteEpochNoteGenerationService(
    std::shared_ptr<AiNoteSettingsRepository> repository, std::shared_ptr<AiNoteGenerationAdapterRouter> router,
    std::shared_ptr<AiNoteEpochActivitySource> activitySource, CurrentProfileId currentProfileId)
    : repository_(std::move(repository)),
      router_(std::move(router)),
      activity_source_(std::move(activitySource)),
      current_profile_id_(std::move(currentProfileId)) {}

ValueNotifier<std::int64_t>* AiNoteEpochNoteGenerationService::contextRevision() const {
  auto* source = dynamic_cast<AiNoteEpochActivityRevisionSource*>(activity_source_.get());
  return source ? &source->contextRevision() : nullptr;
}

ChangeNotifier* AiNoteEpochNoteGenerationService::contextChanges() const {
  auto* source = dynamic_cast<AiNoteEpochActivityContextChangeSource*>(activity_source_.get());
  return source ? &source->contextChanges() : nullptr;
}

bool AiNoteEpochNoteGenerationService::isPromptTooLarge(const std::string& baseInstructions,
                                                        const std::string& prompt) {
  return utf16Length(baseInstructions) + utf16Length(prompt) > kAiNotePromptLimit;
}

Task<std::string> AiNoteEpochNoteGenerationService::generate(AiNoteEpochNoteRequest request,
                                                             AiNoteGenerationCancellation cancellation,
                                                             RequestPrepared onRequestPrepared) {
  auto run = std::make_shared<Run>(Run{repository_, router_, activity_source_, current_profile_id_,
                                       std::move(request), cancellation, std::move(onRequestPrepared)});
  // Held only for this request; they only cancel, and the running step
  // notices at its next wait or check.
  Subscription revision;
  Subscription changes;
  const bool epoch = run->target().kind == AiNoteEpochNoteTargetKind::epoch;
  if (ValueNotifier<std::int64_t>* notifier = contextRevision()) {
    revision = notifier->addListener([weak = std::weak_ptr<Run>(run), epoch] {
      const std::shared_ptr<Run> r = weak.lock();
      if (r && (epoch || !r->quietlyCurrent())) r->cancellation.cancel();
    });
  }
  if (ChangeNotifier* notifier = contextChanges()) {
    changes = notifier->addListener([weak = std::weak_ptr<Run>(run)] {
      const std::shared_ptr<Run> r = weak.lock();
      if (r && !r->quietlyCurrent()) r->cancellation.cancel();
    });
  }
  co_return co_await runSteps(run);
}

Task<AiNoteSettingsGenerationSnapshot> AiNoteEpochNoteGenerationService::resolveSettings(std::shared_ptr<Run> run) {
  std::exception_ptr error;
  try {
    co_return co_await unlessCancelled(run->repository->resolveGeneration(run->request.selection), run->cancellation);
  } catch (...) {
    error = std::current_exception();
  }
  passThrough(error);
  try {
    std::rethrow_exception(error);
  } catch (const ProfilePreferenceStateError& e) {
    if (std::string_view(e.what()) == kActiveProfileChanged) fail(Failure::profileChanged);
  } catch (...) {
  }
  fail(Failure::connectionUnavailable);
}

Task<std::vector<AiNoteEpochActivity>> AiNoteEpochNoteGenerationService::readActivity(std::shared_ptr<Run> run) {
  const AiNoteEpochNoteTarget& target = run->target();
  std::exception_ptr error;
  try {
    if (target.kind == AiNoteEpochNoteTargetKind::epoch) {
      co_return co_await unlessCancelled(run->activitySource->readAcceptedActivity(target.id, target.profileId),
                                         run->cancellation);
    }
    if (!target.readSuggestionActivity) fail(Failure::contextUnavailable);
    co_return co_await unlessCancelled(target.readSuggestionActivity(), run->cancellation);
  } catch (...) {
    error = std::current_exception();
  }
  passThrough(error);
  fail(Failure::contextUnavailable);
}

Task<AiNoteScreenshotContext> AiNoteEpochNoteGenerationService::confirmScreenshots(std::shared_ptr<Run> run,
                                                                                  AiNoteScreenshotContext context) {
  if (context.images.empty()) co_return context;
  bool keep = false;
  std::exception_ptr error;
  try {
    const AiNoteSettings settings = co_await unlessCancelled(run->repository->load(), run->cancellation);
    run->requireCurrent();
    keep = settings.includeScreenshots();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const AiNoteGenerationCancelledException&) {
      throw;
    } catch (...) {
      // Dropped with the pictures; a changed profile is caught by the next check.
    }
  }
  if (!keep) co_return AiNoteScreenshotContext{};
  co_return context;
}

Task<std::string> AiNoteEpochNoteGenerationService::runSteps(std::shared_ptr<Run> run) {
  const AiNoteEpochNoteTarget& target = run->target();
  if (isBlank(target.profileId) || isBlank(target.id) || !(target.start < target.end)) fail(Failure::invalidSelection);
  if (run->request.mode == AiNoteEpochNoteMode::improve && isBlank(target.note)) fail(Failure::existingNoteRequired);
  run->requireCurrent();

  const AiNoteSettingsGenerationSnapshot snapshot = co_await resolveSettings(run);
  run->requireCurrent();
  if (!snapshot.connection) fail(Failure::connectionUnavailable);

  const std::vector<AiNoteEpochActivity> activities = co_await readActivity(run);
  run->requireCurrent();

  AiNoteScreenshotContext screenshots;
  if (snapshot.settings.includeScreenshots()) {
    std::shared_ptr<Run> checked = run;
    AiNoteScreenshotEvidence::RequireCurrent step_check = [checked] { checked->requireCurrent(); };
    Task<AiNoteScreenshotContext> reading = AiNoteScreenshotEvidence::readScreenshotContext(
        activities, run->cancellation, run->request, std::move(step_check));
    screenshots = co_await std::move(reading);
  }
  run->requireCurrent();
  screenshots = co_await confirmScreenshots(run, std::move(screenshots));

  if (run->request.mode == AiNoteEpochNoteMode::draft) {
    const bool usable = std::any_of(activities.begin(), activities.end(),
                                    [&](const AiNoteEpochActivity& a) { return isUsable(a, target); });
    if (!usable) fail(Failure::insufficientEvidence);
  }
  const std::string base = AiNoteEpochPrompt::baseInstructions(!screenshots.images.empty());
  const AiNoteStyle style = run->request.noteStyle.value_or(snapshot.settings.noteStyle());
  std::string prompt =
      AiNoteEpochPrompt::buildPrompt(activities, style, run->request, screenshots, snapshot.settings.writingInstructions());
  if (isPromptTooLarge(base, prompt)) fail(Failure::promptTooLarge);
  run->requireCurrent();

  AiNoteGenerationRequest prepared(base, std::move(prompt), std::move(screenshots.images));
  if (run->onRequestPrepared) run->onRequestPrepared(prepared);
  run->requireCurrent();
  co_return co_await collectSuggestion(run, std::move(prepared), *snapshot.connection);
}

Task<std::string> AiNoteEpochNoteGenerationService::collectSuggestion(std::shared_ptr<Run> run,
                                                                     AiNoteGenerationRequest request,
                                                                     AiNoteGenerationConnection connection) {
  run->requireCurrent();
  std::unique_ptr<AiNoteGenerationStream> stream;
  std::string text;
  std::exception_ptr error;
  try {
    stream = run->router->generate(request, connection);
    while (true) {
      std::optional<std::string> delta = co_await unlessCancelled(stream->next(), run->cancellation);
      if (!delta) break;
      run->requireCurrent();
      if (delta->empty()) continue;
      text += *delta;
      if (utf16Length(text) > kAiNoteSuggestionLimit) fail(Failure::suggestionTooLarge);
    }
    run->requireCurrent();
    if (isBlank(text)) throw AiNoteGenerationException(AiNoteGenerationFailureKind::provider);
  } catch (...) {
    error = std::current_exception();
  }
  if (stream) {
    try {
      co_await stream->cancel();
    } catch (...) {
      // Stopping the adapter's work is all that matters here.
    }
  }
  if (error) {
    passThrough(error);
    try {
      std::rethrow_exception(error);
    } catch (const AiNoteGenerationException&) {
      throw;
    } catch (...) {
      throw AiNoteGenerationException(AiNoteGenerationFailureKind::provider);
    }
  }
  co_return text;
}

}  // namespace qv::ai
