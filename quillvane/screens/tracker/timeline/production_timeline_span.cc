#include "quillvane/screens/tracker/timeline/production_timeline_span.h"

#include <algorithm>
#include <vector>

#include "base/text/unicode_case.h"
#include "base/text/utf16_order.h"

namespace qv {

using autotracking::AutotrackingReviewConstituent;

namespace {

bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::optional<std::string> trimmedOrNone(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = timelineTrim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string suggestionVisualIdentity(const autotracking::AutotrackingReviewSpan& suggestion) {
  if (auto project = trimmedOrNone(suggestion.pending.project)) return "project:" + *project;
  if (auto workspace = trimmedOrNone(suggestion.pending.workspaceId)) return "workspace:" + *workspace;
  if (suggestion.constituents.empty()) return "app:" + timelineTitleCategory(suggestion.pending.title);
  return "related:" + suggestion.constituents.front().visualGroupId;
}

}  // namespace

const char* nameOf(ProductionTimelineSpanKind kind) {
  return kind == ProductionTimelineSpanKind::epoch ? "epoch" : "suggestion";
}

std::string timelineTrim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isBlank(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && isBlank(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string timelineTitleCategory(const std::string& title) {
  const std::size_t at = title.find('@');
  std::string category = toLowerUnicode(timelineTrim(at == std::string::npos ? title : title.substr(0, at)));
  return category.empty() ? "general" : category;
}

std::set<std::string> ProductionTimelineSpan::lineageAtoms() const {
  if (isEpoch()) return {"epoch:" + id};
  if (constituents.empty()) return {"session:" + sourceSessionId.value_or(id)};
  std::set<std::string> atoms;
  for (const auto& constituent : constituents) atoms.insert("constituent:" + constituent.id);
  return atoms;
}

std::string ProductionTimelineSpan::lineageKey() const {
  const std::set<std::string> atomSet = lineageAtoms();
  std::vector<std::string> atoms(atomSet.begin(), atomSet.end());
  std::sort(atoms.begin(), atoms.end(), [](const std::string& a, const std::string& b) { return compareUtf16(a, b) < 0; });
  std::string key = std::string(nameOf(kind)) + ":";
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    if (i > 0) key += "|";
    key += std::to_string(utf16Length(atoms[i])) + ":" + atoms[i];
  }
  return key;
}

ProductionTimelineSpan ProductionTimelineSpan::fromEpoch(const autotracking::AutotrackingEpochSpan& epoch,
                                                         std::vector<AutotrackingReviewConstituent> evidence,
                                                         bool titleHidden, bool privacyProtected) {
  ProductionTimelineSpan span;
  span.id = epoch.epochId;
  span.kind = ProductionTimelineSpanKind::epoch;
  span.start = epoch.start;
  span.end = epoch.end;
  span.title = epoch.title;
  span.body = epoch.body;
  span.workspaceId = epoch.workspaceId;
  span.visualIdentity =
      epoch.workspaceId ? "workspace:" + *epoch.workspaceId : "epoch:" + timelineTitleCategory(epoch.title);
  span.titleHidden = titleHidden;
  span.privacyProtected = privacyProtected;
  span.isBillable = epoch.isBillable;
  span.constituents = std::move(evidence);
  span.isRunning = epoch.isRunning;
  span.baseline = epoch.baseline;
  return span;
}

ProductionTimelineSpan ProductionTimelineSpan::fromSuggestion(const autotracking::AutotrackingReviewSpan& suggestion) {
  ProductionTimelineSpan span;
  span.id = suggestion.id;
  span.kind = ProductionTimelineSpanKind::suggestion;
  span.start = suggestion.start + suggestion.pending.startNudge;
  span.end = suggestion.end + suggestion.pending.endNudge;
  span.title = suggestion.pending.title;
  span.body = suggestion.pending.body;
  span.workspaceId = suggestion.pending.workspaceId;
  span.project = suggestion.pending.project;
  span.visualIdentity = suggestionVisualIdentity(suggestion);
  for (const auto& constituent : suggestion.constituents) {
    span.titleHidden = span.titleHidden || constituent.titleHidden;
    span.privacyProtected = span.privacyProtected || constituent.privacyProtected;
  }
  span.isBillable = suggestion.pending.isBillable;
  span.sourceSessionId = suggestion.sourceSessionId;
  span.boundaries = suggestion.boundaries;
  span.constituents = suggestion.constituents;
  span.startNudge = suggestion.pending.startNudge;
  span.endNudge = suggestion.pending.endNudge;
  span.isRunning = suggestion.isRunning;
  return span;
}

std::vector<AutotrackingReviewConstituent> clipEpochEvidence(const std::vector<AutotrackingReviewConstituent>& evidence,
                                                             Instant start, Instant end) {
  std::vector<AutotrackingReviewConstituent> clipped;
  for (const auto& constituent : evidence) {
    if (constituent.startAt >= end || constituent.endAt <= start) continue;
    AutotrackingReviewConstituent kept = constituent;
    kept.startAt = std::max(kept.startAt, start);
    kept.endAt = std::min(kept.endAt, end);
    clipped.push_back(std::move(kept));
  }
  return clipped;
}

bool timelineSpanOrder(const ProductionTimelineSpan& a, const ProductionTimelineSpan& b) {
  if (a.start != b.start) return a.start < b.start;
  if (a.end != b.end) return a.end < b.end;
  if (a.kind != b.kind) return a.isEpoch();
  return compareUtf16(a.id, b.id) < 0;
}

}  // namespace qv
