#include "tracking_pipeline/projection/final_time_entry_draft_builder.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/text/unicode_case.h"
#include "base/text/utf16_order.h"
#include "tracking_contracts/white_space.h"
#include "tracking_pipeline/projection/projection_text.h"

namespace qv::tracking {

using namespace projection;
namespace {

using std::chrono::seconds;

constexpr double kLowConfidence = 0.8;

// The trimmed text, or nothing when it is absent or blank.
std::string_view withoutFileExtension(std::string_view text) {
  std::optional<std::size_t> dot = fileExtensionDot(text);
  return dot ? text.substr(0, *dot) : text;
}

bool isUpperCaseWord(std::string_view word) {
  static constexpr std::array<std::string_view, 7> words = {"api", "cms", "crm", "ide", "pr", "ui", "ux"};
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::string capitalized(const std::string& word) {
  std::size_t first = decodeUtf8At(word, 0).length;
  return toUpperUnicode(std::string_view(word).substr(0, first)) + word.substr(first);
}

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  std::string_view tail = text.substr(text.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
  });
}

// "_" for an absent or blank text; otherwise every ":" and blank becomes "_".
std::string stableToken(const std::optional<std::string>& text) {
  std::optional<std::string> trimmed = trimmedPresent(text);
  if (!trimmed) return "_";
  std::string token = *trimmed;
  std::replace_if(token.begin(), token.end(), [](char c) { return c == ':' || c == ' '; }, '_');
  return token;
}

std::string descriptionFor(const DerivedActivitySession& session) {
  if (std::optional<std::string> topic = trimmedPresent(session.topicHint)) return *topic;
  std::optional<std::string> app = trimmedPresent(session.primaryAppId);
  std::optional<std::string> evidence = trimmedPresent(session.supportingEvidenceSummary);
  if (app && evidence) return "Review work in " + *app + " (" + *evidence + ")";
  if (app) return "Review work in " + *app;
  if (evidence) return "Review work from " + *evidence;
  return "Review local work session";
}

bool isOpenSession(const DerivedActivitySession& session) {
  if (session.boundaryReasonEnd != "end_of_timeline") return false;
  Json provenance = Json::parse(session.provenanceJson, nullptr, /*allow_exceptions=*/false);
  if (!provenance.is_object()) return false;
  auto open = provenance.find("openSourceSpanIds");
  return open != provenance.end() && open->is_array() && !open->empty();
}

}  // namespace

std::string humanizeIdentifier(std::string_view text) {
  std::string_view trimmed = trimWhiteSpace(text);
  std::vector<std::string> words;
  std::string word;
  for (std::size_t at = 0; at < trimmed.size();) {
    DecodedCodePoint point = decodeUtf8At(trimmed, at);
    char32_t c = point.codePoint;
    bool separator = c == '_' || c == '.' || c == '/' || c == '\\' || c == '-' || isWhiteSpaceCodePoint(c);
    if (separator) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(trimmed.substr(at, point.length));
    }
    at += point.length;
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty()) return std::string(trimmed);
  std::string joined;
  for (const std::string& raw : words) {
    std::string lower = lowerCaseOf(raw);
    if (!joined.empty()) joined += ' ';
    joined += isUpperCaseWord(lower) ? toUpperUnicode(lower) : capitalized(lower);
  }
  return joined;
}

std::string humanizeDocument(std::string_view text) { return humanizeIdentifier(withoutFileExtension(text)); }

std::string humanizeDomain(std::string_view text) {
  std::string lower = lowerCaseOf(text);
  std::string_view rest = lower;
  if (rest.starts_with("www.")) rest.remove_prefix(4);
  std::vector<std::string_view> parts;
  for (std::size_t from = 0; from <= rest.size();) {
    std::size_t dot = rest.find('.', from);
    std::string_view part = rest.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
    if (!part.empty()) parts.push_back(part);
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if (parts.empty()) return humanizeIdentifier(text);
  return humanizeIdentifier(parts.size() == 1 ? parts[0] : parts[parts.size() - 2]);
}

std::optional<std::string> appTaskKey(const std::optional<std::string>& text) {
  if (!trimmedPresent(text)) return std::nullopt;
  std::string_view beforeBar = std::string_view(*text).substr(0, text->find('|'));
  std::string first(trimWhiteSpace(beforeBar));
  std::string lower = lowerCaseOf(first);
  auto contains = [&lower](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  if (contains("intellij") || contains("jetbrains-idea")) return "IntelliJ";
  if (contains("visual studio code") || lower == "code" || contains("vscode")) return "VS Code";
  if (contains("yakuake")) return "Yakuake";
  if (contains("firefox")) return "Firefox";
  std::string_view name = first;
  for (std::string_view suffix : {".desktop", ".exe", ".app"}) {
    if (endsWithIgnoringCase(name, suffix)) {
      name.remove_suffix(suffix.size());
      break;
    }
  }
  if (std::size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
  return humanizeIdentifier(name);
}

std::optional<std::string> taskKeyFor(const DerivedActivitySession& session) {
  std::optional<std::string> hint = trimmedPresent(session.projectHint);
  if (!hint) return appTaskKey(session.primaryAppId);
  std::size_t colon = hint->find(':');
  if (colon == std::string::npos || colon == 0 || colon == hint->size() - 1) return hint;
  std::string prefix = lowerCaseOf(std::string_view(*hint).substr(0, colon));
  std::string rest(trimWhiteSpace(std::string_view(*hint).substr(colon + 1)));
  if (rest.empty()) return appTaskKey(session.primaryAppId);
  if (prefix == "ticket") return toUpperUnicode(rest);
  if (prefix == "document") return humanizeDocument(rest);
  if (prefix == "domain") return humanizeDomain(rest);
  if (prefix == "app") return appTaskKey(rest);
  return humanizeIdentifier(rest);
}

void FinalTimeEntryDraftBuilderConfig::validate() const {
  auto require = [](Duration value, Duration low, const char* name) {
    if (value % seconds(1) != Duration::zero() || value < low || value > seconds(86400)) {
      throw ArgumentError(name, "duration is outside the supported inclusive bounds (microseconds)",
                          std::to_string(value.count()));
    }
  };
  require(minimumActionableDuration, seconds(1), "minimumActionableDuration");
  require(minimumUsefulDuration, std::max<Duration>(seconds(1), minimumActionableDuration), "minimumUsefulDuration");
}

Json FinalTimeEntryDraftBuilderConfig::toJson() const {
  Json json = Json::object();
  json["minimumActionableSeconds"] = wholeSeconds(minimumActionableDuration);
  json["minimumUsefulSeconds"] = wholeSeconds(minimumUsefulDuration);
  json["includeOpenSessions"] = includeOpenSessions;
  return json;
}

FinalTimeEntryDraftBuilder::FinalTimeEntryDraftBuilder(FinalTimeEntryDraftBuilderConfig config) : config_(config) {
  config_.validate();
}

FinalTimeEntryDraftBatch FinalTimeEntryDraftBuilder::build(const std::vector<DerivedActivitySession>& sessions) const {
  std::vector<const DerivedActivitySession*> sorted;
  for (const DerivedActivitySession& session : sessions) sorted.push_back(&session);
  std::stable_sort(sorted.begin(), sorted.end(), [](const DerivedActivitySession* a, const DerivedActivitySession* b) {
    if (a->startAt != b->startAt) return a->startAt < b->startAt;
    if (a->endAt != b->endAt) return a->endAt < b->endAt;
    return compareUtf16(a->sessionId, b->sessionId) < 0;
  });
  std::vector<FinalTimeEntryDraft> drafts;
  for (const DerivedActivitySession* session : sorted) {
    if (session->sessionType != "work") continue;
    bool open = isOpenSession(*session);
    if (session->durationSeconds < wholeSeconds(config_.minimumActionableDuration)) continue;
    TextSet flags;
    if (open) flags.insert("open_session");
    if (session->durationSeconds < wholeSeconds(config_.minimumUsefulDuration)) flags.insert("short_duration");
    if (!std::isnan(session->confidenceScore) && session->confidenceScore < kLowConfidence) {
      flags.insert("low_confidence");
    }
    drafts.push_back(draftFor(*session, std::move(flags)));
  }
  return FinalTimeEntryDraftBatch(std::move(drafts));
}

FinalTimeEntryDraft FinalTimeEntryDraftBuilder::draftFor(const DerivedActivitySession& session,
                                                         TextSet flags) const {
  FinalTimeEntryDraft draft;
  draft.sessionId = session.sessionId;
  draft.description = descriptionFor(session);
  draft.taskKey = taskKeyFor(session);
  draft.entryId = std::string(kFinalTimeEntryDraftRulesetVersion) + ":" + session.sessionId + ":" +
                  stableToken(session.projectHint) + ":" + stableToken(session.taskHint) + ":" +
                  stableToken(draft.description) + ":" + std::to_string(session.startAt.micros()) + ":" +
                  std::to_string(session.endAt.micros());
  if (std::optional<std::string> project = trimmedPresent(session.projectHint);
      project && project->find(':') == std::string::npos) {
    draft.projectId = project;
  }
  draft.taskId = trimmedPresent(session.taskHint);
  draft.startAt = session.startAt;
  draft.endAt = session.endAt;
  draft.durationSeconds = session.durationSeconds;
  draft.status = FinalTimeEntryStatus::draft;
  draft.sourceConfidence = session.confidenceScore;

  Json provenance = Json::object();
  provenance["ruleset"] = std::string(kFinalTimeEntryDraftRulesetVersion);
  provenance["sourceSessionId"] = session.sessionId;
  provenance["sourceSessionType"] = session.sessionType;
  provenance["sourceSessionStartAt"] = instantText(session.startAt);
  provenance["sourceSessionEndAt"] = instantText(session.endAt);
  provenance["sourceSessionDurationSeconds"] = session.durationSeconds;
  provenance["sourceSessionConfidenceScore"] = session.confidenceScore;
  provenance["sourceSessionProjectHint"] = jsonTextOrNull(session.projectHint);
  provenance["sourceSessionTaskHint"] = jsonTextOrNull(session.taskHint);
  provenance["sourceSessionTopicHint"] = jsonTextOrNull(session.topicHint);
  provenance["sourceSessionPrimaryAppId"] = jsonTextOrNull(session.primaryAppId);
  provenance["sourceSessionEvidenceSummary"] = jsonTextOrNull(session.supportingEvidenceSummary);
  provenance["sourceSessionBoundaryReasonStart"] = session.boundaryReasonStart;
  provenance["sourceSessionBoundaryReasonEnd"] = session.boundaryReasonEnd;
  provenance["sourceSessionMergeStrategy"] = session.mergeStrategy;
  provenance["draftConfig"] = config_.toJson();
  provenance["inferredTaskKey"] = jsonTextOrNull(draft.taskKey);
  provenance["description"] = draft.description;
  provenance["anomalyFlags"] = sortedTexts(flags);
  draft.anomalyFlags = std::move(flags);
  // The session's provenance, often the largest member, is written last
  // without a copy into the tree.
  draft.localProvenance = withTextMember(provenance.dump(), "sourceSessionProvenance", session.provenanceJson);
  return draft;
}

}  // namespace qv::tracking
