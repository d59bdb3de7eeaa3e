// The selected evidence in the inspector panel and its toggle.
#include "quillvane/screens/tracker/timeline/timeline_inspector.h"

#include "quillvane/screens/tracker/timeline/timeline_inspector_parts.h"

namespace qv {

using namespace inspector_parts;

void TimelineInspectorPanel::refreshEvidence(const ProductionTimelineSpan& span) {
  const bool shown = span.constituents.empty() || evidence_expanded_;
  if (!shown) {
    if (evidence_card_) evidence_slot_.remove(*evidence_card_);
    evidence_card_.reset();
    return;
  }
  if (evidence_card_) {
    evidence_card_->update(span);
    return;
  }
  ProductionSelectedEvidenceCardInputs in;
  in.controller = controller_;
  in.setActionScope = [this, alive = alive_](std::optional<TimelineEvidenceScope> scope) {
    if (!*alive || !inputs_.onActionScopeChanged) return;
    if (!scope) {
      inputs_.onActionScopeChanged(std::nullopt);
      return;
    }
    inputs_.onActionScopeChanged(TimelineInspectorActionScope{scope->id, scope->start, scope->end});
  };
  in.showNotice = inputs_.showNotice;
  evidence_card_ = std::make_unique<ProductionSelectedEvidenceCard>(std::move(in), span);
  evidence_slot_.pack_start(*evidence_card_, false, false);
  evidence_card_->show_all();
}

void TimelineInspectorPanel::toggleEvidence() {
  const std::optional<ProductionTimelineSpan> span = selected();
  if (!span || span->constituents.empty()) return;
  heading_.grab_focus();
  if (inputs_.onEvidenceExpandedChanged) inputs_.onEvidenceExpandedChanged(!evidence_expanded_);
}

}  // namespace qv
