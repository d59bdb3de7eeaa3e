// The later records of the projection: a derived session (a run of spans), a
// suggested time entry and a piece of evidence. Their texts of session type,
// boundary reasons, merge strategy and review state are the sessionizer's
// vocabulary; JSON-valued fields hold a JSON object as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time/instant.h"
#include "tracking_contracts/enum_names.h"
#include "tracking_contracts/raw_activity_span.h"

namespace qv::tracking {

struct DerivedActivitySession {
  std::string sessionId{};
  Instant startAt{};
  Instant endAt{};
  std::int64_t durationSeconds = 0;
  std::string sessionType{};
  std::optional<std::string> projectHint{};
  std::optional<std::string> taskHint{};
  std::optional<std::string> topicHint{};
  std::optional<std::string> primaryAppId{};
  std::optional<std::string> supportingEvidenceSummary{};
  double confidenceScore = 0;
  std::string boundaryReasonStart{};
  std::string boundaryReasonEnd{};  // for example "end_of_timeline"
  std::string mergeStrategy{};
  std::string reviewState{};
  std::vector<std::string> sourceSpanIds{};  // in span order
  std::string provenanceJson{};

  bool operator==(const DerivedActivitySession&) const = default;
};

enum class FinalTimeEntryStatus { draft, confirmed, synced };
template <>
struct EnumNames<FinalTimeEntryStatus> {
  static constexpr std::string_view typeName = "FinalTimeEntryStatus";
  static constexpr std::array<std::string_view, 3> names = {"draft", "confirmed", "synced"};
};

struct FinalTimeEntryDraft {
  std::string entryId{};
  std::string sessionId{};
  std::optional<std::string> workspaceId{};
  std::optional<std::string> projectId{};
  std::optional<std::string> taskId{};
  std::optional<std::string> taskKey{};
  std::string description{};
  Instant startAt{};
  Instant endAt{};
  std::int64_t durationSeconds = 0;
  FinalTimeEntryStatus status = FinalTimeEntryStatus::draft;
  double sourceConfidence = 0;
  TextSet anomalyFlags{};  // for example "open_session"
  std::string localProvenance{};

  bool operator==(const FinalTimeEntryDraft&) const = default;
};

// The builder's drafts; sessions that yield none are not carried.
class FinalTimeEntryDraftBatch {
 public:
  explicit FinalTimeEntryDraftBatch(std::vector<FinalTimeEntryDraft> drafts) : drafts_(std::move(drafts)) {}
  const std::vector<FinalTimeEntryDraft>& drafts() const { return drafts_; }

 private:
  std::vector<FinalTimeEntryDraft> drafts_;
};

enum class EvidenceSourceKind { localHeuristic };
template <>
struct EnumNames<EvidenceSourceKind> {
  static constexpr std::string_view typeName = "EvidenceSourceKind";
  static constexpr std::array<std::string_view, 1> names = {"localHeuristic"};
};

enum class EvidenceType {
  appActivity,
  breakHint,
  browserDomain,
  documentActivity,
  editorActivity,
  privacyHint,
  terminalActivity,
};
template <>
struct EnumNames<EvidenceType> {
  static constexpr std::string_view typeName = "EvidenceType";
  static constexpr std::array<std::string_view, 7> names = {"appActivity",      "breakHint",      "browserDomain",
                                                            "documentActivity", "editorActivity", "privacyHint",
                                                            "terminalActivity"};
};

enum class EvidencePrivacyScope { localOnly, sessionVisible };
template <>
struct EnumNames<EvidencePrivacyScope> {
  static constexpr std::string_view typeName = "EvidencePrivacyScope";
  static constexpr std::array<std::string_view, 2> names = {"localOnly", "sessionVisible"};
};

struct EvidenceRecord {
  std::string evidenceId{};
  Instant observedAt{};
  EvidenceSourceKind sourceKind = EvidenceSourceKind::localHeuristic;
  std::string sourceKey{};
  std::string subjectRef{};
  EvidenceType evidenceType = EvidenceType::appActivity;
  std::string valueJson{};
  double confidenceScore = 0;
  EvidencePrivacyScope privacyScope = EvidencePrivacyScope::localOnly;
  std::string provenanceJson{};

  bool operator==(const EvidenceRecord&) const = default;
};

}  // namespace qv::tracking
