// Derives typed evidence from spans alone, whatever source captured them: a
// visit to a web host, terminal, editor, document or application work, a
// break, or private time, each with a confidence, a privacy scope, a value
// object and provenance. At most a privacy hint, a break hint and one content
// record per span. Stateless and pure.
#pragma once

#include <string_view>
#include <vector>

#include "tracking_contracts/projection_records.h"

namespace qv::tracking {

inline constexpr std::string_view kSourceAgnosticEvidenceRulesetVersion = "source_agnostic_evidence.v1";

class SourceAgnosticEvidenceProducer {
 public:
  // The records of all spans, by observed time, then id.
  static std::vector<EvidenceRecord> produce(const std::vector<RawActivitySpan>& spans);
  // The same over a selection of spans, so a caller that leaves some out
  // need not copy the others.
  static std::vector<EvidenceRecord> produce(const std::vector<const RawActivitySpan*>& spans);
};

}  // namespace qv::tracking
