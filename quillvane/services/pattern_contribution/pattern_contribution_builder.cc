#include "quillvane/services/pattern_contribution/pattern_contribution_builder.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/ids/uuid.h"
#include "base/text/utf16_order.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

using OJson = nlohmann::ordered_json;
using Kind = AutotrackingContributionOperationKind;
using Operation = AutotrackingContributionOperation;
using Window = AutotrackingContributionSourceWindow;

// --- Operations the review implies but did not store

bool someStored(const std::vector<Operation>& operations, Kind kind, const std::vector<std::string>& ids) {
  return std::any_of(operations.begin(), operations.end(), [&](const Operation& operation) {
    if (operation.kind != kind) return false;
    const auto& sources = operation.sourceSuggestionIds;
    return std::all_of(ids.begin(), ids.end(),
                       [&](const std::string& id) { return std::find(sources.begin(), sources.end(), id) != sources.end(); });
  });
}

Operation impliedOperation(std::string id, Kind kind, std::vector<std::string> sources,
                           std::vector<std::string> results, std::vector<Window> windows, Instant start, Instant end) {
  Operation operation;
  operation.operationId = std::move(id);
  operation.kind = kind;
  operation.sourceSuggestionIds = std::move(sources);
  operation.resultSuggestionIds = std::move(results);
  operation.sourceWindows = std::move(windows);
  operation.sourceStartAt = start;
  operation.sourceEndAt = end;
  return operation;
}

Operation impliedMerge(const std::string& suggestionId, const AutotrackingStoredSuggestion& decision) {
  std::vector<std::string> sources = {suggestionId};
  std::vector<Window> windows = {{decision.sourceStartAt(), decision.sourceEndAt()}};
  Instant start = decision.sourceStartAt();
  Instant end = decision.sourceEndAt();
  for (const AutotrackingAbsorbedSuggestionProvenance& absorbed : decision.absorbedProvenance()) {
    sources.push_back(absorbed.suggestionId);
    windows.push_back({absorbed.sourceStartAt, absorbed.sourceEndAt});
    start = std::min(start, absorbed.sourceStartAt);
    end = std::max(end, absorbed.sourceEndAt);
  }
  return impliedOperation("retained-merge-" + suggestionId, Kind::merge, std::move(sources), {suggestionId},
                          std::move(windows), start, end);
}

// --- The document

struct Group {
  std::string id;
  std::vector<std::string> activityIds;
};

std::string membershipKey(std::vector<std::string> activityIds) {
  std::sort(activityIds.begin(), activityIds.end(),
            [](const std::string& a, const std::string& b) { return compareUtf16(a, b) < 0; });
  std::string key;
  for (const std::string& id : activityIds) {
    if (!key.empty()) key += ',';
    key += id;
  }
  return key;
}

OJson arrayOf(const std::vector<OJson>& items) {
  OJson array = OJson::array();
  for (const OJson& item : items) array.push_back(item);
  return array;
}

bool namesSuggestedGroup(const std::string& reference) { return reference.starts_with("s"); }

OJson groupJson(const Group& group) {
  OJson json;
  json["id"] = group.id;
  json["activity_ids"] = group.activityIds;
  return json;
}

class ContributionAssembly {
 public:
  explicit ContributionAssembly(const PatternContributionProjection& projection) : projection_(projection) {
    for (std::size_t i = 0; i < projection.suggestedGroups.size(); ++i) {
      const PatternContributionSuggestedGroup& group = projection.suggestedGroups[i];
      suggested_.push_back({group.id, group.activityIds});
      projection_by_key_[group.sourceKey] = i;
    }
  }

  void apply(const Operation& operation) {
    std::optional<Resolved> resolved = resolveAll(operation);
    if (!resolved) return;
    switch (operation.kind) {
      case Kind::accept:
        return applyAccept(*resolved);
      case Kind::merge:
        return applyMerge(operation, *resolved);
      case Kind::split:
        return applySplit(operation, *resolved);
      case Kind::excludeRemovedTime:
        return applyExclude(*resolved);
      case Kind::deleteResult:
        return applyDelete(*resolved);
    }
  }

  PatternContributionDraft finish() {
    const std::string submissionId = Uuid::generateV4().toHex();
    if (!isPatternContributionIdentity(submissionId)) throw tracking::FormatError(kInvalidSubmissionIdentityMessage);
    if (reviews_.size() > kContributionMaxRelationships || results_.size() > kContributionMaxRelationships ||
        corrections_.size() > kContributionMaxRelationships) {
      throw tracking::FormatError(kRelationshipLimitMessage);
    }
    std::map<std::string, std::string> renumbered;
    OJson suggested = OJson::array();
    for (const Group& group : suggested_) {
      if (consumed_.contains(group.id)) continue;
      const std::string id = "s" + std::to_string(suggested.size() + 1);
      renumbered[group.id] = id;
      suggested.push_back(groupJson({id, group.activityIds}));
    }
    auto renumber = [&](OJson& reference) {
      const std::string old = reference.get<std::string>();
      if (!namesSuggestedGroup(old)) return;
      const auto found = renumbered.find(old);
      // A group that turned out to be a result has no number left.
      if (found == renumbered.end()) throw tracking::FormatError(kRetainedResultUnresolvedMessage);
      reference = found->second;
    };
    for (OJson& review : reviews_) renumber(review["suggested_group_id"]);
    for (OJson& correction : corrections_) {
      for (OJson& source : correction["source_group_ids"]) renumber(source);
    }

    OJson document;
    document["schema_version"] = kPatternContributionSchema;
    document["submission_id"] = submissionId;
    document["activities"] = OJson::array();
    for (const PatternContributionProjectedActivity& activity : projection_.activities) {
      document["activities"].push_back(activity.toJson());
    }
    document["suggested_groups"] = std::move(suggested);
    document["reviews"] = arrayOf(reviews_);
    document["result_groups"] = OJson::array();
    for (const Group& result : results_) document["result_groups"].push_back(groupJson(result));
    document["corrections"] = arrayOf(corrections_);
    PatternContributionDraft draft(std::move(document));
    if (draft.requestBytes().size() > kContributionMaxBytes) throw tracking::FormatError(kContributionSizeMessage);
    return draft;
  }

 private:
  struct Resolved {
    std::vector<std::string> references;
    std::vector<Group> groups;
  };

  // --- Building blocks

  std::vector<std::string> activitiesIn(Instant start, Instant end) const {
    std::vector<std::string> ids;
    for (const PatternContributionProjectedActivity& activity : projection_.activities) {
      if (activity.startAt < end && activity.endAt > start) ids.push_back(activity.id);
    }
    return ids;
  }

  static std::vector<Window> windowsOf(const Operation& operation) {
    if (!operation.sourceWindows.empty()) return operation.sourceWindows;
    return {{operation.sourceStartAt, operation.sourceEndAt}};
  }

  const PatternContributionSuggestedGroup* projectionGroupFor(const std::string& suggestionId) const {
    const auto found = projection_by_key_.find(suggestionId);
    return found == projection_by_key_.end() ? nullptr : &projection_.suggestedGroups[found->second];
  }

  std::vector<Group> projectionGroupsOf(const std::vector<std::string>& suggestionIds) const {
    std::vector<Group> groups;
    for (const std::string& id : suggestionIds) {
      if (const PatternContributionSuggestedGroup* group = projectionGroupFor(id)) {
        groups.push_back({group->id, group->activityIds});
      }
    }
    return groups;
  }

  std::string addResultGroup(const std::vector<Group>& groups) {
    std::vector<std::string> activityIds;
    std::set<std::string> seen;
    for (const Group& group : groups) {
      for (const std::string& id : group.activityIds) {
        if (seen.insert(id).second) activityIds.push_back(id);
      }
    }
    if (activityIds.empty()) throw tracking::FormatError(kRetainedResultUnresolvedMessage);
    const std::string id = "r" + std::to_string(results_.size() + 1);
    result_by_membership_.try_emplace(membershipKey(activityIds), id);
    results_.push_back({id, std::move(activityIds)});
    return id;
  }

  std::vector<Group> currentResultsIn(const Operation& operation) const {
    const std::vector<std::string> inWindow = activitiesIn(operation.sourceStartAt, operation.sourceEndAt);
    std::vector<Group> groups;
    for (const PatternContributionSuggestedGroup& group : projection_.suggestedGroups) {
      if (group.activityIds.empty()) continue;
      const bool inside = std::all_of(group.activityIds.begin(), group.activityIds.end(), [&](const std::string& id) {
        return std::find(inWindow.begin(), inWindow.end(), id) != inWindow.end();
      });
      if (inside) groups.push_back({group.id, group.activityIds});
    }
    return groups;
  }

  std::vector<Group> groupsForWindows(const std::vector<Window>& windows) const {
    std::vector<Group> groups;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      std::vector<std::string> ids = activitiesIn(windows[i].startAt, windows[i].endAt);
      if (ids.empty()) continue;
      const std::string key = membershipKey(ids);
      const auto same = std::find_if(projection_.suggestedGroups.begin(), projection_.suggestedGroups.end(),
                                     [&](const auto& group) { return membershipKey(group.activityIds) == key; });
      if (same != projection_.suggestedGroups.end()) {
        groups.push_back({same->id, same->activityIds});
      } else {
        groups.push_back({"window-result-" + std::to_string(i), std::move(ids)});
      }
    }
    return groups;
  }

  // None: unresolved. FormatError: the source's window holds no activity.
  std::optional<std::pair<std::string, Group>> resolveSource(const Operation& operation,
                                                            const std::vector<Window>& windows, std::size_t j) {
    const std::string& suggestionId = operation.sourceSuggestionIds[j];
    if (const PatternContributionSuggestedGroup* group = projectionGroupFor(suggestionId)) {
      const auto result = result_by_membership_.find(membershipKey(group->activityIds));
      const std::string reference = result != result_by_membership_.end() ? result->second : group->id;
      return std::pair{reference, Group{group->id, group->activityIds}};
    }
    if (windows.size() != operation.sourceSuggestionIds.size()) return std::nullopt;
    std::vector<std::string> ids = activitiesIn(windows[j].startAt, windows[j].endAt);
    if (ids.empty()) throw tracking::FormatError(kRetainedSourceUnresolvedMessage);
    const auto result = result_by_membership_.find(membershipKey(ids));
    if (result != result_by_membership_.end()) return std::pair{result->second, Group{result->second, std::move(ids)}};
    auto made = window_groups_.find(suggestionId);
    if (made == window_groups_.end()) {
      Group group{"s" + std::to_string(suggested_.size() + 1), std::move(ids)};
      suggested_.push_back(group);
      made = window_groups_.emplace(suggestionId, std::move(group)).first;
    }
    return std::pair{made->second.id, made->second};
  }

  std::optional<Resolved> resolveAll(const Operation& operation) {
    const std::vector<Window> windows = windowsOf(operation);
    Resolved resolved;
    for (std::size_t j = 0; j < operation.sourceSuggestionIds.size(); ++j) {
      std::optional<std::pair<std::string, Group>> source;
      try {
        source = resolveSource(operation, windows, j);
      } catch (const tracking::FormatError&) {
        return std::nullopt;
      }
      if (!source) return std::nullopt;
      resolved.references.push_back(std::move(source->first));
      resolved.groups.push_back(std::move(source->second));
    }
    return resolved;
  }

  // --- Reviews and corrections

  void appendReview(const std::string& reference, std::optional<std::vector<std::string>> results) {
    OJson review;
    review["suggested_group_id"] = reference;
    review["outcome"] = results ? "corrected" : "accepted";
    if (results) review["result_group_ids"] = *results;
    reviews_.push_back(std::move(review));
  }

  // Replaces whatever the group's earlier reviews said.
  void reviewCorrected(const std::string& reference, const std::vector<std::string>& results) {
    std::erase_if(reviews_, [&](const OJson& review) { return review.at("suggested_group_id") == reference; });
    reviewed_.insert(reference);
    appendReview(reference, results);
  }

  void appendCorrection(const char* kind, const std::vector<std::string>& sources,
                        const std::vector<std::string>& results) {
    OJson correction;
    correction["kind"] = kind;
    correction["source_group_ids"] = sources;
    correction["result_group_ids"] = results;
    corrections_.push_back(std::move(correction));
  }

  static const std::string& singleReference(const Resolved& resolved, const char* kind) {
    if (resolved.references.size() != 1) {
      throw tracking::FormatError(std::string("A retained ") + kind + " operation must have exactly one source.");
    }
    return resolved.references.front();
  }

  // --- The five kinds

  void applyAccept(const Resolved& resolved) {
    const std::string& reference = singleReference(resolved, "accept");
    if (!namesSuggestedGroup(reference) || reviewed_.contains(reference)) return;
    reviewed_.insert(reference);
    appendReview(reference, std::nullopt);
  }

  void applyMerge(const Operation& operation, const Resolved& resolved) {
    if (resolved.references.size() < 2) return;
    const bool sourcesVanished =
        std::any_of(operation.sourceSuggestionIds.begin(), operation.sourceSuggestionIds.end(),
                    [&](const std::string& id) { return projectionGroupFor(id) == nullptr; });
    std::vector<Group> result;
    if (sourcesVanished) {
      result = projectionGroupsOf(operation.resultSuggestionIds);
      if (result.empty()) result = currentResultsIn(operation);
      for (const Group& group : result) consumed_.insert(group.id);
    } else {
      result = resolved.groups;
    }
    if (result.empty()) return;
    const std::string id = addResultGroup(result);
    for (const std::string& reference : resolved.references) {
      if (namesSuggestedGroup(reference)) reviewCorrected(reference, {id});
    }
    appendCorrection("merge", resolved.references, {id});
  }

  void applySplit(const Operation& operation, const Resolved& resolved) {
    std::vector<Group> results = projectionGroupsOf(operation.resultSuggestionIds);
    if (results.size() < 2 && operation.resultWindows.size() >= 2) results = groupsForWindows(operation.resultWindows);
    if (results.size() < 2) results = currentResultsIn(operation);
    if (resolved.references.size() != 1 || results.size() < 2) return;
    std::vector<std::string> ids;
    for (const Group& result : results) ids.push_back(addResultGroup({result}));
    for (const Group& result : results) {
      if (namesSuggestedGroup(result.id)) consumed_.insert(result.id);
    }
    const std::string& reference = resolved.references.front();
    if (namesSuggestedGroup(reference)) appendReview(reference, ids);
    appendCorrection("split", resolved.references, ids);
  }

  void applyExclude(const Resolved& resolved) {
    const std::string& reference = singleReference(resolved, "exclude_removed_time");
    if (namesSuggestedGroup(reference)) reviewCorrected(reference, {});
    appendCorrection("exclude_removed_time", resolved.references, {});
  }

  void applyDelete(const Resolved& resolved) {
    std::vector<std::string> activityIds;
    for (const Group& group : resolved.groups) {
      for (const std::string& id : group.activityIds) {
        if (std::find(activityIds.begin(), activityIds.end(), id) == activityIds.end()) activityIds.push_back(id);
      }
    }
    const auto existing = result_by_membership_.find(membershipKey(activityIds));
    const std::string id = existing != result_by_membership_.end() ? existing->second : addResultGroup(resolved.groups);
    appendCorrection("delete_result", {id}, {});
  }

  const PatternContributionProjection& projection_;
  std::vector<Group> suggested_;
  std::map<std::string, std::size_t> projection_by_key_;
  std::set<std::string> consumed_;
  std::map<std::string, Group> window_groups_;
  std::vector<OJson> reviews_;
  std::vector<Group> results_;
  std::vector<OJson> corrections_;
  std::set<std::string> reviewed_;
  std::map<std::string, std::string> result_by_membership_;
};

}  // namespace

std::vector<AutotrackingContributionOperation> retainedContributionOperations(
    const std::vector<AutotrackingStoredActivityCuration>& curations, const AutotrackingStoredSuggestionMap& decisions,
    const std::vector<AutotrackingContributionOperation>& operations) {
  std::vector<const AutotrackingStoredSuggestionMap::Entry*> byId;
  for (const auto& entry : decisions) byId.push_back(&entry);
  std::sort(byId.begin(), byId.end(), [](const auto* a, const auto* b) { return compareUtf16(a->first, b->first) < 0; });

  std::vector<Operation> retained;
  for (const auto* entry : byId) {
    const auto& [id, decision] = *entry;
    if (!decision.accepted()) continue;
    if (!decision.absorbedProvenance().empty()) {
      std::vector<std::string> ids = {id};
      for (const auto& absorbed : decision.absorbedProvenance()) ids.push_back(absorbed.suggestionId);
      if (!someStored(operations, Kind::merge, ids)) retained.push_back(impliedMerge(id, decision));
    } else if (!someStored(operations, Kind::accept, {id})) {
      retained.push_back(impliedOperation("retained-accept-" + id, Kind::accept, {id}, {id},
                                          {{decision.sourceStartAt(), decision.sourceEndAt()}},
                                          decision.sourceStartAt(), decision.sourceEndAt()));
    }
  }
  for (const AutotrackingStoredActivityCuration& curation : curations) {
    if (curation.operationId != "exclude_entirely") continue;
    if (someStored(operations, Kind::excludeRemovedTime, {curation.suggestionId})) continue;
    const AutotrackingStoredSuggestion* decision = decisions.find(curation.suggestionId);
    const Window window = decision != nullptr ? Window{decision->sourceStartAt(), decision->sourceEndAt()}
                                              : Window{curation.sourceStartAt, curation.sourceEndAt};
    retained.push_back(impliedOperation("retained-exclude-" + curation.correctionId, Kind::excludeRemovedTime,
                                        {curation.suggestionId}, {}, {window}, curation.sourceStartAt,
                                        curation.sourceEndAt));
  }
  retained.insert(retained.end(), operations.begin(), operations.end());
  return retained;
}

PatternContributionDraft PatternContributionBuilder::build(
    const PatternContributionProjection& projection,
    const std::vector<AutotrackingContributionOperation>& operations) const {
  ContributionAssembly assembly(projection);
  for (const Operation& operation : operations) {
    if (operation.kind != Kind::deleteResult) assembly.apply(operation);
  }
  for (const Operation& operation : operations) {
    if (operation.kind == Kind::deleteResult) assembly.apply(operation);
  }
  return assembly.finish();
}

}  // namespace qv::autotracking
