// The review store's decision documents: a stored suggestion with its pending
// mapping, decision coverage, absorbed provenance and evidence constituents,
// and the captured-coverage codec they embed. Encoding is deterministic
// (compact JSON, members in a fixed order, instants in one text form), so
// two values are the same decision exactly when their texts are equal, and
// SQL may compare the stored instant texts. Reading fails as a whole with a
// tracking::TypeError, FormatError or ArgumentError.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/text/utf16_order.h"
#include "base/time/instant.h"
#include "tracking_contracts/json_reading.h"
#include "tracking_contracts/review_source_coverage.h"

namespace qv::autotracking {

using Json = tracking::Json;
using tracking::ReviewSourceCoverage;
using CapturedCoverage = std::vector<ReviewSourceCoverage>;

// The review documents' instant text: UTC, three fraction digits, six when
// the microseconds within the millisecond are not zero, then "Z". Access
// documents write six digits always; the two forms must not be mixed, since
// review queries compare this text.
std::string reviewInstantText(Instant at);
// Compact JSON text of a review document.
std::string encodeReviewJson(const Json& document);
// The review document stored as `text`; FormatError when it is no JSON.
Json parseReviewJson(const std::string& text);

// --- Captured coverage

Json encodeAutotrackingCapturedCoverage(const CapturedCoverage& coverage);
// Null or absent (nullptr) is empty; anything but an array of well-formed
// items fails.
CapturedCoverage decodeAutotrackingCapturedCoverage(const Json* value);
// The coverage when every item lies within [start, end); FormatError
// "Captured coverage must belong to its source draft." otherwise.
CapturedCoverage validateAutotrackingCapturedCoverage(const CapturedCoverage& coverage, Instant start, Instant end);
// Items cut to [start, end), in their order; items that only touch it go.
CapturedCoverage clipAutotrackingCapturedCoverage(const CapturedCoverage& coverage, Instant start, Instant end);

// --- Parts of a stored suggestion

// A portion of captured source that a decision covers. sourceSuggestionId
// is "" where coverage is derived only to be compared.
struct AutotrackingSourceDecisionCoverage {
  std::string sourceSuggestionId{};
  std::string sourceSessionId{};
  Instant startAt{};
  Instant endAt{};
  std::vector<std::string> sourceSpanIds{};
  std::optional<std::string> sourceEventStartId{};

  Json toJson() const;
  static AutotrackingSourceDecisionCoverage fromJson(const Json& json);
  bool operator==(const AutotrackingSourceDecisionCoverage&) const = default;
};

// One evidence constituent; also the accepted-Epoch evidence document.
struct AutotrackingReviewConstituent {
  std::string id{};
  Instant startAt{};
  Instant endAt{};
  std::string displayTitle{};
  std::string displayApp{};
  std::string visualGroupId{};
  bool titleHidden = false;
  bool privacyProtected = false;
  std::optional<std::string> representativeFrameEvidenceId{};
  std::optional<std::string> representativeFrameReferenceId{};

  Json toJson() const;
  static AutotrackingReviewConstituent fromJson(const Json& json);
  bool operator==(const AutotrackingReviewConstituent&) const = default;
};

// A suggestion absorbed into the one that carries it. Absent covered bounds
// mean the source bounds.
struct AutotrackingAbsorbedSuggestionProvenance {
  CapturedCoverage sourceCoverage{};
  std::string suggestionId{};
  std::string sourceSessionId{};
  Instant sourceStartAt{};
  Instant sourceEndAt{};
  std::string localProvenance{};
  std::optional<Instant> coveredStartAt{};
  std::optional<Instant> coveredEndAt{};
  std::vector<Instant> boundaries{};
  std::vector<AutotrackingReviewConstituent> constituents{};

  Json toJson() const;
  static AutotrackingAbsorbedSuggestionProvenance fromJson(const Json& json);
  bool operator==(const AutotrackingAbsorbedSuggestionProvenance&) const = default;
};

struct AutotrackingResolvedBilling {
  std::optional<bool> isBillable{};

  Json toJson() const;
  static AutotrackingResolvedBilling fromJson(const Json& json);
  bool operator==(const AutotrackingResolvedBilling&) const = default;
};

// What the user set for a suggestion before deciding on it.
struct AutotrackingPendingMapping {
  std::string title{};
  std::string body{};
  std::optional<std::string> project{};
  std::optional<std::string> workspaceId{};
  std::optional<bool> isBillable{};
  Duration startNudge{0};
  Duration endNudge{0};

  // Replaces what is given; cannot clear anything.
  AutotrackingPendingMapping copyWith(std::optional<std::string> title, std::optional<Duration> startNudge = {},
                                      std::optional<Duration> endNudge = {}) const;
  bool operator==(const AutotrackingPendingMapping&) const = default;
};

enum class AutotrackingReviewDecisionState { pending, dismissed, prepared, accepted };
// "pending", "dismissed", "prepared" or "accepted": the state column's text.
const char* reviewDecisionStateName(AutotrackingReviewDecisionState state);

using DetachedEvidenceIds = std::set<std::string, Utf16Less>;

// --- The stored suggestion

// The user's decision about one suggestion and what the suggestion was when
// they last acted on it. Immutable: changes are copies (copyWith), which can
// replace fields but never clear one. The source start, the lineage and the
// fragment fields are fixed at construction.
class AutotrackingStoredSuggestion {
 public:
  struct Fields {
    std::string sourceSessionId{};
    // None: the source session and the source start.
    std::optional<std::string> sourceLineageSessionId{};
    Instant sourceStartAt{};
    std::optional<Instant> sourceLineageStartAt{};
    Instant sourceEndAt{};
    std::string localProvenance{};
    bool isRunning = false;
    CapturedCoverage sourceCoverage{};
    std::optional<std::string> reviewInterpretation{};
    std::optional<std::string> reviewOwnershipKey{};
    bool mappingSaved = false;
    bool runningOwner = false;
    AutotrackingPendingMapping pending{};
    std::optional<std::string> epochId{};
    bool accepted = false;
    bool dismissed = false;
    DetachedEvidenceIds detachedEvidenceIds{};
    std::vector<AutotrackingSourceDecisionCoverage> sourceDecisionCoverage{};
    // Kept verbatim; always an object when present.
    std::optional<Json> acceptanceUndo{};
    std::optional<AutotrackingResolvedBilling> resolvedBilling{};
    std::vector<Instant> boundaries{};
    std::vector<AutotrackingReviewConstituent> constituents{};
    std::vector<AutotrackingAbsorbedSuggestionProvenance> absorbedProvenance{};
    std::optional<std::string> fragmentOfSuggestionId{};
    std::optional<Instant> fragmentStartAt{};
    std::optional<Instant> fragmentEndAt{};
    std::optional<double> confidence{};
  };

  // The replaceable fields; what is left empty keeps its value.
  struct Changes {
    std::optional<std::vector<AutotrackingAbsorbedSuggestionProvenance>> absorbedProvenance{};
    std::optional<Json> acceptanceUndo{};
    std::optional<bool> accepted{};
    std::optional<std::vector<Instant>> boundaries{};
    std::optional<double> confidence{};
    std::optional<std::vector<AutotrackingReviewConstituent>> constituents{};
    std::optional<DetachedEvidenceIds> detachedEvidenceIds{};
    std::optional<bool> dismissed{};
    std::optional<std::string> epochId{};
    std::optional<bool> isRunning{};
    std::optional<std::string> localProvenance{};
    std::optional<bool> mappingSaved{};
    std::optional<AutotrackingPendingMapping> pending{};
    std::optional<AutotrackingResolvedBilling> resolvedBilling{};
    std::optional<std::string> reviewInterpretation{};
    std::optional<std::string> reviewOwnershipKey{};
    std::optional<bool> runningOwner{};
    std::optional<CapturedCoverage> sourceCoverage{};
    std::optional<std::vector<AutotrackingSourceDecisionCoverage>> sourceDecisionCoverage{};
    std::optional<Instant> sourceEndAt{};
    std::optional<std::string> sourceSessionId{};
  };

  explicit AutotrackingStoredSuggestion(Fields fields);

  AutotrackingStoredSuggestion copyWith(Changes changes) const;

  Json toJson() const;
  std::string toJsonText() const { return encodeReviewJson(toJson()); }
  static AutotrackingStoredSuggestion fromJson(const Json& json);

  // accepted, else prepared (an Epoch id), else dismissed, else pending.
  AutotrackingReviewDecisionState state() const;

  const std::string& sourceSessionId() const { return f_.sourceSessionId; }
  const std::string& sourceLineageSessionId() const { return *f_.sourceLineageSessionId; }
  Instant sourceStartAt() const { return f_.sourceStartAt; }
  Instant sourceLineageStartAt() const { return *f_.sourceLineageStartAt; }
  Instant sourceEndAt() const { return f_.sourceEndAt; }
  const std::string& localProvenance() const { return f_.localProvenance; }
  bool isRunning() const { return f_.isRunning; }
  const CapturedCoverage& sourceCoverage() const { return f_.sourceCoverage; }
  const std::optional<std::string>& reviewInterpretation() const { return f_.reviewInterpretation; }
  const std::optional<std::string>& reviewOwnershipKey() const { return f_.reviewOwnershipKey; }
  bool mappingSaved() const { return f_.mappingSaved; }
  bool runningOwner() const { return f_.runningOwner; }
  const AutotrackingPendingMapping& pending() const { return f_.pending; }
  const std::optional<std::string>& epochId() const { return f_.epochId; }
  bool accepted() const { return f_.accepted; }
  bool dismissed() const { return f_.dismissed; }
  const DetachedEvidenceIds& detachedEvidenceIds() const { return f_.detachedEvidenceIds; }
  const std::vector<AutotrackingSourceDecisionCoverage>& sourceDecisionCoverage() const {
    return f_.sourceDecisionCoverage;
  }
  const std::optional<Json>& acceptanceUndo() const { return f_.acceptanceUndo; }
  const std::optional<AutotrackingResolvedBilling>& resolvedBilling() const { return f_.resolvedBilling; }
  const std::vector<Instant>& boundaries() const { return f_.boundaries; }
  const std::vector<AutotrackingReviewConstituent>& constituents() const { return f_.constituents; }
  const std::vector<AutotrackingAbsorbedSuggestionProvenance>& absorbedProvenance() const {
    return f_.absorbedProvenance;
  }
  const std::optional<std::string>& fragmentOfSuggestionId() const { return f_.fragmentOfSuggestionId; }
  const std::optional<Instant>& fragmentStartAt() const { return f_.fragmentStartAt; }
  const std::optional<Instant>& fragmentEndAt() const { return f_.fragmentEndAt; }
  const std::optional<double>& confidence() const { return f_.confidence; }

 private:
  Fields f_{};
};

// Whether two stored suggestions are the same decision: their encoded texts
// are equal, so list order, the pending mapping and the undo record count.
bool sameAutotrackingDecision(const AutotrackingStoredSuggestion& a, const AutotrackingStoredSuggestion& b);

}  // namespace qv::autotracking
