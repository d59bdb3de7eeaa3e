// One review activity curation: the user's decision about one activity of a
// suggestion (hide it, count it as a break, leave its time out), kept with
// the curation it replaced so that undo can bring that one back.
#pragma once

#include <optional>
#include <string>

#include "base/time/instant.h"
#include "tracking_contracts/raw_activity_span.h"

namespace qv::tracking {

struct ReviewActivityCurationRecord {
  std::string correctionId{};
  std::string sessionId{};
  std::string constituentId{};
  // The curation operation's wire value, kept uninterpreted.
  std::string operation{};
  TextSet sourceEventIds{};
  Instant selectionStartAt{};
  Instant selectionEndAt{};
  TextSet destinationEventIds{};
  // Fingerprint, else application id, else application name of the activity
  // that receives the time.
  std::optional<std::string> destinationIdentity{};
  Instant createdAt{};
  std::optional<std::string> replacedCorrectionId{};
  bool active = true;

  bool operator==(const ReviewActivityCurationRecord&) const = default;
};

// The same decision about the same activity: everything but the id, the
// creation instant, the replaced id and the active flag is equal.
bool isSameCuration(const ReviewActivityCurationRecord& a, const ReviewActivityCurationRecord& b);

}  // namespace qv::tracking
