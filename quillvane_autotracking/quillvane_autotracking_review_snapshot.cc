#include "quillvane_autotracking/quillvane_autotracking_review_snapshot.h"

namespace qv::autotracking {

std::string_view nameOf(QuillvaneAutotrackingProjectionDisposition disposition) {
  switch (disposition) {
    case QuillvaneAutotrackingProjectionDisposition::unmaterialized:
      return "unmaterialized";
    case QuillvaneAutotrackingProjectionDisposition::matching:
      return "matching";
    case QuillvaneAutotrackingProjectionDisposition::legacyMissing:
      return "legacyMissing";
    case QuillvaneAutotrackingProjectionDisposition::mismatch:
      return "mismatch";
  }
  return "unmaterialized";
}

std::string_view nameOf(QuillvaneAutotrackingProjectionOutcome outcome) {
  switch (outcome) {
    case QuillvaneAutotrackingProjectionOutcome::materialized:
      return "materialized";
    case QuillvaneAutotrackingProjectionOutcome::refreshed:
      return "refreshed";
    case QuillvaneAutotrackingProjectionOutcome::rebuilt:
      return "rebuilt";
    case QuillvaneAutotrackingProjectionOutcome::reused:
      return "reused";
    case QuillvaneAutotrackingProjectionOutcome::invalidated:
      return "invalidated";
    case QuillvaneAutotrackingProjectionOutcome::none:
      return "none";
  }
  return "none";
}

Duration QuillvaneAutotrackingMaterializationDiagnostics::total() const {
  for (const auto& [name, duration] : phases) {
    if (name == "total") return duration;
  }
  return Duration(0);
}

std::optional<std::int64_t> QuillvaneAutotrackingMaterializationDiagnostics::count(std::string_view name) const {
  for (const auto& [key, value] : counts) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace qv::autotracking
