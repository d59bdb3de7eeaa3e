#include "quillvane/services/autotracking/review/suggestion_identity.h"

#include <nlohmann/json.hpp>

#include "base/ids/uuid.h"

namespace qv::autotracking {
namespace {

std::string micros(Instant at) { return std::to_string(at.micros()); }

// Invalid UTF-8 cannot reach here from the capture (it is replaced where it
// enters); replacing keeps a load from failing should it ever.
std::string compactJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string autotrackingDerivedId(const std::string& name) { return Uuid::v5(Uuid::namespaceUrl(), name).toString(); }

std::string autotrackingRunningSuggestionId(const std::string& profileId, const std::string& sessionId, Instant start) {
  return autotrackingDerivedId("quillvane:autotracking-running:" + profileId + ":" + sessionId + ":" + micros(start));
}

std::string autotrackingPostDismissalSuggestionId(const std::string& profileId, const std::string& sessionId,
                                                  Instant pieceStart, Instant remainderStart,
                                                  const std::optional<std::string>& scope) {
  std::string name = "quillvane:autotracking-post-dismissal:" + profileId + ":" + sessionId + ":" + micros(pieceStart) +
                     ":" + micros(remainderStart);
  if (scope) name += ":" + *scope;
  return autotrackingDerivedId(name);
}

std::string autotrackingReviewOwnershipKey(const std::string& profileId, const std::string& reviewInterpretation,
                                           Instant start, const std::optional<std::string>& operationId,
                                           const std::optional<std::string>& sessionId,
                                           const std::optional<std::string>& conflictingSourceAnchor) {
  nlohmann::json key = nlohmann::json::array();
  key.push_back(profileId);
  key.push_back(reviewInterpretation);
  key.push_back(start.micros());
  key.push_back(operationId ? nlohmann::json(*operationId) : nlohmann::json(nullptr));
  if (sessionId) key.push_back(*sessionId);
  if (conflictingSourceAnchor) key.push_back(nlohmann::json::array({"rawSource", *conflictingSourceAnchor}));
  return compactJson(key);
}

std::string autotrackingReviewOwnerId(const std::string& ownershipKey) {
  return autotrackingDerivedId("quillvane:review-owner:" + ownershipKey);
}

std::string autotrackingReviewResidualId(const std::string& ownershipKey, Instant residualStart,
                                         const std::optional<Instant>& endMarker) {
  return autotrackingDerivedId("quillvane:autotracking-preview-residual:" + ownershipKey + ":" + micros(residualStart) +
                               ":" + (endMarker ? micros(*endMarker) : std::string("naturalEnd")));
}

std::string autotrackingKeptRecordOwnershipKey(const std::string& ownershipKey, const std::string& recordId) {
  return compactJson(nlohmann::json::array({ownershipKey, recordId}));
}

}  // namespace qv::autotracking
