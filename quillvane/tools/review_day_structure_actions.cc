#include "quillvane/tools/review_day_structure_actions.h"

#include <iostream>
#include <memory>
#include <stdexcept>

#include "base/async/run.h"
#include "base/time/iso8601.h"
#include "quillvane_autotracking/activity_curation.h"

namespace qv::review_day {
namespace {

using namespace autotracking;

std::vector<std::string> splitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(separator, from);
    parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

std::string argumentsOf(const std::string& action, const std::string& prefix) {
  return action.substr(prefix.size());
}

}  // namespace

bool isStructureAction(const std::string& action) {
  return action == "undo" || action.starts_with("split:") || action.starts_with("merge:") ||
         action.starts_with("curate:");
}

std::string boundariesText(const AutotrackingReviewSpan& span) {
  std::string text;
  for (Instant boundary : span.boundaries) text += (text.empty() ? "" : ",") + formatIso8601Utc(boundary);
  return " boundaries=" + (text.empty() ? std::string("-") : text);
}

void StructureActions::run(const std::string& action) {
  if (action == "undo") {
    undo();
  } else if (action.starts_with("split:")) {
    split(argumentsOf(action, "split:"));
  } else if (action.starts_with("merge:")) {
    merge(argumentsOf(action, "merge:"));
  } else if (action.starts_with("curate:")) {
    curate(argumentsOf(action, "curate:"));
  } else {
    throw std::invalid_argument("unknown action " + action);
  }
}

void StructureActions::split(const std::string& arguments) {
  const std::size_t at = arguments.rfind('@');
  if (at == std::string::npos || at == 0) throw std::invalid_argument("split needs ID@INSTANT");
  const std::string id = arguments.substr(0, at);
  const Instant instant = parseIso8601(arguments.substr(at + 1));
  AutotrackingReviewUndoAction taken;
  runTask(service_.splitSuggestion(id, instant, [&taken](AutotrackingReviewUndoAction action) { taken = action; }));
  if (taken) undo_.emplace_back("split " + id, taken);
  std::cout << "split " << id << " " << formatIso8601Utc(instant) << "\n";
}

void StructureActions::merge(const std::string& arguments) {
  std::string list = arguments;
  const bool confirmed = list.ends_with("!");
  if (confirmed) list.pop_back();
  const std::vector<std::string> ids = splitAt(list, ',');
  AutotrackingReviewUndoAction taken;
  runTask(service_.mergeSuggestions(ids, confirmed, [&taken](AutotrackingReviewUndoAction action) { taken = action; }));
  if (taken) undo_.emplace_back("merge " + list, taken);
  std::cout << "merge " << list << "\n";
}

void StructureActions::curate(const std::string& arguments) {
  const std::vector<std::string> parts = splitAt(arguments, '/');
  if (parts.size() != 3) throw std::invalid_argument("curate needs ID/CONSTITUENT/OPERATION");
  const QuillvaneAutotrackingActivityCurationOperation operation = parseActivityCurationOperation(parts[2]);
  const AutotrackingActivityCurationReceipt receipt =
      runTask(service_.curateActivity(parts[1], std::nullopt, operation, parts[0]));
  std::shared_ptr<AutotrackingReviewService> service = service_.shared_from_this();
  undo_.emplace_back("curate " + parts[1], [service, receipt] { return service->restoreActivityCuration(receipt); });
  std::cout << "curate " << parts[0] << " " << parts[1] << " " << parts[2] << " "
            << receipt.curation.duration.count() / 1000000 << "s\n";
}

void StructureActions::undo() {
  if (undo_.empty()) throw std::invalid_argument("nothing to undo");
  const auto [label, action] = undo_.back();
  undo_.pop_back();
  runTask(action());
  std::cout << "undo " << label << "\n";
}

}  // namespace qv::review_day
