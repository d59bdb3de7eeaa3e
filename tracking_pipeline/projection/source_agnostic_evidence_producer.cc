#include "tracking_pipeline/projection/source_agnostic_evidence_producer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "base/text/utf16_order.h"
#include "tracking_contracts/white_space.h"
#include "tracking_pipeline/projection/projection_text.h"

namespace qv::tracking {

using namespace projection;
namespace {

using Needles = std::span<const std::string_view>;

constexpr std::array<std::string_view, 12> kTerminalNeedles = {"terminal", "konsole", "shell",      "xterm", "alacritty", "kitty",
                                      "wezterm",  "powershell", "cmd",     "tmux",  "zsh",       "bash"};
constexpr std::array<std::string_view, 3> kTerminalTitleNeedles = {"terminal", "shell", "console"};
constexpr std::array<std::string_view, 18> kEditorNeedles = {"kate",   "code",    "vscode", "visual studio code", "sublime", "atom",
                                    "emacs",  "vim",     "nvim",   "notepad++",          "intellij", "pycharm",
                                    "webstorm", "clion", "rider",  "gedit",              "mousepad", "xed"};
constexpr std::array<std::string_view, 7> kDocumentNeedles = {"document", "docs", "writer", "libreoffice", "word", "sheet", "presentation"};

bool has(const RawActivitySpan& s, PrivacyRuleAction action) { return s.matchedPrivacyActions.contains(action); }

bool isSensitive(const RawActivitySpan& s) {
  bool plain = s.suggestionPolicy == SuggestionPolicy::normal && s.redactionPolicyApplied == RedactionPolicyApplied::none &&
               s.activityKind != RawActivityKind::private_ && !has(s, PrivacyRuleAction::localOnly) &&
               !has(s, PrivacyRuleAction::neverShowInSuggestions) && !has(s, PrivacyRuleAction::forcePrivateSession);
  return !plain;
}

bool hasBreakSignal(const RawActivitySpan& s) {
  return s.activityKind == RawActivityKind::idle || s.activityKind == RawActivityKind::locked ||
         has(s, PrivacyRuleAction::countAsBreak);
}

std::optional<std::string> lowered(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return lowerCaseOf(*text);
}

// The present values joined with blanks.
std::string joinedPresent(std::initializer_list<const std::optional<std::string>*> values) {
  std::string text;
  bool first = true;
  for (const std::optional<std::string>* value : values) {
    if (!*value) continue;
    if (!first) text += ' ';
    text += **value;
    first = false;
  }
  return text;
}

// Whether any needle occurs in the text (lower-cased already, as the needles).
bool containsAny(std::string_view text, Needles needles) {
  if (text.empty()) return false;
  return std::any_of(needles.begin(), needles.end(),
                     [text](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

// Lower case, runs of anything but a-z and 0-9 as one "_", none at the ends.
std::string idComponent(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // ASCII text, most subjects, needs no lower-cased copy first.
  const std::string lower = ascii ? std::string() : lowerCaseOf(text);
  const std::string_view from = ascii ? text : std::string_view(lower);
  std::string component;
  component.reserve(from.size());
  for (char c : from) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      component += c;
    } else if (!component.empty() && component.back() != '_') {
      component += '_';
    }
  }
  if (!component.empty() && component.back() == '_') component.pop_back();
  return component.empty() ? "unknown" : component;
}

// The host of a URL with an authority ("scheme://host..." or "//host..."),
// read leniently: user information and port are cut off and the name is
// lower-cased, as URL parsers normalise it; nothing else is checked. Empty
// for text without an authority.
std::string hostOf(std::string_view url) {
  std::string_view rest = url;
  std::size_t colon = rest.find(':');
  std::size_t delimiter = rest.find_first_of("/?#");
  if (colon != std::string_view::npos && colon > 0 && colon < delimiter) rest.remove_prefix(colon + 1);
  if (!rest.starts_with("//")) return "";
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    host = close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  } else {
    host = trimWhiteSpace(authority.substr(0, authority.find(':')));
  }
  std::transform(host.begin(), host.end(), host.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return host;
}

// A file name without folders ("report.pdf"), or a title with " - " that
// ends with a file extension ("Notes - draft.odt").
bool looksLikeFileTitle(const std::optional<std::string>& title) {
  if (!title) return false;
  std::string_view trimmed = trimWhiteSpace(*title);
  std::optional<std::size_t> dot = fileExtensionDot(trimmed);
  if (!dot) return false;
  if (*dot > 0 && trimmed.find_first_of("/\\") == std::string_view::npos) return true;
  return trimmed.find(" - ") != std::string_view::npos;
}

// The span's privacy action names as JSON text; most spans match no rule.
std::string actionNames(const RawActivitySpan& s) {
  return s.matchedPrivacyActions.empty() ? std::string("[]") : actionNamesToJson(s.matchedPrivacyActions).dump();
}

struct Content {
  EvidenceType type;
  std::string sourceKey;
  std::string subjectRef;
  std::string valueJson;
  double minimumConfidence;
};

// The value objects below end with the span's id; everything before it
// depends on the subject alone.
std::string contentValue(const char* category, const std::optional<std::string>& appRef,
                         const std::optional<std::string>& title) {
  return JsonObjectText().text("category", category).textIfPresent("appRef", appRef).textIfPresent("windowTitle", title).finish();
}

// The content a span's subject gives, its value without the span's id.
std::optional<Content> classifyContent(const RawActivitySpan& s) {
  std::optional<std::string> appRef = trimmedPresent(s.appId);
  if (!appRef) appRef = trimmedPresent(s.appNameDisplay);
  std::optional<std::string> title = trimmedPresent(s.windowTitleLocal);
  std::optional<std::string> url = trimmedPresent(s.urlLocal);

  if (url && s.activityKind == RawActivityKind::foreground) {
    std::string host = hostOf(*url);
    std::string subject = host.empty() ? "unknown_domain" : host;
    std::string value = JsonObjectText()
                            .text("category", "browser_domain")
                            .textIfPresent("host", host.empty() ? std::nullopt : std::optional<std::string>(host))
                            .text("subjectRef", subject)
                            .textIfPresent("appRef", appRef)
                            .finish();
    return Content{EvidenceType::browserDomain, "heuristic.browser_domain", subject, std::move(value), 0.92};
  }
  std::optional<std::string> lowerApp = lowered(s.appId);
  std::optional<std::string> lowerName = lowered(s.appNameDisplay);
  std::optional<std::string> lowerTitle = lowered(s.windowTitleLocal);
  const std::string subjectText = joinedPresent({&lowerApp, &lowerName, &lowerTitle});
  if (containsAny(subjectText, kTerminalNeedles) || (lowerTitle && containsAny(*lowerTitle, kTerminalTitleNeedles))) {
    return Content{EvidenceType::terminalActivity, "heuristic.terminal_activity", appRef.value_or("terminal"),
                   contentValue("terminal_activity", appRef, title), 0.85};
  }
  if (containsAny(subjectText, kEditorNeedles)) {
    return Content{EvidenceType::editorActivity, "heuristic.editor_activity",
                   appRef ? *appRef : title.value_or("editor"), contentValue("editor_activity", appRef, title), 0.85};
  }
  // No document needle holds white space: one matches the trimmed title
  // exactly where it matches the title as it came.
  if (title && (looksLikeFileTitle(title) || containsAny(subjectText, kDocumentNeedles))) {
    std::string value = JsonObjectText()
                            .text("category", "document_activity")
                            .text("document", *title)
                            .textIfPresent("appRef", appRef)
                            .finish();
    return Content{EvidenceType::documentActivity, "heuristic.document_activity", *title, std::move(value), 0.8};
  }
  if (appRef) {
    return Content{EvidenceType::appActivity, "heuristic.app_activity", *appRef,
                   contentValue("app_activity", appRef, title), 0.76};
  }
  return std::nullopt;
}

// A subject's content, with the id component of its subject.
struct ClassifiedSubject {
  std::optional<Content> content;
  std::string component;
};

// A busy day flips among a few subjects thousands of times: each subject
// is classified once per call. Keyed by the fields the classification
// reads, each marked present or absent.
class SubjectClassifications {
 public:
  const ClassifiedSubject& of(const RawActivitySpan& s) {
    key_.clear();
    add(s.appId);
    add(s.appNameDisplay);
    add(s.windowTitleLocal);
    add(s.urlLocal);
    key_ += s.activityKind == RawActivityKind::foreground ? 'f' : 'o';
    auto found = known_.find(std::string_view(key_));
    if (found != known_.end()) return found->second;
    ClassifiedSubject classified{classifyContent(s), {}};
    if (classified.content) classified.component = idComponent(classified.content->subjectRef);
    return known_.emplace(key_, std::move(classified)).first->second;
  }

 private:
  void add(const std::optional<std::string>& text) {
    if (!text) {
      key_ += '\0';
      return;
    }
    key_ += '\1';
    const std::size_t size = text->size();
    key_.append(reinterpret_cast<const char*>(&size), sizeof size);
    key_ += *text;
  }

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  std::string key_;
  std::unordered_map<std::string, ClassifiedSubject, Hash, std::equal_to<>> known_;
};

std::string privacySubjectRef(const RawActivitySpan& s) {
  if (s.redactionPolicyApplied != RedactionPolicyApplied::none) return "redacted_activity";
  if (s.activityKind == RawActivityKind::private_ || has(s, PrivacyRuleAction::forcePrivateSession)) {
    return "private_activity";
  }
  if (s.suggestionPolicy == SuggestionPolicy::localOnly || has(s, PrivacyRuleAction::localOnly)) {
    return "local_only_activity";
  }
  if (s.suggestionPolicy != SuggestionPolicy::neverSuggest && !has(s, PrivacyRuleAction::neverShowInSuggestions)) {
    return "privacy_hint";
  }
  return "suppressed_activity";
}

std::string breakReason(const RawActivitySpan& s) {
  if (s.activityKind == RawActivityKind::locked) return "locked";
  if (s.activityKind == RawActivityKind::idle) return "idle";
  if (has(s, PrivacyRuleAction::countAsBreak)) return "counted_break";
  return "break";
}

class SpanRecords {
 public:
  SpanRecords(const RawActivitySpan& span, SubjectClassifications& subjects) : s_(span), subjects_(subjects) {
    provenance_text_ = JsonObjectText()
                           .text("ruleset", kSourceAgnosticEvidenceRulesetVersion)
                           .text("spanId", s_.spanId)
                           .text("sourceEventStartId", s_.sourceEventStartId)
                           .text("sourceEventEndId", s_.sourceEventEndId)
                           .text("activityKind", enumName(s_.activityKind))
                           .text("suggestionPolicy", enumName(s_.suggestionPolicy))
                           .text("redactionPolicy", enumName(s_.redactionPolicyApplied))
                           .jsonText("privacyActions", actionNames(s_))
                           .finish();
  }

  void appendTo(std::vector<EvidenceRecord>& out) {
    const std::size_t first = out.size();
    appendRecords(out);
    // Every record of the span carries its provenance: the last takes it.
    for (std::size_t i = first; i < out.size(); ++i) {
      out[i].provenanceJson = i + 1 == out.size() ? std::move(provenance_text_) : provenance_text_;
    }
  }

 private:
  void appendRecords(std::vector<EvidenceRecord>& out) {
    bool sensitive = isSensitive(s_);
    bool breakSignal = hasBreakSignal(s_);
    if (sensitive || !s_.matchedPrivacyActions.empty() || s_.redactionPolicyApplied != RedactionPolicyApplied::none) {
      out.push_back(privacyHint());
    }
    if (breakSignal) out.push_back(breakHint(sensitive));
    if (sensitive || breakSignal) return;
    const ClassifiedSubject& subject = subjects_.of(s_);
    if (const std::optional<Content>& content = subject.content) {
      double confidence = s_.confidenceScore > content->minimumConfidence ? s_.confidenceScore : content->minimumConfidence;
      out.push_back(record(content->type, content->sourceKey, content->subjectRef,
                           withSpanId(content->valueJson), confidence,
                           EvidencePrivacyScope::sessionVisible, &subject.component));
    }
  }

  EvidenceRecord privacyHint() const {
    std::string value = JsonObjectText()
                            .text("category", "privacy_hint")
                            .text("scope", "local_only")
                            .text("activityKind", enumName(s_.activityKind))
                            .text("suggestionPolicy", enumName(s_.suggestionPolicy))
                            .text("redactionPolicy", enumName(s_.redactionPolicyApplied))
                            .jsonText("privacyActions", actionNames(s_))
                            .texts("supportingEvidenceTypes", sortedTexts(s_.supportingEvidenceTypes))
                            .json("confidenceScore", Json(s_.confidenceScore))
                            .finish();
    double cap = s_.redactionPolicyApplied == RedactionPolicyApplied::none ? 0.9 : 0.95;
    double confidence = std::isnan(s_.confidenceScore) ? cap : std::min(s_.confidenceScore, cap);
    return record(EvidenceType::privacyHint, "heuristic.privacy_hint", privacySubjectRef(s_), std::move(value),
                  confidence, EvidencePrivacyScope::localOnly);
  }

  EvidenceRecord breakHint(bool sensitive) const {
    std::string subject = sensitive                                       ? "local_only_break"
                          : s_.activityKind == RawActivityKind::locked ? "locked_break"
                          : s_.activityKind == RawActivityKind::idle   ? "idle_break"
                                                                        : "break_hint";
    std::string value = JsonObjectText()
                            .text("category", "break_hint")
                            .text("reason", breakReason(s_))
                            .integer("durationSeconds", s_.durationSeconds)
                            .text("activityKind", enumName(s_.activityKind))
                            .text("privacyScope", sensitive ? "local_only" : "session_visible")
                            .json("confidenceScore", Json(s_.confidenceScore))
                            .finish();
    return record(EvidenceType::breakHint, "heuristic.break_hint", subject, std::move(value), s_.confidenceScore,
                  sensitive ? EvidencePrivacyScope::localOnly : EvidencePrivacyScope::sessionVisible);
  }

  // A subject's value object with the span's id as its last member.
  std::string withSpanId(const std::string& subjectValue) const {
    std::string value;
    value.reserve(subjectValue.size() + s_.spanId.size() + 12);
    value = subjectValue;
    return withTextMember(std::move(value), "spanId", s_.spanId);
  }

  // `knownComponent`: the subject's id component, when worked out already.
  EvidenceRecord record(EvidenceType type, const std::string& sourceKey, const std::string& subjectRef,
                        std::string valueJson, double confidence, EvidencePrivacyScope scope,
                        const std::string* knownComponent = nullptr) const {
    EvidenceRecord r;
    const std::string component = knownComponent ? std::string() : idComponent(subjectRef);
    const std::string_view componentText = knownComponent ? std::string_view(*knownComponent) : std::string_view(component);
    const std::string_view typeName = enumName(type);
    r.evidenceId.reserve(kSourceAgnosticEvidenceRulesetVersion.size() + s_.spanId.size() + typeName.size() +
                         componentText.size() + 3);
    r.evidenceId.append(kSourceAgnosticEvidenceRulesetVersion)
        .append(":")
        .append(s_.spanId)
        .append(":")
        .append(typeName)
        .append(":")
        .append(componentText);
    r.observedAt = s_.startAt;
    r.sourceKind = EvidenceSourceKind::localHeuristic;
    r.sourceKey = sourceKey;
    r.subjectRef = subjectRef;
    r.evidenceType = type;
    r.valueJson = std::move(valueJson);
    r.confidenceScore = confidence;
    r.privacyScope = scope;
    return r;
  }

  const RawActivitySpan& s_;
  SubjectClassifications& subjects_;
  std::string provenance_text_;
};

}  // namespace

std::vector<EvidenceRecord> SourceAgnosticEvidenceProducer::produce(const std::vector<RawActivitySpan>& spans) {
  std::vector<const RawActivitySpan*> all;
  all.reserve(spans.size());
  for (const RawActivitySpan& span : spans) all.push_back(&span);
  return produce(all);
}

std::vector<EvidenceRecord> SourceAgnosticEvidenceProducer::produce(const std::vector<const RawActivitySpan*>& spans) {
  std::vector<EvidenceRecord> records;
  records.reserve(spans.size() * 2);
  SubjectClassifications subjects;
  for (const RawActivitySpan* span : spans) SpanRecords(*span, subjects).appendTo(records);
  auto precedes = [](const EvidenceRecord& a, const EvidenceRecord& b) {
    if (a.observedAt != b.observedAt) return a.observedAt < b.observedAt;
    return compareUtf16(a.evidenceId, b.evidenceId) < 0;
  };
  // Spans usually come in time order, and then so do their records.
  if (!std::is_sorted(records.begin(), records.end(), precedes)) {
    std::stable_sort(records.begin(), records.end(), precedes);
  }
  return records;
}

}  // namespace qv::tracking
