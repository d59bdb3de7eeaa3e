#include "quillvane/screens/tracker/timeline/timeline_preview.h"

#include "quillvane/utils/time_utils.h"

namespace qv {

std::string timelinePendingPreviewLabel(const ProductionTimelinePendingPreview& preview, std::size_t index) {
  std::string kind;
  switch (preview.kind) {
    case ProductionTimelinePendingMutationKind::create:
      kind = "Pending new entry";
      break;
    case ProductionTimelinePendingMutationKind::merge:
      kind = "Pending merged entry";
      break;
    case ProductionTimelinePendingMutationKind::split:
      kind = "Pending split result " + std::to_string(index + 1) + " of " + std::to_string(preview.spans.size());
      break;
    case ProductionTimelinePendingMutationKind::boundary:
      kind = "Pending boundary adjustment";
      break;
  }
  const Instant start = index < preview.spans.size() ? preview.spans[index].start : preview.start;
  const Instant end = index < preview.spans.size() ? preview.spans[index].end : preview.end;
  std::string label = kind + ", " + formatLocalClock(start) + " to " + formatLocalClock(end) + ", ";
  const bool said = preview.message && !preview.message->empty();
  label += preview.valid ? std::string("not yet saved")
                         : "invalid: " + (said ? *preview.message : std::string("adjust the proposed time"));
  if (preview.concealed) label += ", private source details remain masked";
  return label;
}

}  // namespace qv
