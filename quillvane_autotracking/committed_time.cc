#include "quillvane_autotracking/committed_time.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/text/utf16_order.h"
#include "quillvane_autotracking/autotracking_errors.h"
#include "quillvane_autotracking/quillvane_autotracking_projection_identity.h"
#include "tracking_contracts/json_reading.h"
#include "tracking_contracts/white_space.h"

namespace qv::autotracking {
namespace {

using tracking::DerivedActivitySession;
using tracking::Json;

std::string intervalText(const QuillvaneAutotrackingCommittedTimeInterval& interval) {
  return interval.id + " [" + tracking::instantText(interval.startAt) + ", " +
         (interval.endAt ? tracking::instantText(*interval.endAt) : std::string("running")) + ")";
}

Json openSourceSpanIdsOf(const std::string& provenanceJson) {
  Json provenance = Json::parse(provenanceJson, nullptr, /*allow_exceptions=*/false);
  if (provenance.is_object()) {
    auto found = provenance.find("openSourceSpanIds");
    if (found != provenance.end()) return *found;
  }
  return Json::array();
}

DerivedActivitySession sessionPiece(const DerivedActivitySession& session, QuillvaneAutotrackingSummaryInterval piece) {
  if (piece.startAt == session.startAt && piece.endAt == session.endAt) return session;
  DerivedActivitySession result = session;
  result.sessionId = std::string(kCommittedTimeOverlayRulesetVersion) + ":" + session.sessionId + ":" +
                     std::to_string(piece.startAt.micros()) + ":" + std::to_string(piece.endAt.micros());
  result.startAt = piece.startAt;
  result.endAt = piece.endAt;
  result.durationSeconds = std::chrono::duration_cast<std::chrono::seconds>(piece.endAt - piece.startAt).count();
  bool keepsStart = piece.startAt == session.startAt;
  bool keepsEnd = piece.endAt == session.endAt;
  if (!keepsStart) result.boundaryReasonStart = "authoritative_committed_time";
  if (!keepsEnd) result.boundaryReasonEnd = "authoritative_committed_time";
  Json provenance = Json::object();
  provenance["ruleset"] = kCommittedTimeOverlayRulesetVersion;
  provenance["sourceSessionId"] = session.sessionId;
  provenance["sourceSessionStartAt"] = tracking::instantText(session.startAt);
  provenance["sourceSessionEndAt"] = tracking::instantText(session.endAt);
  provenance["sourceSessionProvenance"] = session.provenanceJson;
  provenance["openSourceSpanIds"] = keepsEnd ? openSourceSpanIdsOf(session.provenanceJson) : Json::array();
  result.provenanceJson = provenance.dump();
  return result;
}

}  // namespace

IntervalList normalizeCommittedTime(const std::vector<QuillvaneAutotrackingCommittedTimeInterval>& intervals,
                                    Instant lower, Instant upper, Instant asOf) {
  std::set<std::string> seen;
  IntervalList kept;
  for (const QuillvaneAutotrackingCommittedTimeInterval& interval : intervals) {
    std::string id(tracking::trimWhiteSpace(interval.id));
    if (id.empty() || !seen.insert(id).second) {
      throw ArgumentError("committedTime", "committed interval ids must be non-empty and unique", interval.id);
    }
    Instant end = asOf;
    if (interval.endAt) {
      if (!(interval.startAt < *interval.endAt)) {
        throw ArgumentError("committedTime", "completed committed intervals must have startAt before endAt",
                            intervalText(interval));
      }
      end = *interval.endAt;
    } else if (!(interval.startAt < asOf)) {
      throw ArgumentError("committedTime", "ongoing committed intervals must start before asOf",
                          intervalText(interval));
    }
    Instant start = std::max(interval.startAt, lower);
    end = std::min(end, upper);
    if (start < end) kept.push_back({start, end});
  }
  return mergeIntervals(std::move(kept));
}

IntervalList mergeIntervals(IntervalList intervals) {
  std::sort(intervals.begin(), intervals.end(), [](const auto& a, const auto& b) {
    return a.startAt != b.startAt ? a.startAt < b.startAt : a.endAt < b.endAt;
  });
  IntervalList merged;
  for (const QuillvaneAutotrackingSummaryInterval& interval : intervals) {
    if (!merged.empty() && interval.startAt <= merged.back().endAt) {
      merged.back().endAt = std::max(merged.back().endAt, interval.endAt);
    } else {
      merged.push_back(interval);
    }
  }
  return merged;
}

IntervalList subtractCommittedTime(QuillvaneAutotrackingSummaryInterval interval, const IntervalList& committed) {
  IntervalList pieces{interval};
  for (const QuillvaneAutotrackingSummaryInterval& cut : committed) {
    if (pieces.empty()) break;
    IntervalList next;
    for (const QuillvaneAutotrackingSummaryInterval& piece : pieces) {
      if (!(piece.endAt > cut.startAt && piece.startAt < cut.endAt)) {
        next.push_back(piece);
        continue;
      }
      if (piece.startAt < cut.startAt) next.push_back({piece.startAt, cut.startAt});
      if (piece.endAt > cut.endAt) next.push_back({cut.endAt, piece.endAt});
    }
    pieces = std::move(next);
  }
  return pieces;
}

std::vector<DerivedActivitySession> subtractCommittedTimeFromSessions(const std::vector<DerivedActivitySession>& sessions,
                                                                      const IntervalList& committed) {
  std::vector<DerivedActivitySession> result;
  result.reserve(sessions.size());
  for (const DerivedActivitySession& session : sessions) {
    for (QuillvaneAutotrackingSummaryInterval piece : subtractCommittedTime({session.startAt, session.endAt}, committed)) {
      result.push_back(sessionPiece(session, piece));
    }
  }
  std::stable_sort(result.begin(), result.end(), [](const DerivedActivitySession& a, const DerivedActivitySession& b) {
    if (a.startAt != b.startAt) return a.startAt < b.startAt;
    return compareUtf16(a.sessionId, b.sessionId) < 0;
  });
  return result;
}

}  // namespace qv::autotracking
