// Turns work sessions into time-entry drafts a reviewer could accept: a
// description, an inferred task key, anomaly flags, a stable id that changes
// whenever the session's spans, hints, description or bounds change, and a
// provenance record of where every value came from. Pure.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/instant.h"
#include "tracking_contracts/json_reading.h"
#include "tracking_contracts/projection_records.h"

namespace qv::tracking {

inline constexpr std::string_view kFinalTimeEntryDraftRulesetVersion = "final_time_entry_draft.v1";

struct FinalTimeEntryDraftBuilderConfig {
  Duration minimumActionableDuration = std::chrono::seconds(180);
  Duration minimumUsefulDuration = std::chrono::seconds(600);
  // Written into provenance only: open sessions always yield drafts.
  bool includeOpenSessions = true;

  // ArgumentError for a value outside its range.
  void validate() const;
  // {"minimumActionableSeconds", "minimumUsefulSeconds", "includeOpenSessions"}.
  Json toJson() const;

  bool operator==(const FinalTimeEntryDraftBuilderConfig&) const = default;
};

class FinalTimeEntryDraftBuilder {
 public:
  explicit FinalTimeEntryDraftBuilder(FinalTimeEntryDraftBuilderConfig config);

  // Sessions in any order; drafts in start order.
  FinalTimeEntryDraftBatch build(const std::vector<DerivedActivitySession>& sessions) const;

 private:
  FinalTimeEntryDraft draftFor(const DerivedActivitySession& session, TextSet flags) const;

  FinalTimeEntryDraftBuilderConfig config_;
};

// The naming rules the drafts use, exposed for their tests.
std::string humanizeIdentifier(std::string_view text);
std::string humanizeDocument(std::string_view text);
std::string humanizeDomain(std::string_view text);
std::optional<std::string> appTaskKey(const std::optional<std::string>& text);
std::optional<std::string> taskKeyFor(const DerivedActivitySession& session);

}  // namespace qv::tracking
