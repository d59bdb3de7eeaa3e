#include "tracking_pipeline/capture_live_activity_tracker.h"

#include "tracking_contracts/white_space.h"
#include "tracking_pipeline/tracking_pipeline.h"

namespace qv::tracking {
namespace {

using Type = CollectorEventType;

bool isCaptureUnavailableMarker(const RawActivityEvent& event) {
  return event.eventType == Type::collectorStateChanged && event.suggestionPolicy == SuggestionPolicy::neverSuggest &&
         event.payloadJson == kCaptureUnavailablePayload;
}

bool isForeground(Type type) {
  return type == Type::active || type == Type::focusChanged || type == Type::appChanged ||
         type == Type::windowMetadataChanged;
}

}  // namespace

std::optional<std::string> CaptureLiveActivityTracker::cleanLabel(std::string_view label) {
  std::string cleaned(label);
  for (char& c : cleaned) {
    if (static_cast<unsigned char>(c) <= 0x1F || c == 0x7F) c = ' ';
  }
  std::string_view text = trimWhiteSpace(cleaned);
  std::size_t units = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    DecodedCodePoint decoded = decodeUtf8At(text, end);
    std::size_t width = decoded.codePoint > 0xFFFF ? 2 : 1;
    if (units + width > kMaxLabelLength) break;
    units += width;
    end += decoded.length;
  }
  if (end == 0) return std::nullopt;
  return std::string(text.substr(0, end));
}

void CaptureLiveActivityTracker::observe(const RawActivityEvent& event) {
  if (current_ && event.observedAt < current_->observedAt) return;
  if (!lifecycle_.accept(event)) return;
  if (isCaptureUnavailableMarker(event)) {
    suppress(event.observedAt);
    return;
  }
  const Type type = event.eventType;
  const bool lifecycleReset =
      type == Type::collectorStateChanged && event.lifecycleOrder && !event.authoritativeLockState;
  if ((type == Type::collectorStateChanged && !lifecycleReset) || type == Type::explicitUserMarker) return;

  if (event.authoritativeLockState || type == Type::screenLocked || type == Type::screenUnlocked) {
    lifecycle_uncertain_ = false;
  } else if (lifecycleReset) {
    lifecycle_uncertain_ = true;
  }

  const CaptureLiveActivity previous = current_.value_or(CaptureLiveActivity{});
  bool locked = previous.isLocked;
  if (event.authoritativeLockState) {
    locked = *event.authoritativeLockState;
  } else if (type == Type::screenUnlocked) {
    locked = false;
  } else if (type == Type::screenLocked || event.isLocked) {
    locked = true;
  }

  bool idle = previous.isIdle;
  if (type == Type::idleEnded) {
    idle = false;
  } else if (type == Type::idleStarted || event.isIdle) {
    idle = true;
  }

  bool paused = previous.isPaused;
  if (type == Type::systemResumed || type == Type::screenUnlocked || event.authoritativeLockState == false) {
    paused = false;
  } else if (type == Type::systemSuspended) {
    paused = true;
  }

  const bool foreground = isForeground(type);
  const bool privacyMatch = event.isPrivateMatch || event.isExcludedMatch || !event.matchedPrivacyActions.empty();

  if (foreground) {
    foreground_label_.reset();
    if (!privacyMatch && !event.isSystemWindow && event.subjectAppNameRaw) {
      foreground_label_ = cleanLabel(*event.subjectAppNameRaw);
    }
  }
  std::optional<std::string> label = foreground_label_;
  if (locked || idle || paused || lifecycle_uncertain_ || privacyMatch || event.isSystemWindow) label.reset();

  bool isPrivate = previous.isPrivate;
  if (privacyMatch) {
    isPrivate = true;
  } else if (foreground) {
    isPrivate = false;
  }

  current_ = CaptureLiveActivity{
      .observedAt = event.observedAt,
      .appLabel = label,
      .isIdle = idle,
      .isLocked = locked,
      .isPaused = paused,
      .isPrivate = isPrivate,
  };
}

void CaptureLiveActivityTracker::suppress(Instant at) {
  if (current_ && at < current_->observedAt) return;
  const CaptureLiveActivity previous = current_.value_or(CaptureLiveActivity{});
  // What came to the front is not known.
  foreground_label_.reset();
  current_ = CaptureLiveActivity{
      .observedAt = at,
      .appLabel = std::nullopt,
      .isIdle = previous.isIdle,
      .isLocked = previous.isLocked,
      .isPaused = previous.isPaused,
      .isPrivate = true,
  };
}

}  // namespace qv::tracking
