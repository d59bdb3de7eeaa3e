#include "tracking_pipeline/projection/projection_json.h"

#include <algorithm>
#include <exception>
#include <sstream>

#include "base/text/utf16_order.h"
#include "tracking_contracts/white_space.h"
#include "tracking_pipeline/projection/projection_text.h"

namespace qv::tracking {

using namespace projection;
namespace {

template <NamedEnum E>
E enumOr(const Json& json, std::string_view key, E absentValue) {
  return optionalEnum<E>(json, key).value_or(absentValue);
}

// A JSON-valued text as a nested value; text that is not JSON stays text.
Json embedded(const std::string& text) {
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  return parsed.is_discarded() ? Json(text) : parsed;
}

}  // namespace

RawActivityEvent rawActivityEventFromJson(const Json& json) {
  requireObject(json, "raw activity event");
  RawActivityEvent e;
  e.eventId = requireText(json, "eventId");
  e.collectorKey = optionalText(json, "collectorKey").value_or("");
  e.collectorSequence = optionalTruncatedInteger(json, "collectorSequence").value_or(0);
  e.bootSessionId = optionalText(json, "bootSessionId").value_or("");
  e.observedAt = requireInstant(json, "observedAt");
  e.recordedAt = optionalInstant(json, "recordedAt").value_or(e.observedAt);
  e.normalizationRulesetVersion = optionalText(json, "normalizationRulesetVersion").value_or("normalization.v2");
  e.eventType = requireEnum<CollectorEventType>(json, "eventType");
  e.subjectAppId = optionalText(json, "subjectAppId");
  e.subjectAppNameRaw = optionalText(json, "subjectAppNameRaw");
  e.subjectWindowIdRaw = optionalText(json, "subjectWindowIdRaw");
  e.subjectWindowTitleRaw = optionalText(json, "subjectWindowTitleRaw");
  e.subjectUrlRaw = optionalText(json, "subjectUrlRaw");
  e.workspaceIdRaw = optionalText(json, "workspaceIdRaw");
  e.isIdle = boolOr(json, "isIdle", false);
  e.isLocked = boolOr(json, "isLocked", false);
  e.isFullscreen = boolOr(json, "isFullscreen", false);
  e.authoritativeLockState = optionalBool(json, "authoritativeLockState");
  e.lifecycleOrder = optionalTruncatedInteger(json, "lifecycleOrder");
  e.isSystemWindow = boolOr(json, "isSystemWindow", false);
  e.isPrivateMatch = boolOr(json, "isPrivateMatch", false);
  e.isExcludedMatch = boolOr(json, "isExcludedMatch", false);
  e.suggestionPolicy = enumOr(json, "suggestionPolicy", SuggestionPolicy::normal);
  e.redactionPolicyApplied = enumOr(json, "redactionPolicyApplied", RedactionPolicyApplied::none);
  if (const Json* actions = presentMember(json, "matchedPrivacyActions")) {
    if (!actions->is_array()) throw TypeError("matchedPrivacyActions must be a list");
    for (const Json& action : *actions) {
      if (!action.is_string()) throw TypeError("matchedPrivacyActions must hold texts");
      e.matchedPrivacyActions.insert(parseEnumName<PrivacyRuleAction>(action.get<std::string>()));
    }
  }
  e.normalizedSubjectFingerprint = optionalText(json, "normalizedSubjectFingerprint");
  e.payloadJson = optionalText(json, "payloadJson");
  return e;
}

CorrectionRecord correctionRecordFromJson(const Json& json) {
  requireObject(json, "correction");
  CorrectionRecord c;
  c.correctionId = requireText(json, "correctionId");
  c.createdAt = requireInstant(json, "createdAt");
  const Json* target = presentMember(json, "target");
  c.target = CorrectionTarget::fromJson(target ? *target : Json::object());
  c.workObject = optionalText(json, "workObject").value_or("");
  c.type = requireEnum<CorrectionType>(json, "type");
  c.status = enumOr(json, "status", CorrectionStatus::active);
  c.provenance = enumOr(json, "provenance", CorrectionProvenance::manual);
  return c;
}

namespace {

// A raw event of a line of an events-one-per-line journal; the line's number
// counts from 1.
RawActivityEvent eventOfLine(std::string_view line, std::size_t number) {
  Json event = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (event.is_discarded()) throw FormatError("Line " + std::to_string(number) + " is not JSON.");
  return rawActivityEventFromJson(event);
}

// Builds one JSON value from the parser's events, as Json::parse would, or
// only follows it when it is to be skipped.
class JsonValueBuilder {
 public:
  explicit JsonValueBuilder(bool keep) : keep_(keep) {}

  // Each gives whether the value is complete.
  bool scalar(Json value) {
    if (!keep_) return open_ == 0;
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    place(std::move(value));
    return false;
  }
  void key(const std::string& name) { key_ = name; }
  void open(Json container) {
    ++open_;
    if (!keep_) return;
    stack_.push_back(stack_.empty() ? &(root_ = std::move(container)) : place(std::move(container)));
  }
  bool close() {
    --open_;
    if (keep_) stack_.pop_back();
    return open_ == 0;
  }
  Json take() { return std::move(root_); }

 private:
  Json* place(Json value) {
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // A repeated member keeps its first place and its last value, as the
    // parser's own tree does.
    Json& member = parent[key_];
    member = std::move(value);
    return &member;
  }

  bool keep_;
  int open_ = 0;
  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
};

// Reads a whole journal document from the parser's events: the events one at
// a time, "corrections" and "asOf" as values, every other member skipped.
// The checks run in the order a reading of the whole tree makes them.
class JournalDocumentReader : public nlohmann::json_sax<Json> {
 public:
  JournalDocumentReader(DayJournal& journal, const KeepEvent& keep) : journal_(journal), keep_(keep) {}

  bool null() override { return scalar(nullptr); }
  bool boolean(bool value) override { return scalar(value); }
  bool number_integer(number_integer_t value) override { return scalar(value); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
  bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
  bool string(string_t& value) override { return scalar(std::move(value)); }
  // JSON text holds no binary values.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (value_) {
      value_->key(name);
    } else {
      member_ = name;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  // After a complete parse: the journal, or the error of the first fault.
  void finish() {
    if (topKind_ == Top::object) {
      if (eventsKind_ == Events::absent) throw FormatError("The journal has no events.");
      if (const Json* corrections = presentMember(rest_, "corrections")) {
        if (!corrections->is_array()) throw TypeError("corrections must be a list");
        for (const Json& correction : *corrections) journal_.corrections.push_back(correctionRecordFromJson(correction));
      }
      journal_.asOf = optionalInstant(rest_, "asOf");
    }
    if (topKind_ != Top::list && eventsKind_ != Events::list) {
      throw FormatError("The journal's events must be a list.");
    }
    if (eventFault_) std::rethrow_exception(eventFault_);
  }

 private:
  enum class Top { none, list, object, other };
  enum class Events { absent, list, other };
  enum class Into { event, member, skipped };

  // A value that starts outside the one being built: the document itself, a
  // member of the document, or an event.
  bool scalar(Json value) {
    if (value_) {
      if (value_->scalar(std::move(value))) complete();
      return true;
    }
    if (depth_ == 0) {
      topKind_ = Top::other;
    } else if (depth_ == 1 && topKind_ == Top::object) {
      if (member_ == "events") beginEvents(value.is_null() ? Events::absent : Events::other);
      if (member_ == "corrections" || member_ == "asOf") rest_[member_] = std::move(value);
    } else {
      event(std::move(value));
    }
    return true;
  }

  bool open(Json container) {
    if (!value_) {
      const bool array = container.is_array();
      if (depth_ == 0) {
        topKind_ = array ? Top::list : Top::object;
        ++depth_;
        return true;
      }
      if (depth_ == 1 && topKind_ == Top::object) {
        if (member_ == "events" && array) {
          beginEvents(Events::list);
          ++depth_;
          return true;
        }
        if (member_ == "events") beginEvents(Events::other);
        into_ = member_ == "corrections" || member_ == "asOf" ? Into::member : Into::skipped;
        value_.emplace(into_ == Into::member);
      } else {
        startEvent();
      }
    }
    value_->open(std::move(container));
    return true;
  }

  bool close() {
    if (value_) {
      if (value_->close()) complete();
    } else {
      --depth_;
    }
    return true;
  }

  void beginEvents(Events kind) {
    // A repeated "events" member: the last one is the journal's.
    eventsKind_ = kind;
    journal_.events.clear();
    eventFault_ = nullptr;
  }

  void startEvent() {
    into_ = Into::event;
    value_.emplace(true);
  }

  void complete() {
    Json value = value_->take();
    value_.reset();
    if (into_ == Into::event) {
      event(std::move(value));
    } else if (into_ == Into::member) {
      rest_[member_] = std::move(value);
    }
  }

  void event(Json value) {
    if (eventFault_) return;
    try {
      RawActivityEvent event = rawActivityEventFromJson(value);
      if (!keep_ || keep_(event)) journal_.events.push_back(std::move(event));
    } catch (...) {
      eventFault_ = std::current_exception();
    }
  }

  DayJournal& journal_;
  const KeepEvent& keep_;
  Top topKind_ = Top::none;
  Events eventsKind_ = Events::absent;
  int depth_ = 0;
  std::string member_;
  std::optional<JsonValueBuilder> value_;
  Into into_ = Into::skipped;
  Json rest_ = Json::object();
  std::exception_ptr eventFault_;
};

}  // namespace

DayJournal readDayJournal(std::istream& input, const KeepEvent& keep) {
  const std::istream::pos_type start = input.tellg();
  {
    DayJournal journal;
    JournalDocumentReader reader(journal, keep);
    if (Json::sax_parse(input, &reader, nlohmann::detail::input_format_t::json, /*strict=*/true)) {
      reader.finish();
      return journal;
    }
  }
  input.clear();
  input.seekg(start);
  if (!input) throw FormatError("The journal cannot be read again as events one per line.");
  DayJournal journal;
  std::string text;
  for (std::size_t number = 1; std::getline(input, text); ++number) {
    std::string_view line = trimWhiteSpace(text);
    if (line.empty()) continue;
    RawActivityEvent event = eventOfLine(line, number);
    if (!keep || keep(event)) journal.events.push_back(std::move(event));
  }
  return journal;
}

DayJournal readDayJournal(std::string_view text) {
  std::istringstream input{std::string(text)};
  return readDayJournal(input);
}

void PrettyJsonObjectWriter::beginMember(std::string_view key) {
  out_ << (anyMember_ ? ",\n  " : "{\n  ") << Json(key).dump() << ": ";
  anyMember_ = true;
}

namespace {

// `value` as Json::dump(2) prints it `indent` spaces in: its text holds no
// line break but those between its lines, since strings escape theirs.
void writeIndented(std::ostream& out, const Json& value, std::size_t indent) {
  const std::string text = value.dump(2);
  const std::string pad(indent, ' ');
  std::size_t from = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', from)) {
    out.write(text.data() + from, static_cast<std::streamsize>(end + 1 - from));
    out << pad;
    from = end + 1;
  }
  out.write(text.data() + from, static_cast<std::streamsize>(text.size() - from));
}

}  // namespace

void PrettyJsonObjectWriter::member(std::string_view key, const Json& value) {
  beginMember(key);
  writeIndented(out_, value, 2);
}

void PrettyJsonObjectWriter::beginListMember(std::string_view key, bool empty) {
  beginMember(key);
  out_ << (empty ? "[]" : "[");
  anyElement_ = false;
}

void PrettyJsonObjectWriter::listElement(const Json& value) {
  out_ << (anyElement_ ? ",\n    " : "\n    ");
  anyElement_ = true;
  writeIndented(out_, value, 4);
}

void PrettyJsonObjectWriter::endListMember(bool empty) {
  if (!empty) out_ << "\n  ]";
}

void PrettyJsonObjectWriter::finish() { out_ << (anyMember_ ? "\n}" : "{}"); }

Json spanToJson(const RawActivitySpan& s) {
  Json json = Json::object();
  json["spanId"] = s.spanId;
  json["sourceEventStartId"] = s.sourceEventStartId;
  json["sourceEventEndId"] = s.sourceEventEndId;
  json["startAt"] = instantText(s.startAt);
  json["endAt"] = instantText(s.endAt);
  json["projectionRulesetVersion"] = s.projectionRulesetVersion;
  json["durationSeconds"] = s.durationSeconds;
  json["appId"] = jsonTextOrNull(s.appId);
  json["appNameDisplay"] = jsonTextOrNull(s.appNameDisplay);
  json["windowTitleLocal"] = jsonTextOrNull(s.windowTitleLocal);
  json["urlLocal"] = jsonTextOrNull(s.urlLocal);
  json["workspaceId"] = jsonTextOrNull(s.workspaceId);
  json["activityKind"] = nameOf(s.activityKind);
  json["suggestionPolicy"] = nameOf(s.suggestionPolicy);
  json["redactionPolicyApplied"] = nameOf(s.redactionPolicyApplied);
  json["matchedPrivacyActions"] = actionNamesToJson(s.matchedPrivacyActions);
  json["normalizedSubjectFingerprint"] = jsonTextOrNull(s.normalizedSubjectFingerprint);
  json["supportingEvidenceTypes"] = Json(sortedTexts(s.supportingEvidenceTypes));
  json["confidenceScore"] = s.confidenceScore;
  return json;
}

Json sessionToJson(const DerivedActivitySession& s) {
  Json json = Json::object();
  json["sessionId"] = s.sessionId;
  json["startAt"] = instantText(s.startAt);
  json["endAt"] = instantText(s.endAt);
  json["durationSeconds"] = s.durationSeconds;
  json["sessionType"] = s.sessionType;
  json["projectHint"] = jsonTextOrNull(s.projectHint);
  json["taskHint"] = jsonTextOrNull(s.taskHint);
  json["topicHint"] = jsonTextOrNull(s.topicHint);
  json["primaryAppId"] = jsonTextOrNull(s.primaryAppId);
  json["supportingEvidenceSummary"] = jsonTextOrNull(s.supportingEvidenceSummary);
  json["confidenceScore"] = s.confidenceScore;
  json["boundaryReasonStart"] = s.boundaryReasonStart;
  json["boundaryReasonEnd"] = s.boundaryReasonEnd;
  json["mergeStrategy"] = s.mergeStrategy;
  json["reviewState"] = s.reviewState;
  json["sourceSpanIds"] = s.sourceSpanIds;
  json["provenance"] = embedded(s.provenanceJson);
  return json;
}

Json draftToJson(const FinalTimeEntryDraft& d) {
  Json json = Json::object();
  json["entryId"] = d.entryId;
  json["sessionId"] = d.sessionId;
  json["workspaceId"] = jsonTextOrNull(d.workspaceId);
  json["projectId"] = jsonTextOrNull(d.projectId);
  json["taskId"] = jsonTextOrNull(d.taskId);
  json["taskKey"] = jsonTextOrNull(d.taskKey);
  json["description"] = d.description;
  json["startAt"] = instantText(d.startAt);
  json["endAt"] = instantText(d.endAt);
  json["durationSeconds"] = d.durationSeconds;
  json["status"] = nameOf(d.status);
  json["sourceConfidence"] = d.sourceConfidence;
  json["anomalyFlags"] = Json(sortedTexts(d.anomalyFlags));
  json["localProvenance"] = embedded(d.localProvenance);
  return json;
}

Json evidenceToJson(const EvidenceRecord& e) {
  Json json = Json::object();
  json["evidenceId"] = e.evidenceId;
  json["observedAt"] = instantText(e.observedAt);
  json["sourceKind"] = nameOf(e.sourceKind);
  json["sourceKey"] = e.sourceKey;
  json["subjectRef"] = e.subjectRef;
  json["evidenceType"] = nameOf(e.evidenceType);
  json["value"] = embedded(e.valueJson);
  json["confidenceScore"] = e.confidenceScore;
  json["privacyScope"] = nameOf(e.privacyScope);
  json["provenance"] = embedded(e.provenanceJson);
  return json;
}

}  // namespace qv::tracking
