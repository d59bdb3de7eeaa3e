// Turns final time-entry drafts into review drafts: which source events each
// draft covers, and its constituents with display title, application label,
// privacy flags and an optional representative frame. Pure: reads only its
// arguments.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quillvane_autotracking/quillvane_autotracking_review_draft.h"
#include "tracking_contracts/projection_records.h"

namespace qv::autotracking {

struct QuillvaneAutotrackingReviewDraftOptions {
  tracking::TextSet detachedEvidenceIds{};
  std::string evidenceIdentityNamespace = "default";
  // Called with the source event id of every span a constituent uses.
  std::function<void(const std::string&)> onReferencedEventId{};
  // Source event id to frame reference id.
  std::map<std::string, std::string> representativeFramesByEventId{};
};

struct QuillvaneAutotrackingReviewSnapshotBuilder {
  // One review draft per draft, in the drafts' order.
  static std::vector<QuillvaneAutotrackingReviewDraft> buildDrafts(
      const std::vector<tracking::FinalTimeEntryDraft>& drafts,
      const std::vector<tracking::DerivedActivitySession>& sessions,
      const std::vector<tracking::RawActivitySpan>& spans, const QuillvaneAutotrackingReviewDraftOptions& options = {});
};

}  // namespace qv::autotracking
