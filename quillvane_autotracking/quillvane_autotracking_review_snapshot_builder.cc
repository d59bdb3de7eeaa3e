#include "quillvane_autotracking/quillvane_autotracking_review_snapshot_builder.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/text/utf16_order.h"
#include "quillvane_autotracking/activity_curation.h"
#include "tracking_pipeline/projection/projection_text.h"
#include "tracking_pipeline/sha256_hex.h"
#include "tracking_contracts/white_space.h"

namespace qv::autotracking {
namespace {

using tracking::DerivedActivitySession;
using tracking::FinalTimeEntryDraft;
using tracking::RawActivityKind;
using tracking::RawActivitySpan;
using tracking::RedactionPolicyApplied;
using tracking::projection::trimmedPresent;
using Constituent = QuillvaneAutotrackingReviewConstituent;
using IdSet = std::unordered_set<std::string>;

constexpr std::string_view kUnknownApp = "Unknown app";
constexpr std::string_view kCapturedWork = "Captured work";
constexpr std::string_view kReviewWorkIn = "Review work in ";

std::string displayAppOf(const RawActivitySpan& span) {
  if (auto text = trimmedPresent(span.appNameDisplay)) return *text;
  if (auto text = trimmedPresent(span.appId)) return *text;
  return std::string(kUnknownApp);
}

bool titleHiddenOf(const RawActivitySpan& span) {
  return span.redactionPolicyApplied == RedactionPolicyApplied::titleRedacted ||
         span.redactionPolicyApplied == RedactionPolicyApplied::windowRedacted ||
         span.matchedPrivacyActions.contains(tracking::PrivacyRuleAction::redactTitle);
}

std::string displayTitleOf(const RawActivitySpan& span) {
  if (!titleHiddenOf(span)) {
    if (auto title = trimmedPresent(span.windowTitleLocal)) return *title;
  }
  std::string app = displayAppOf(span);
  return app == kUnknownApp ? std::string(kCapturedWork) : std::string(kReviewWorkIn) + app;
}

bool privacyProtectedOf(const RawActivitySpan& span) {
  return span.redactionPolicyApplied != RedactionPolicyApplied::none || span.activityKind == RawActivityKind::private_ ||
         span.suggestionPolicy != tracking::SuggestionPolicy::normal || !span.matchedPrivacyActions.empty();
}

// The focus merge's absorbed span ids, looking through the provenance that
// committed-time pieces wrap around their source session's.
IdSet absorbedFocusSpanIds(const DerivedActivitySession& session) {
  // Most sessions merged no focus cluster; their provenance, which lists
  // every span, need not be decoded to find that out. (The key is written
  // as it is, nested levels included, unless the text escapes letters.)
  const std::string& text = session.provenanceJson;
  if (text.find("focusMerge") == std::string::npos && text.find("\\u") == std::string::npos) return {};
  tracking::Json object = tracking::Json::parse(session.provenanceJson, nullptr, /*allow_exceptions=*/false);
  // Bounded: each level is a string inside the one before.
  for (int depth = 0; depth < 64 && object.is_object(); ++depth) {
    auto focus = object.find("focusMerge");
    if (focus != object.end() && focus->is_object()) {
      auto absorbed = focus->find("absorbedSpanIds");
      if (absorbed != focus->end() && absorbed->is_array()) {
        IdSet ids;
        for (const tracking::Json& id : *absorbed) {
          if (id.is_string()) ids.insert(id.get<std::string>());
        }
        return ids;
      }
    }
    auto nested = object.find("sourceSessionProvenance");
    if (nested == object.end() || !nested->is_string()) break;
    object = tracking::Json::parse(nested->get<std::string>(), nullptr, /*allow_exceptions=*/false);
  }
  return {};
}

// The latest end among each stretch of spans in start order: a draft finds
// the spans reaching into it without walking the session's earlier ones.
class LatestEnds {
 public:
  LatestEnds() = default;
  explicit LatestEnds(const std::vector<const RawActivitySpan*>& spans) {
    while (leaves_ < spans.size()) leaves_ *= 2;
    ends_.assign(2 * leaves_, std::nullopt);
    for (std::size_t i = 0; i < spans.size(); ++i) ends_[leaves_ + i] = spans[i]->endAt;
    for (std::size_t node = leaves_ - 1; node > 0; --node) ends_[node] = std::max(ends_[2 * node], ends_[2 * node + 1]);
  }

  // Appends, in order, the positions below `before` whose span ends after `after`.
  void appendEndingAfter(Instant after, std::size_t before, std::vector<std::size_t>& at) const {
    if (before > 0) visit(1, 0, leaves_, after, before, at);
  }

 private:
  void visit(std::size_t node, std::size_t from, std::size_t to, Instant after, std::size_t before,
             std::vector<std::size_t>& at) const {
    if (from >= before || !ends_[node] || !(*ends_[node] > after)) return;
    if (to - from == 1) {
      at.push_back(from);
      return;
    }
    const std::size_t middle = from + (to - from) / 2;
    visit(2 * node, from, middle, after, before, at);
    visit(2 * node + 1, middle, to, after, before, at);
  }

  std::size_t leaves_ = 1;
  std::vector<std::optional<Instant>> ends_ = std::vector<std::optional<Instant>>(2);
};

struct SessionView {
  const DerivedActivitySession* session;
  IdSet absorbed;
  // The day's spans that are members, in the day's order (by start): each
  // draft takes only the ones overlapping it, not the session's whole list
  // (a session of many drafts grew with drafts times spans).
  std::vector<const RawActivitySpan*> spans;
  LatestEnds latestEnds;

  // The spans overlapping [from, to), in the day's order.
  std::vector<const RawActivitySpan*> overlapping(Instant from, Instant to) const {
    const auto startsBefore = [](const RawActivitySpan* span, Instant at) { return span->startAt < at; };
    // A window that ends before it starts keeps to what starts before its end.
    const auto last = std::lower_bound(spans.begin(), spans.end(), to, startsBefore);
    const auto first = std::min(last, std::lower_bound(spans.begin(), spans.end(), from, startsBefore));
    // Those starting before `from` reach into the window only by their end.
    std::vector<std::size_t> earlier;
    latestEnds.appendEndingAfter(from, static_cast<std::size_t>(first - spans.begin()), earlier);
    std::vector<const RawActivitySpan*> found;
    found.reserve(earlier.size() + static_cast<std::size_t>(last - first));
    for (std::size_t position : earlier) found.push_back(spans[position]);
    for (auto it = first; it != last; ++it) {
      if ((*it)->endAt > from) found.push_back(*it);
    }
    return found;
  }
};

// Where the spans of each id stand in the day's order.
// An id is almost always one span's: each id maps to its first position, and
// later positions of the same id follow a chain, so no id needs a list. The
// ids sit in one flat open-addressed table with their hashes beside them: a
// node per id was most of a long day's lookups.
class SpanPositions {
 public:
  explicit SpanPositions(const std::vector<const RawActivitySpan*>& sorted)
      : sorted_(sorted), first_of_(sorted.size()), next_(sorted.size(), kNone) {
    std::size_t capacity = 16;
    while (capacity < sorted.size() * 2) capacity *= 2;
    mask_ = capacity - 1;
    slots_.assign(capacity, 0);
    entries_.reserve(sorted.size());
    std::vector<std::size_t> last(sorted.size(), kNone);
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      const std::string_view id = sorted[i]->spanId;
      const std::size_t hash = std::hash<std::string_view>{}(id);
      std::size_t slot = hash & mask_;
      for (; slots_[slot] != 0; slot = (slot + 1) & mask_) {
        const Entry& entry = entries_[slots_[slot] - 1];
        if (entry.hash == hash && entry.id == id) break;
      }
      if (slots_[slot] == 0) {
        entries_.push_back({hash, id, i});
        slots_[slot] = entries_.size();
        last[i] = i;
        first_of_[i] = i;
        continue;
      }
      const std::size_t first = entries_[slots_[slot] - 1].first;
      first_of_[i] = first;
      next_[last[first]] = i;
      last[first] = i;
    }
  }

  // Appends the positions of `id`'s spans. A session lists its ids in about
  // the day's order, so `hint`, the position after the last id's, is tried
  // before the table; returns the hint for the next id.
  std::size_t appendTo(std::string_view id, std::vector<std::size_t>& at, std::size_t hint) const {
    if (hint < sorted_.size() && sorted_[hint]->spanId == id) {
      for (std::size_t i = first_of_[hint]; i != kNone; i = next_[i]) at.push_back(i);
      return hint + 1;
    }
    const std::size_t hash = std::hash<std::string_view>{}(id);
    for (std::size_t slot = hash & mask_; slots_[slot] != 0; slot = (slot + 1) & mask_) {
      const Entry& entry = entries_[slots_[slot] - 1];
      if (entry.hash != hash || entry.id != id) continue;
      for (std::size_t i = entry.first; i != kNone; i = next_[i]) at.push_back(i);
      return entry.first + 1;
    }
    return hint;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Entry {
    std::size_t hash;
    std::string_view id;
    std::size_t first;
  };
  const std::vector<const RawActivitySpan*>& sorted_;
  std::vector<std::size_t> first_of_;  // each position's id's first position
  std::vector<std::size_t> slots_;     // entry index + 1, 0 for empty
  std::vector<Entry> entries_;
  std::vector<std::size_t> next_;
  std::size_t mask_ = 0;
};

SessionView viewOf(const DerivedActivitySession& session, const std::vector<const RawActivitySpan*>& sorted,
                   const SpanPositions& positions) {
  SessionView view{&session, absorbedFocusSpanIds(session), {}, {}};
  // A long session lists thousands of ids; the positions are sorted and
  // made unique below, so an id listed twice needs no set first.
  std::vector<std::size_t> at;
  at.reserve(session.sourceSpanIds.size() + view.absorbed.size());
  std::size_t hint = 0;
  auto add = [&](std::string_view id) { hint = positions.appendTo(id, at, hint); };
  for (const std::string& id : session.sourceSpanIds) add(id);
  for (const std::string& id : view.absorbed) add(id);
  if (!std::is_sorted(at.begin(), at.end())) std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  view.spans.reserve(at.size());
  for (std::size_t position : at) view.spans.push_back(sorted[position]);
  view.latestEnds = LatestEnds(view.spans);
  return view;
}

std::vector<tracking::ReviewSourceCoverage> coverageOf(const FinalTimeEntryDraft& draft, const SessionView& view,
                                                       const std::vector<const RawActivitySpan*>& overlapping) {
  const DerivedActivitySession& session = *view.session;
  // Each stretch by its event, in the events' UTF-16 order, then by start:
  // one sort of the session's stretches instead of a tree node each.
  struct Stretch {
    std::string_view eventId;
    bool ascii;  // then byte order is UTF-16 order, and cheaper
    Instant start;
    Instant end;
    std::uint64_t key = 0;  // the id's first bytes after the prefix all ids share
  };
  std::vector<Stretch> stretches;
  stretches.reserve(overlapping.size());
  for (const RawActivitySpan* span : overlapping) {
    if (span->sourceEventStartId.empty() || tracking::isExplicitTimeExclusionSpan(*span)) continue;
    Instant start = std::max({span->startAt, session.startAt, draft.startAt});
    Instant end = std::min({span->endAt, session.endAt, draft.endAt});
    if (!(start < end)) continue;
    const std::string_view id = span->sourceEventStartId;
    const bool ascii = std::all_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    stretches.push_back({id, ascii, start, end, 0});
  }
  // A long session's ids mostly differ only after a shared prefix
  // ("source:NNNN"): when every id is ASCII, the eight bytes after it, in
  // byte order, settle most comparisons without reaching the text.
  const bool allAscii = std::all_of(stretches.begin(), stretches.end(), [](const Stretch& s) { return s.ascii; });
  if (allAscii && stretches.size() > 64) {
    std::size_t shared = stretches.front().eventId.size();
    for (const Stretch& s : stretches) {
      const std::string_view first = stretches.front().eventId.substr(0, shared);
      shared = static_cast<std::size_t>(std::mismatch(first.begin(), first.end(), s.eventId.begin(), s.eventId.end()).first -
                                        first.begin());
    }
    for (Stretch& s : stretches) {
      for (std::size_t i = 0; i < 8; ++i) {
        const std::size_t at = shared + i;
        s.key = (s.key << 8) | (at < s.eventId.size() ? static_cast<unsigned char>(s.eventId[at]) : 0u);
      }
    }
    std::sort(stretches.begin(), stretches.end(), [](const Stretch& a, const Stretch& b) {
      if (a.key != b.key) return a.key < b.key;
      const int order = a.eventId.compare(b.eventId);
      if (order != 0) return order < 0;
      return a.start < b.start;
    });
  } else {
    std::sort(stretches.begin(), stretches.end(), [](const Stretch& a, const Stretch& b) {
      const int order = a.ascii && b.ascii ? a.eventId.compare(b.eventId) : compareUtf16(a.eventId, b.eventId);
      if (order != 0) return order < 0;
      return a.start < b.start;
    });
  }
  std::vector<tracking::ReviewSourceCoverage> coverage;
  for (std::size_t i = 0; i < stretches.size();) {
    const std::string_view eventId = stretches[i].eventId;
    Instant start = stretches[i].start, end = stretches[i].end;
    for (++i; i < stretches.size() && stretches[i].eventId == eventId; ++i) {
      if (stretches[i].start <= end) {
        end = std::max(end, stretches[i].end);
      } else {
        coverage.emplace_back(std::string(eventId), start, end);
        start = stretches[i].start;
        end = stretches[i].end;
      }
    }
    coverage.emplace_back(std::string(eventId), start, end);
  }
  return coverage;
}

// A day's constituents share a few contexts: each context's digest is
// worked out once per thread, the memo bounded by a few thousand contexts.
const std::string& visualGroupIdOf(const std::string& context) {
  thread_local std::unordered_map<std::string, std::string> known;
  if (auto found = known.find(context); found != known.end()) return found->second;
  if (known.size() >= 4096) known.clear();
  return known.emplace(context, opaqueId("visual", context)).first->second;
}

struct ConstituentBuilder {
  std::string context;
  Instant startAt;
  Instant endAt;
  std::string displayTitle;
  std::string displayApp;
  bool titleHidden = false;
  bool privacyProtected = false;
  std::optional<std::string> evidenceId{};
  std::optional<std::string> frameReferenceId{};

  Constituent build() const {
    Constituent c;
    c.visualGroupId = visualGroupIdOf(context);
    c.id = opaqueId("constituent", c.visualGroupId + ":" + std::to_string(startAt.micros()) + ":" +
                                       std::to_string(endAt.micros()));
    c.startAt = startAt;
    c.endAt = endAt;
    c.displayTitle = displayTitle;
    c.displayApp = displayApp;
    c.titleHidden = titleHidden;
    c.privacyProtected = privacyProtected;
    if (!privacyProtected) {
      c.representativeFrameEvidenceId = evidenceId;
      c.representativeFrameReferenceId = frameReferenceId;
    }
    return c;
  }
};

Constituent fallbackConstituent(const FinalTimeEntryDraft& draft, const DerivedActivitySession* session) {
  std::optional<std::string> primaryApp = session ? session->primaryAppId : std::nullopt;
  if (primaryApp && primaryApp->empty()) primaryApp.reset();
  std::string visual = draft.entryId;
  if (session && session->projectHint && !session->projectHint->empty()) {
    visual = *session->projectHint;
  } else if (primaryApp) {
    visual = *primaryApp;
  }
  ConstituentBuilder b{.context = visual,
                       .startAt = draft.startAt,
                       .endAt = draft.endAt,
                       .displayTitle = draft.description,
                       .displayApp = primaryApp.value_or(std::string(kUnknownApp))};
  return b.build();
}

// The span's context: its first present fingerprint, app id or app name,
// trimmed, viewed in the span.
std::optional<std::string_view> contextViewOf(const RawActivitySpan& span) {
  for (const std::optional<std::string>* text : {&span.normalizedSubjectFingerprint, &span.appId, &span.appNameDisplay}) {
    if (!*text) continue;
    const std::string_view trimmed = tracking::trimWhiteSpace(**text);
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

// One draft's walk over its session's candidate spans.
class ConstituentWalk {
 public:
  ConstituentWalk(const FinalTimeEntryDraft& draft, const SessionView& view,
                  std::vector<const RawActivitySpan*> candidates, const QuillvaneAutotrackingReviewDraftOptions& options)
      : draft_(draft), view_(view), candidates_(std::move(candidates)), options_(options) {
    contexts_.reserve(candidates_.size());
    for (const RawActivitySpan* span : candidates_) contexts_.push_back(contextViewOf(*span));
  }

  std::vector<Constituent> run() {
    for (std::size_t i = 0; i < candidates_.size(); ++i) visit(i);
    if (current_) built_.push_back(current_->build());
    return std::move(built_);
  }

 private:
  using Context = std::optional<std::string_view>;

  bool isAbsorbed(std::size_t i) const { return view_.absorbed.contains(candidates_[i]->spanId); }

  bool isShortReturningInterjection(std::size_t i) const {
    if (i == 0 || i + 1 >= candidates_.size()) return false;
    const RawActivitySpan& span = *candidates_[i];
    if (span.activityKind != RawActivityKind::foreground || span.durationSeconds >= 30) return false;
    const Context& before = contexts_[i - 1];
    return before && contexts_[i + 1] == before && contexts_[i] != before;
  }

  Context nextContextFrom(std::size_t i) const {
    for (std::size_t j = i; j < candidates_.size(); ++j) {
      if (!isAbsorbed(j) && candidates_[j]->activityKind == RawActivityKind::foreground && contexts_[j]) {
        return contexts_[j];
      }
    }
    return std::nullopt;
  }

  void visit(std::size_t i) {
    const RawActivitySpan& span = *candidates_[i];
    if (isCountTimeOnlyCuratedSpan(span)) return;
    const Context& own = contexts_[i];
    bool follows = isAbsorbed(i) || isShortReturningInterjection(i) ||
                   span.activityKind != RawActivityKind::foreground || !own;
    Context target = !follows ? own : current_ ? Context(current_->context) : nextContextFrom(i);
    if (!target) return;
    Instant start = std::max(span.startAt, draft_.startAt);
    Instant end = std::min(span.endAt, draft_.endAt);
    if (!(start < end)) return;
    if (!span.sourceEventStartId.empty() && options_.onReferencedEventId) {
      options_.onReferencedEventId(span.sourceEventStartId);
    }
    const bool ownContext = own == target;
    // Most spans continue the stretch before them: only what the stretch
    // still lacks is read from them.
    if (current_ && current_->context == *target) {
      extend(*current_, span, end, ownContext);
      return;
    }
    std::optional<std::string> frame, evidenceId;
    if (ownContext) frameOf(span, frame, evidenceId);

    ConstituentBuilder b{.context = std::string(*target),
                         .startAt = start,
                         .endAt = end,
                         .displayTitle = displayTitleOf(span),
                         .displayApp = displayAppOf(span),
                         .titleHidden = titleHiddenOf(span),
                         .privacyProtected = privacyProtectedOf(span),
                         .evidenceId = evidenceId,
                         .frameReferenceId = frame};
    if (current_) built_.push_back(current_->build());
    current_ = std::move(b);
  }

  void frameOf(const RawActivitySpan& span, std::optional<std::string>& frame,
               std::optional<std::string>& evidenceId) const {
    auto found = options_.representativeFramesByEventId.find(span.sourceEventStartId);
    if (found == options_.representativeFramesByEventId.end()) return;
    std::string id = "review-evidence:" + tracking::sha256Hex("quillvane:review-evidence:" +
                                                               options_.evidenceIdentityNamespace + ":" +
                                                               view_.session->sessionId + ":" + span.sourceEventStartId);
    if (options_.detachedEvidenceIds.contains(id)) return;
    frame = found->second;
    evidenceId = std::move(id);
  }

  // The stretch `b` taken on over `span`, up to `end`.
  void extend(ConstituentBuilder& b, const RawActivitySpan& span, Instant end, bool ownContext) const {
    b.endAt = std::max(b.endAt, end);
    if (b.displayTitle == kCapturedWork || b.displayTitle.starts_with(kReviewWorkIn)) b.displayTitle = displayTitleOf(span);
    if (b.displayApp == kUnknownApp) b.displayApp = displayAppOf(span);
    b.titleHidden = b.titleHidden || titleHiddenOf(span);
    b.privacyProtected = b.privacyProtected || privacyProtectedOf(span);
    if (!b.frameReferenceId && ownContext) {
      std::optional<std::string> frame, evidenceId;
      frameOf(span, frame, evidenceId);
      if (frame) {
        b.frameReferenceId = std::move(frame);
        b.evidenceId = std::move(evidenceId);
      }
    }
  }

  const FinalTimeEntryDraft& draft_;
  const SessionView& view_;
  std::vector<const RawActivitySpan*> candidates_;
  std::vector<Context> contexts_;
  const QuillvaneAutotrackingReviewDraftOptions& options_;
  std::optional<ConstituentBuilder> current_;
  std::vector<Constituent> built_;
};

std::vector<Constituent> constituentsOf(const FinalTimeEntryDraft& draft, const SessionView* view,
                                        std::vector<const RawActivitySpan*> candidates,
                                        const QuillvaneAutotrackingReviewDraftOptions& options) {
  if (!view) return {fallbackConstituent(draft, nullptr)};
  std::vector<Constituent> constituents;
  if (!candidates.empty()) constituents = ConstituentWalk(draft, *view, std::move(candidates), options).run();
  if (constituents.empty()) constituents.push_back(fallbackConstituent(draft, view->session));
  return constituents;
}

}  // namespace

std::string opaqueId(std::string_view kind, std::string_view value) {
  std::string input = "quillvane:";
  input.append(kind).append(":").append(value);
  return std::string(kind) + ":" + tracking::sha256Hex(input);
}

std::vector<QuillvaneAutotrackingReviewDraft> QuillvaneAutotrackingReviewSnapshotBuilder::buildDrafts(
    const std::vector<FinalTimeEntryDraft>& drafts, const std::vector<DerivedActivitySession>& sessions,
    const std::vector<RawActivitySpan>& spans, const QuillvaneAutotrackingReviewDraftOptions& options) {
  std::unordered_map<std::string, const DerivedActivitySession*> sessionsById;
  for (const DerivedActivitySession& session : sessions) sessionsById[session.sessionId] = &session;

  std::vector<const RawActivitySpan*> sorted;
  sorted.reserve(spans.size());
  for (const RawActivitySpan& span : spans) sorted.push_back(&span);
  std::stable_sort(sorted.begin(), sorted.end(), [](const RawActivitySpan* a, const RawActivitySpan* b) {
    if (a->startAt != b->startAt) return a->startAt < b->startAt;
    return compareUtf16(a->spanId, b->spanId) < 0;
  });

  const SpanPositions positions(sorted);

  std::unordered_map<std::string, SessionView> views;
  std::vector<QuillvaneAutotrackingReviewDraft> result;
  result.reserve(drafts.size());
  for (const FinalTimeEntryDraft& draft : drafts) {
    const SessionView* view = nullptr;
    if (auto found = sessionsById.find(draft.sessionId); found != sessionsById.end()) {
      auto [it, fresh] = views.try_emplace(draft.sessionId);
      if (fresh) it->second = viewOf(*found->second, sorted, positions);
      view = &it->second;
    }
    std::vector<const RawActivitySpan*> overlapping;
    if (view) overlapping = view->overlapping(draft.startAt, draft.endAt);
    std::vector<tracking::ReviewSourceCoverage> coverage;
    if (view) coverage = coverageOf(draft, *view, overlapping);
    QuillvaneAutotrackingReviewDraft review{draft, constituentsOf(draft, view, std::move(overlapping), options),
                                            std::move(coverage)};
    result.push_back(std::move(review));
  }
  return result;
}

}  // namespace qv::autotracking
