#include "tracking_pipeline/projection/raw_span_sessionizer.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "base/text/utf16_order.h"
#include "tracking_pipeline/projection/projection_text.h"

namespace qv::tracking {

using namespace projection;
namespace {

using std::chrono::seconds;
using ContextKey = std::optional<std::string>;

const std::string kWork = "work";
const std::string kBreak = "break";
const std::string kPrivate = "private";
const std::string kUncertain = "uncertain";

const std::string kIsolatedBoundary = "isolated_boundary";
const std::string kMergedCompatible = "merged_compatible_spans";
const std::string kAbsorbedInterruption = "absorbed_short_interruption";
const std::string kAbsorbedFocusCluster = "absorbed_short_focus_cluster";
const std::string kWorkActivityCluster = "work_activity_cluster";

constexpr std::int64_t kHardIdleSeconds = 600;
constexpr std::int64_t kAbsorbableSeconds = 300;

ContextKey contextKeyOf(const RawActivitySpan& s) {
  if (s.normalizedSubjectFingerprint) return s.normalizedSubjectFingerprint;
  if (s.appId) return s.appId;
  return s.appNameDisplay;
}

bool has(const RawActivitySpan& s, PrivacyRuleAction action) { return s.matchedPrivacyActions.contains(action); }

bool isPrivateSpan(const RawActivitySpan& s) {
  return s.activityKind == RawActivityKind::private_ || has(s, PrivacyRuleAction::forcePrivateSession);
}
bool isBreakSpan(const RawActivitySpan& s) { return has(s, PrivacyRuleAction::countAsBreak); }
bool isIdleOrLocked(const RawActivitySpan& s) {
  return s.activityKind == RawActivityKind::idle || s.activityKind == RawActivityKind::locked;
}
bool isHardBoundary(const RawActivitySpan& s) {
  return s.activityKind == RawActivityKind::locked ||
         (s.activityKind == RawActivityKind::idle && s.durationSeconds >= kHardIdleSeconds);
}

bool isWorkSpan(const RawActivitySpan& s) {
  return s.activityKind == RawActivityKind::foreground && s.suggestionPolicy != SuggestionPolicy::neverSuggest &&
         !has(s, PrivacyRuleAction::neverShowInSuggestions) && !has(s, PrivacyRuleAction::countAsBreak) &&
         !has(s, PrivacyRuleAction::neverMergeIntoWork) && !isPrivateSpan(s);
}

bool isAbsorbableInterruption(const RawActivitySpan& s, RawSpanClusterMode mode) {
  if (isPrivateSpan(s) || isHardBoundary(s) || has(s, PrivacyRuleAction::neverMergeIntoWork)) return false;
  bool qualifies = false;
  if (isBreakSpan(s)) {
    qualifies = mode == RawSpanClusterMode::singleObject;
  } else {
    RawActivityKind k = s.activityKind;
    qualifies = k == RawActivityKind::system || k == RawActivityKind::idle || k == RawActivityKind::unknown ||
                k == RawActivityKind::cue || s.suggestionPolicy == SuggestionPolicy::neverSuggest;
  }
  return qualifies && s.durationSeconds < kAbsorbableSeconds;
}

bool isFocusInterruptionCandidate(const RawActivitySpan& s, std::int64_t flipSeconds) {
  return s.activityKind == RawActivityKind::foreground && s.durationSeconds < flipSeconds &&
         s.suggestionPolicy != SuggestionPolicy::neverSuggest && !isPrivateSpan(s) && !isBreakSpan(s) &&
         !has(s, PrivacyRuleAction::neverMergeIntoWork) && !has(s, PrivacyRuleAction::neverShowInSuggestions) &&
         contextKeyOf(s).has_value();
}

const std::string& nonWorkTypeOf(const RawActivitySpan& s) {
  if (isPrivateSpan(s)) return kPrivate;
  if (isIdleOrLocked(s) || isBreakSpan(s)) return kBreak;
  return kUncertain;
}

const std::string& boundarySessionTypeOf(const RawActivitySpan& s) {
  if (isPrivateSpan(s)) return kPrivate;
  if (isIdleOrLocked(s)) return kBreak;
  return kUncertain;
}

using SpanList = std::vector<const RawActivitySpan*>;

const std::string& preferredNonWorkType(const SpanList& spans) {
  auto any = [&spans](auto test) { return std::any_of(spans.begin(), spans.end(), test); };
  if (any([](const RawActivitySpan* s) { return s->activityKind == RawActivityKind::private_; })) return kPrivate;
  if (any([](const RawActivitySpan* s) { return isIdleOrLocked(*s) || isBreakSpan(*s); })) return kBreak;
  return kUncertain;
}

std::int64_t totalSeconds(const SpanList& spans) {
  std::int64_t total = 0;
  for (const RawActivitySpan* s : spans) total += s->durationSeconds;
  return total;
}

struct ContextTotals {
  std::vector<std::pair<std::string, std::int64_t>> totals;  // first appearance order
  std::int64_t sum = 0;
  ContextKey dominant;
  std::int64_t dominantTotal = 0;
};

bool hasPreferredPrefix(const std::string& key) {
  std::size_t colon = key.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string_view prefix(key.data(), colon);
  return prefix == "repo" || prefix == "ticket" || prefix == "document" || prefix == "domain";
}

ContextTotals contextTotals(const SpanList& spans) {
  ContextTotals result;
  std::map<std::string, std::size_t> index;
  for (const RawActivitySpan* s : spans) {
    ContextKey key = contextKeyOf(*s);
    if (!key) continue;
    auto [at, inserted] = index.emplace(*key, result.totals.size());
    if (inserted) result.totals.emplace_back(*key, 0);
    result.totals[at->second].second += s->durationSeconds;
    result.sum += s->durationSeconds;
  }
  bool anyPreferred = std::any_of(result.totals.begin(), result.totals.end(),
                                  [](const auto& entry) { return hasPreferredPrefix(entry.first); });
  for (const auto& [key, total] : result.totals) {
    if (anyPreferred && !hasPreferredPrefix(key)) continue;
    if (total > 0 && total > result.dominantTotal) {
      result.dominant = key;
      result.dominantTotal = total;
    }
  }
  return result;
}

// The open session.
class SessionBuilder {
 public:
  SessionBuilder(std::string sessionType, std::string startReason, std::string mergeStrategy, ContextKey anchor,
                 RawSpanClusterMode mode)
      : type_(std::move(sessionType)),
        start_reason_(std::move(startReason)),
        strategy_(std::move(mergeStrategy)),
        anchor_(std::move(anchor)),
        mode_(mode) {}

  const std::string& type() const { return type_; }
  bool isWork() const { return type_ == kWork; }
  const ContextKey& anchor() const { return anchor_; }
  RawSpanClusterMode mode() const { return mode_; }

  void addSpan(const RawActivitySpan& span, bool absorbedShortInterruption = false) {
    spans_.push_back(&span);
    keys_.insert(contextKeyOf(span));
    evidence_.insertAll(span.supportingEvidenceTypes);
    if (!primary_app_ && span.appId) primary_app_ = span.appId;
    confidence_ = std::min(confidence_, span.confidenceScore);
    if (spans_.size() > 1) {
      if (absorbedShortInterruption) {
        strategy_ = kAbsorbedInterruption;
      } else if (strategy_ != kAbsorbedInterruption && strategy_ != kAbsorbedFocusCluster &&
                 strategy_ != kWorkActivityCluster) {
        strategy_ = kMergedCompatible;
      }
    }
    if (absorbedShortInterruption) absorbed_ = true;
  }

  void addWorkClusterSpan(const RawActivitySpan& span) {
    ContextKey previous = contextKeyOf(*spans_.back());
    addSpan(span);
    ContextKey current = contextKeyOf(span);
    if (previous && current && previous != current) ++switches_;
    if (strategy_ != kAbsorbedInterruption && strategy_ != kAbsorbedFocusCluster) strategy_ = kWorkActivityCluster;
  }

  // Distinct context keys of the spans so far with `key` added; kept as the
  // spans come so a long session does not rebuild it per span.
  std::size_t contextCountWith(const ContextKey& key) const { return keys_.size() + (keys_.contains(key) ? 0 : 1); }

  bool canAbsorbFocusCluster(const SpanList& pending, const RawSpanSessionizerConfig& config) const {
    std::int64_t count = focus_ ? focus_->at("absorbedSpanCount").get<std::int64_t>() : 0;
    std::int64_t duration = focus_ ? focus_->at("absorbedDurationSeconds").get<std::int64_t>() : 0;
    return count + static_cast<std::int64_t>(pending.size()) <= config.focusClusterMaxSpans &&
           duration + totalSeconds(pending) < wholeSeconds(config.focusClusterTotalThreshold);
  }

  void addFocusCluster(const SpanList& pending, const RawActivitySpan& returnSpan, const Json& thresholds) {
    for (const RawActivitySpan* s : pending) addSpan(*s);
    addSpan(returnSpan);
    strategy_ = kAbsorbedFocusCluster;

    // The record is replaced below: its lists move over instead of being
    // copied at every merge of a long session.
    Json ids = focus_ ? std::move(focus_->at("absorbedSpanIds")) : Json::array();
    Json entries = focus_ ? std::move(focus_->at("absorbedSpans")) : Json::array();
    std::int64_t duration = focus_ ? focus_->at("absorbedDurationSeconds").get<std::int64_t>() : 0;
    for (const RawActivitySpan* s : pending) {
      ids.push_back(s->spanId);
      entries.push_back(absorbedSpanEntry(*s));
      duration += s->durationSeconds;
    }
    Json returns = focus_ ? std::move(focus_->at("returnSpanIds")) : Json::array();
    returns.push_back(returnSpan.spanId);
    std::int64_t merges = focus_ ? focus_->at("mergeCount").get<std::int64_t>() : 0;

    Json record = Json::object();
    record["anchorContext"] = jsonTextOrNull(anchor_);
    std::int64_t count = static_cast<std::int64_t>(ids.size());
    record["absorbedSpanIds"] = std::move(ids);
    record["absorbedSpans"] = std::move(entries);
    record["absorbedDurationSeconds"] = duration;
    record["absorbedSpanCount"] = count;
    record["returnSpanId"] = returnSpan.spanId;
    record["returnSpanIds"] = std::move(returns);
    record["mergeCount"] = merges + 1;
    record["mergeReason"] = "returned_to_anchor_within_focus_cluster_threshold";
    record["thresholds"] = thresholds;
    focus_ = std::move(record);
  }

  DerivedActivitySession build(const std::string& endReason) const {
    const RawActivitySpan& first = *spans_.front();
    const RawActivitySpan& last = *spans_.back();
    DerivedActivitySession session;
    session.sessionId =
        std::string(kRawSessionizationRulesetVersion) + ":" + type_ + ":" + first.spanId + ":" + last.spanId;
    session.startAt = first.startAt;
    session.endAt = last.endAt;
    session.durationSeconds = wholeSeconds(last.endAt - first.startAt);
    session.sessionType = type_;
    session.boundaryReasonStart = start_reason_;
    session.boundaryReasonEnd = endReason;
    session.mergeStrategy = strategy_;
    std::optional<ContextTotals> totals;
    if (isWork()) {
      totals = contextTotals(spans_);
      session.projectHint = totals->dominant;
    }
    session.primaryAppId = primary_app_;
    std::vector<std::string> evidence = sortedTexts(evidence_);
    if (!evidence.empty()) {
      std::string summary;
      for (const std::string& type : evidence) summary += (summary.empty() ? "" : ", ") + type;
      session.supportingEvidenceSummary = summary;
    }
    session.confidenceScore = confidence_;
    session.reviewState = "suggested";
    for (const RawActivitySpan* s : spans_) session.sourceSpanIds.push_back(s->spanId);
    session.provenanceJson = provenance(session, evidence, totals);
    return session;
  }

 private:
  static Json absorbedSpanEntry(const RawActivitySpan& s) {
    Json entry = Json::object();
    entry["spanId"] = s.spanId;
    entry["durationSeconds"] = s.durationSeconds;
    entry["appId"] = jsonTextOrNull(s.appId);
    entry["appNameDisplay"] = jsonTextOrNull(s.appNameDisplay);
    entry["suggestionPolicy"] = nameOf(s.suggestionPolicy);
    entry["redactionPolicyApplied"] = nameOf(s.redactionPolicyApplied);
    entry["workspaceId"] = jsonTextOrNull(s.workspaceId);
    entry["windowTitlePresent"] = s.windowTitleLocal.has_value();
    entry["windowTitleRedacted"] = s.redactionPolicyApplied == RedactionPolicyApplied::titleRedacted ||
                                   s.redactionPolicyApplied == RedactionPolicyApplied::windowRedacted;
    entry["privacyActions"] = actionNamesToJson(s.matchedPrivacyActions);
    return entry;
  }

  // Written as text, member by member, in the order and bytes of the tree
  // it stands for: a long session's tree took longer than its walk.
  std::string provenance(const DerivedActivitySession& session, const std::vector<std::string>& evidence,
                         const std::optional<ContextTotals>& totals) const {
    std::vector<std::string> open;
    std::vector<std::string> kinds;
    kinds.reserve(spans_.size());
    for (const RawActivitySpan* s : spans_) {
      if (isOpenSpanId(*s)) open.push_back(s->spanId);
      kinds.emplace_back(nameOf(s->activityKind));
    }
    JsonObjectText json;
    json.text("ruleset", kRawSessionizationRulesetVersion)
        .text("sessionType", type_)
        .texts("sourceSpanIds", session.sourceSpanIds)
        .texts("openSourceSpanIds", open)
        .texts("spanKinds", kinds)
        .json("primaryAppId", jsonTextOrNull(primary_app_))
        .text("boundaryReasonStart", session.boundaryReasonStart)
        .text("boundaryReasonEnd", session.boundaryReasonEnd)
        .text("mergeStrategy", strategy_)
        .jsonText("absorbedShortInterruption", absorbed_ ? "true" : "false")
        .texts("supportingEvidenceTypes", evidence)
        .json("confidenceScore", Json(confidence_));
    if (focus_) json.json("focusMerge", *focus_);
    if (isWork() && mode_ != RawSpanClusterMode::singleObject) {
      Json cluster = Json::object();
      cluster["mode"] = nameOf(mode_);
      cluster["contextCount"] = static_cast<std::int64_t>(totals->totals.size());
      cluster["switchCount"] = switches_;
      cluster["dominantContext"] = jsonTextOrNull(totals->dominant);
      cluster["dominantContextShare"] =
          totals->sum == 0 || !totals->dominant
              ? Json(nullptr)
              : Json(static_cast<double>(totals->dominantTotal) / static_cast<double>(totals->sum));
      cluster["strategy"] = kWorkActivityCluster;
      json.json("workCluster", cluster);
    }
    return json.finish();
  }

  // The projector's id of a span still open at its source event.
  static bool isOpenSpanId(const RawActivitySpan& s) {
    constexpr std::string_view suffix = ":open";
    const std::string_view ruleset = kRawSpanProjectionRulesetVersion;
    const std::string_view id = s.spanId;
    return id.size() == ruleset.size() + 1 + s.sourceEventStartId.size() + suffix.size() && id.starts_with(ruleset) &&
           id[ruleset.size()] == ':' && id.substr(ruleset.size() + 1, s.sourceEventStartId.size()) == s.sourceEventStartId &&
           id.ends_with(suffix);
  }

  std::string type_;
  std::string start_reason_;
  std::string strategy_;
  ContextKey anchor_;
  RawSpanClusterMode mode_;
  SpanList spans_;
  std::set<ContextKey> keys_;
  TextSet evidence_;
  std::optional<std::string> primary_app_;
  double confidence_ = 1.0;
  bool absorbed_ = false;
  std::optional<Json> focus_;
  std::int64_t switches_ = 0;
};

std::unordered_set<std::string> idSet(const TextSet& ids) { return {ids.begin(), ids.end()}; }

class SessionWalk {
 public:
  SessionWalk(const RawSpanSessionizerConfig& config, const SessionBoundaryOverrides& overrides)
      : config_(config),
        splits_(idSet(overrides.splitStartEventIds)),
        merges_(idSet(overrides.mergeStartEventIds)),
        flip_seconds_(wholeSeconds(config.shortForegroundFlipThreshold)),
        focus_total_seconds_(wholeSeconds(config.focusClusterTotalThreshold)) {
    thresholds_ = Json::object();
    thresholds_["shortForegroundFlipSeconds"] = flip_seconds_;
    thresholds_["focusClusterTotalSeconds"] = focus_total_seconds_;
    thresholds_["focusClusterMaxSpans"] = config.focusClusterMaxSpans;
  }

  std::vector<DerivedActivitySession> run(std::vector<const RawActivitySpan*> spans) {
    spans_ = std::move(spans);
    markGapRuns();
    for (std::size_t i = 0; i < spans_.size(); ++i) step(i);
    closeOpenSegment(pending_interruptions_.empty() && pending_focus_.empty() ? "end_of_timeline"
                                                                             : "short_interruption");
    flushPendingInterruptions("end_of_timeline");
    return std::move(out_);
  }

 private:
  bool isSplitStart(const RawActivitySpan& s) const { return splits_.contains(s.sourceEventStartId); }
  bool isMergeStart(const RawActivitySpan& s) const { return merges_.contains(s.sourceEventStartId); }
  bool hasWorkBuilder() const { return builder_ && builder_->isWork(); }

  // For each span, the first span after the run of unknown spans that starts
  // with it (stopping at a split start), found in one backward pass so a long
  // gap is not scanned once per span.
  void markGapRuns() {
    after_gap_.assign(spans_.size(), spans_.size());
    for (std::size_t i = spans_.size(); i-- > 0;) {
      std::size_t next = i + 1;
      if (next >= spans_.size()) continue;
      const RawActivitySpan& s = *spans_[next];
      bool continuesGap = s.activityKind == RawActivityKind::unknown && !isSplitStart(s);
      after_gap_[i] = continuesGap ? after_gap_[next] : next;
    }
  }

  std::string startReasonFor(const std::string& reason, const RawActivitySpan& s, bool hadBuilder) {
    if (pending_start_) {
      std::string pending = std::move(*pending_start_);
      pending_start_.reset();
      return pending;
    }
    if (!hadBuilder) return isSplitStart(s) ? "manual_split" : "start_of_timeline";
    return reason;
  }

  void start(const RawActivitySpan& s, const std::string& strategy, const std::string& type,
             const std::string& startReason, RawSpanClusterMode mode = RawSpanClusterMode::singleObject) {
    builder_.emplace(type, startReason, strategy, contextKeyOf(s), mode);
    builder_->addSpan(s);
    pending_start_.reset();
  }

  void closeBuilder(const std::string& reason) {
    if (!builder_) return;
    out_.push_back(builder_->build(reason));
    builder_.reset();
  }

  void closeOpenSegment(const std::string& reason) {
    if (hasWorkBuilder() && !pending_focus_.empty()) {
      for (const RawActivitySpan* s : pending_interruptions_) builder_->addSpan(*s, true);
      pending_interruptions_.clear();
      for (const RawActivitySpan* s : pending_focus_) builder_->addSpan(*s, true);
      pending_focus_.clear();
    }
    closeBuilder(reason);
    if (!pending_focus_.empty()) {
      out_.push_back(buildNonWorkSession(pending_focus_, reason, kUncertain, "incompatible_activity"));
      pending_focus_.clear();
    }
  }

  void flushPendingInterruptions(const std::string& reason) {
    if (pending_interruptions_.empty()) return;
    SpanList run;
    std::string startReason = "short_interruption";
    for (const RawActivitySpan* s : pending_interruptions_) {
      if (s->activityKind != RawActivityKind::unknown) {
        run.push_back(s);
        continue;
      }
      if (!run.empty()) out_.push_back(buildNonWorkSession(run, "tracker_gap", preferredNonWorkType(run), startReason));
      run.clear();
      startReason = "tracker_gap";
    }
    if (!run.empty()) out_.push_back(buildNonWorkSession(run, reason, preferredNonWorkType(run), startReason));
    pending_interruptions_.clear();
  }

  static DerivedActivitySession buildNonWorkSession(const SpanList& spans, const std::string& endReason,
                                                    const std::string& type, const std::string& startReason) {
    SessionBuilder group(type, startReason, spans.size() == 1 ? kIsolatedBoundary : kMergedCompatible,
                         contextKeyOf(*spans.front()), RawSpanClusterMode::singleObject);
    for (const RawActivitySpan* s : spans) group.addSpan(*s);
    return group.build(endReason);
  }

  void startOrExtendNonWorkSession(const RawActivitySpan& s, const std::string& type,
                                   const std::optional<std::string>& startReason) {
    if (!builder_) {
      start(s, kIsolatedBoundary, type, startReason.value_or("unknown_boundary"));
    } else if (builder_->type() == type && nonWorkTypeOf(s) == type) {
      builder_->addSpan(s);
    } else {
      closeBuilder("unknown_boundary");
      start(s, "none", type, startReason.value_or("unknown_boundary"));
    }
  }

  void absorbPendingInterruptions() {
    for (const RawActivitySpan* s : pending_interruptions_) builder_->addSpan(*s, true);
    pending_interruptions_.clear();
  }

  bool canBufferFocusInterruption(const RawActivitySpan& s) const {
    return isFocusInterruptionCandidate(s, flip_seconds_) && contextKeyOf(s) != builder_->anchor() &&
           static_cast<std::int64_t>(pending_focus_.size()) < config_.focusClusterMaxSpans &&
           s.durationSeconds + totalSeconds(pending_focus_) < focus_total_seconds_;
  }

  void forgetOpenSession() {
    builder_.reset();
    merge_context_.reset();
  }

  void step(std::size_t i) {
    const RawActivitySpan& s = *spans_[i];
    bool split = isSplitStart(s);
    if (i > 0 && split) {
      closeOpenSegment("manual_split");
      flushPendingInterruptions("manual_split");
      forgetOpenSession();
    }
    if (!split && hasWorkBuilder() && isMergeStart(s) && isWorkSpan(s)) {
      absorbPendingInterruptions();
      for (const RawActivitySpan* p : pending_focus_) builder_->addSpan(*p);
      pending_focus_.clear();
      builder_->addSpan(s);
      merge_context_ = contextKeyOf(s);
      return;
    }
    if (merge_context_ && hasWorkBuilder() && isWorkSpan(s) && contextKeyOf(s) == *merge_context_) {
      builder_->addSpan(s);
      return;
    }
    bool hadBuilder = builder_.has_value();
    merge_context_.reset();

    if (isExplicitTimeExclusionSpan(s)) {
      closeOpenSegment("explicit_time_exclusion");
      flushPendingInterruptions("explicit_time_exclusion");
      forgetOpenSession();
      pending_start_ = "explicit_time_exclusion";
      return;
    }
    if (s.activityKind == RawActivityKind::unknown) {
      std::size_t found = after_gap_[i];
      bool bridged = !split && hasWorkBuilder() && found < spans_.size() && isWorkSpan(*spans_[found]) &&
                     !isSplitStart(*spans_[found]) && isMergeStart(*spans_[found]);
      if (bridged) return;
      closeOpenSegment("tracker_gap");
      flushPendingInterruptions("tracker_gap");
      forgetOpenSession();
      pending_start_ = "tracker_gap";
      return;
    }
    if (isAbsorbableInterruption(s, config_.clusterMode)) {
      if (hasWorkBuilder() && !pending_focus_.empty()) {
        closeOpenSegment("short_interruption");
        startOrExtendNonWorkSession(s, nonWorkTypeOf(s), "unknown_boundary");
      } else if (hasWorkBuilder()) {
        pending_interruptions_.push_back(&s);
      } else {
        std::optional<std::string> reason = "unknown_boundary";
        if (!builder_ && pending_start_) reason = std::move(*pending_start_);
        pending_start_.reset();
        startOrExtendNonWorkSession(s, nonWorkTypeOf(s), reason);
      }
      return;
    }
    if (isPrivateSpan(s)) {
      closeOpenSegment("private_boundary");
      flushPendingInterruptions("private_boundary");
      start(s, kIsolatedBoundary, kPrivate, startReasonFor("private_boundary", s, hadBuilder));
      return;
    }
    if (isHardBoundary(s)) {
      std::string reason = s.activityKind == RawActivityKind::locked ? "locked_boundary" : "hard_idle_split";
      closeOpenSegment(reason);
      flushPendingInterruptions("unknown_boundary");
      start(s, kIsolatedBoundary, boundarySessionTypeOf(s), startReasonFor(reason, s, hadBuilder));
      return;
    }
    if (isBreakSpan(s)) {
      if (builder_ && builder_->type() == kBreak) {
        if (!pending_focus_.empty()) {
          out_.push_back(buildNonWorkSession(pending_focus_, "short_interruption", kUncertain, "incompatible_activity"));
          pending_focus_.clear();
        }
      } else {
        closeOpenSegment("short_interruption");
      }
      flushPendingInterruptions("short_interruption");
      std::optional<std::string> reason;
      if (!builder_) reason = startReasonFor("short_interruption", s, hadBuilder);
      startOrExtendNonWorkSession(s, kBreak, reason);
      return;
    }
    if (!isWorkSpan(s)) {
      closeOpenSegment("unknown_boundary");
      flushPendingInterruptions("unknown_boundary");
      start(s, kIsolatedBoundary, kUncertain, startReasonFor("unknown_boundary", s, hadBuilder));
      return;
    }
    ContextKey key = contextKeyOf(s);
    if (hasWorkBuilder() && key == builder_->anchor()) {
      absorbPendingInterruptions();
      if (pending_focus_.empty()) {
        builder_->addSpan(s);
      } else if (builder_->canAbsorbFocusCluster(pending_focus_, config_)) {
        builder_->addFocusCluster(pending_focus_, s, thresholds_);
        pending_focus_.clear();
      } else {
        closeOpenSegment("incompatible_activity");
        start(s, "none", kWork, "incompatible_activity", config_.clusterMode);
      }
      return;
    }
    if (hasWorkBuilder() && pending_focus_.empty() && builder_->mode() != RawSpanClusterMode::singleObject && key &&
        builder_->contextCountWith(key) <= static_cast<std::size_t>(config_.workClusterMaxContexts)) {
      absorbPendingInterruptions();
      builder_->addWorkClusterSpan(s);
      return;
    }
    if (hasWorkBuilder() && canBufferFocusInterruption(s)) {
      pending_focus_.push_back(&s);
      return;
    }
    std::string reason = builder_ && builder_->type() == kPrivate ? "private_boundary" : "incompatible_activity";
    closeOpenSegment(reason);
    flushPendingInterruptions(reason);
    start(s, "none", kWork, startReasonFor(reason, s, hadBuilder), config_.clusterMode);
  }

  const RawSpanSessionizerConfig& config_;
  std::unordered_set<std::string> splits_;
  std::unordered_set<std::string> merges_;
  std::int64_t flip_seconds_;
  std::int64_t focus_total_seconds_;
  Json thresholds_;

  std::vector<const RawActivitySpan*> spans_;
  std::vector<std::size_t> after_gap_;
  std::optional<SessionBuilder> builder_;
  SpanList pending_interruptions_;
  SpanList pending_focus_;
  std::optional<ContextKey> merge_context_;
  std::optional<std::string> pending_start_;
  std::vector<DerivedActivitySession> out_;
};

void requireWithin(std::int64_t value, std::int64_t low, std::int64_t high, const char* name) {
  if (value < low || value > high) {
    throw ArgumentError(name, "value is outside the supported inclusive bounds", std::to_string(value));
  }
}

void requireSecondsWithin(Duration value, std::int64_t low, std::int64_t high, const char* name) {
  if (value % seconds(1) != Duration::zero() || value < seconds(low) || value > seconds(high)) {
    throw ArgumentError(name, "duration is outside the supported inclusive bounds (microseconds)",
                        std::to_string(value.count()));
  }
}

}  // namespace

void RawSpanSessionizerConfig::validate() const {
  requireSecondsWithin(shortForegroundFlipThreshold, 1, 300, "shortForegroundFlipThreshold");
  requireSecondsWithin(focusClusterTotalThreshold, std::max<std::int64_t>(1, wholeSeconds(shortForegroundFlipThreshold)),
                       3600, "focusClusterTotalThreshold");
  requireWithin(focusClusterMaxSpans, 1, 240, "focusClusterMaxSpans");
  requireWithin(workClusterMaxContexts, 1, 32, "workClusterMaxContexts");
}

Json RawSpanSessionizerConfig::toJson() const {
  Json json = Json::object();
  json["clusterMode"] = nameOf(clusterMode);
  json["shortForegroundFlipSeconds"] = wholeSeconds(shortForegroundFlipThreshold);
  json["focusClusterTotalSeconds"] = wholeSeconds(focusClusterTotalThreshold);
  json["focusClusterMaxSpans"] = focusClusterMaxSpans;
  json["workClusterMaxContexts"] = workClusterMaxContexts;
  return json;
}

RawSpanSessionizer::RawSpanSessionizer(RawSpanSessionizerConfig config) : config_(config) { config_.validate(); }

std::vector<DerivedActivitySession> RawSpanSessionizer::project(const std::vector<RawActivitySpan>& spans,
                                                                const SessionBoundaryOverrides& overrides) const {
  std::vector<const RawActivitySpan*> sorted;
  sorted.reserve(spans.size());
  for (const RawActivitySpan& span : spans) sorted.push_back(&span);
  std::stable_sort(sorted.begin(), sorted.end(), [](const RawActivitySpan* a, const RawActivitySpan* b) {
    if (a->startAt != b->startAt) return a->startAt < b->startAt;
    if (a->endAt != b->endAt) return a->endAt < b->endAt;
    return compareUtf16(a->spanId, b->spanId) < 0;
  });
  return SessionWalk(config_, overrides).run(std::move(sorted));
}

}  // namespace qv::tracking
