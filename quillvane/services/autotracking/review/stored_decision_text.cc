#include "quillvane/services/autotracking/review/stored_decision_text.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <unordered_map>

#include "tracking_contracts/errors.h"

namespace qv::autotracking {

namespace {

using tracking::TypeError;

// A document this small is stored as toJson writes it: the compact shapes
// only pay where a decision holds a long session.
constexpr std::size_t kCompactFromBytes = 16 * 1024;

constexpr const char* kSameAsCarrier = "sameAsAcceptedDecision";
// Members of an undo record's decision that may stand for the carrier's:
// the long ones a pending decision shares with its acceptance.
constexpr std::array<const char*, 6> kCarriedMembers = {"localProvenance", "sourceCoverage", "sourceDecisionCoverage",
                                                        "boundaries",      "constituents",   "absorbedProvenance"};

// --- Shapes as toJson writes them

bool hasMembers(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  auto member = object.begin();
  for (std::string_view key : keys) {
    if (member.key() != key) return false;
    ++member;
  }
  return true;
}

bool allText(const Json& object) {
  for (const auto& member : object) {
    if (!member.is_string()) return false;
  }
  return true;
}

bool isFullCapturedItem(const Json& item) {
  return hasMembers(item, {"sourceEventStartId", "startAt", "endAt"}) && allText(item);
}

// A decision coverage item that names its event.
bool isFullEventItem(const Json& item) {
  const bool withSpans =
      hasMembers(item, {"sourceSuggestionId", "sourceSessionId", "startAt", "endAt", "sourceSpanIds", "sourceEventStartId"});
  if (!withSpans && !hasMembers(item, {"sourceSuggestionId", "sourceSessionId", "startAt", "endAt", "sourceEventStartId"})) {
    return false;
  }
  for (const auto& [key, value] : item.items()) {
    if (key == "sourceSpanIds") {
      if (!value.is_array() || value.empty() || !allText(value)) return false;
    } else if (!value.is_string()) {
      return false;
    }
  }
  return true;
}

Json spansOf(const Json& item) {
  auto spans = item.find("sourceSpanIds");
  return spans == item.end() ? Json() : *spans;
}

bool sameRun(const Json& a, const Json& b) {
  return a["sourceSuggestionId"] == b["sourceSuggestionId"] && a["sourceSessionId"] == b["sourceSessionId"] &&
         spansOf(a) == spansOf(b);
}

std::string eventKey(const Json& event, const Json& start, const Json& end) {
  std::string key = event.get<std::string>();
  key += '\0';
  key += start.get<std::string>();
  key += '\0';
  key += end.get<std::string>();
  return key;
}

bool sameEvent(const Json& decisionItem, const Json& capturedItem) {
  return decisionItem["sourceEventStartId"] == capturedItem["sourceEventStartId"] &&
         decisionItem["startAt"] == capturedItem["startAt"] && decisionItem["endAt"] == capturedItem["endAt"];
}

// --- Writing

Json compactCaptured(const Json& items) {
  Json out = Json::array();
  const Json* previousEnd = nullptr;
  for (const Json& item : items) {
    if (!isFullCapturedItem(item)) {
      out.push_back(item);
    } else if (previousEnd != nullptr && *previousEnd == item["startAt"]) {
      out.push_back(Json::array({item["sourceEventStartId"], item["endAt"]}));
    } else {
      out.push_back(Json::array({item["sourceEventStartId"], item["startAt"], item["endAt"]}));
    }
    const auto end = item.is_object() ? item.find("endAt") : item.end();
    previousEnd = item.is_object() && end != item.end() && end->is_string() ? &*end : nullptr;
  }
  return out;
}

// The events of items [from, to) of one run: positions of the document's
// captured coverage where they repeat it, else the event itself.
Json runEvents(const Json& items, std::size_t from, std::size_t to, const Json* captured,
               const std::unordered_map<std::string, std::size_t>& capturedAt) {
  Json events = Json::array();
  for (std::size_t i = from; i < to;) {
    const Json& item = items[i];
    const auto found = capturedAt.find(eventKey(item["sourceEventStartId"], item["startAt"], item["endAt"]));
    if (found == capturedAt.end()) {
      events.push_back(Json::array({item["sourceEventStartId"], item["startAt"], item["endAt"]}));
      ++i;
      continue;
    }
    const std::size_t first = found->second;
    std::size_t count = 1;
    while (i + count < to && first + count < captured->size() && isFullCapturedItem((*captured)[first + count]) &&
           sameEvent(items[i + count], (*captured)[first + count])) {
      ++count;
    }
    events.push_back(Json::array({first, count}));
    i += count;
  }
  return events;
}

Json compactDecisionCoverage(const Json& items, const Json* captured) {
  std::unordered_map<std::string, std::size_t> capturedAt;
  if (captured != nullptr && captured->is_array()) {
    for (std::size_t i = 0; i < captured->size(); ++i) {
      const Json& item = (*captured)[i];
      if (isFullCapturedItem(item)) capturedAt.emplace(eventKey(item["sourceEventStartId"], item["startAt"], item["endAt"]), i);
    }
  }
  Json out = Json::array();
  for (std::size_t i = 0; i < items.size();) {
    const Json& item = items[i];
    std::size_t end = i + 1;
    if (isFullEventItem(item)) {
      while (end < items.size() && isFullEventItem(items[end]) && sameRun(item, items[end])) ++end;
    }
    if (end - i < 2) {
      out.push_back(item);
      ++i;
      continue;
    }
    Json group = Json::object();
    group["sourceSuggestionId"] = item["sourceSuggestionId"];
    group["sourceSessionId"] = item["sourceSessionId"];
    if (item.contains("sourceSpanIds")) group["sourceSpanIds"] = item["sourceSpanIds"];
    group["events"] = runEvents(items, i, end, captured, capturedAt);
    out.push_back(std::move(group));
    i = end;
  }
  return out;
}

// Compacts the document's own members; `full` is the document as toJson
// wrote it (the captured coverage the decision coverage refers to).
void compactOwn(Json& out, const Json& full) {
  const auto captured = full.find("sourceCoverage");
  const Json* capturedItems = captured != full.end() && captured->is_array() ? &*captured : nullptr;
  if (out.contains("sourceDecisionCoverage") && out["sourceDecisionCoverage"].is_array()) {
    out["sourceDecisionCoverage"] = compactDecisionCoverage(full["sourceDecisionCoverage"], capturedItems);
  }
  if (out.contains("sourceCoverage") && out["sourceCoverage"].is_array()) {
    out["sourceCoverage"] = compactCaptured(full["sourceCoverage"]);
  }
  if (out.contains("absorbedProvenance") && out["absorbedProvenance"].is_array()) {
    for (Json& entry : out["absorbedProvenance"]) {
      if (entry.is_object() && entry.contains("sourceCoverage") && entry["sourceCoverage"].is_array()) {
        entry["sourceCoverage"] = compactCaptured(entry["sourceCoverage"]);
      }
    }
  }
}

bool worthReferring(const Json& value) {
  return (value.is_string() && value.get_ref<const std::string&>().size() >= 64) || (value.is_array() && !value.empty());
}

void compactUndo(Json& out, const Json& full) {
  if (!out.contains("acceptanceUndo") || !out["acceptanceUndo"].is_object()) return;
  Json& undo = out["acceptanceUndo"];
  if (!undo.contains("decisions") || !undo["decisions"].is_object()) return;
  for (auto& [id, decision] : undo["decisions"].items()) {
    if (!decision.is_object()) continue;
    const Json before = decision;
    for (const char* member : kCarriedMembers) {
      const auto own = before.find(member);
      const auto carried = full.find(member);
      if (own == before.end() || carried == full.end() || !worthReferring(*own)) continue;
      // Equal values of other number types would come back as the carrier's.
      if (*own == *carried && own->dump() == carried->dump()) decision[member] = Json{{kSameAsCarrier, true}};
    }
    compactOwn(decision, before);
  }
}

// --- Reading

Json expandCaptured(const Json& items) {
  if (!items.is_array()) return items;
  Json out = Json::array();
  for (const Json& item : items) {
    if (!item.is_array()) {
      out.push_back(item);
      continue;
    }
    if (!allText(item) || (item.size() != 2 && item.size() != 3)) {
      throw TypeError("A compact captured coverage item must hold two or three texts");
    }
    Json full = Json::object();
    full["sourceEventStartId"] = item[0];
    if (item.size() == 3) {
      full["startAt"] = item[1];
    } else {
      const Json* before = out.empty() ? nullptr : &out.back();
      if (before == nullptr || !before->is_object() || !before->contains("endAt") || !(*before)["endAt"].is_string()) {
        throw TypeError("A compact captured coverage item must follow an item it continues");
      }
      full["startAt"] = (*before)["endAt"];
    }
    full["endAt"] = item.back();
    out.push_back(std::move(full));
  }
  return out;
}

Json decisionItem(const Json& group, const Json& event, const Json& start, const Json& end) {
  Json item = Json::object();
  item["sourceSuggestionId"] = group["sourceSuggestionId"];
  item["sourceSessionId"] = group["sourceSessionId"];
  item["startAt"] = start;
  item["endAt"] = end;
  if (group.contains("sourceSpanIds")) item["sourceSpanIds"] = group["sourceSpanIds"];
  item["sourceEventStartId"] = event;
  return item;
}

void expandGroup(const Json& group, const Json* captured, Json& out) {
  const auto text = [&group](const char* key) { return group.contains(key) && group[key].is_string(); };
  const bool spansValid = !group.contains("sourceSpanIds") || group["sourceSpanIds"].is_array();
  if (!group["events"].is_array() || !text("sourceSuggestionId") || !text("sourceSessionId") || !spansValid) {
    throw TypeError("A decision coverage group must name its suggestion, session and events");
  }
  for (const Json& event : group["events"]) {
    if (event.is_array() && event.size() == 3 && allText(event)) {
      out.push_back(decisionItem(group, event[0], event[1], event[2]));
      continue;
    }
    if (!event.is_array() || event.size() != 2 || !event[0].is_number_unsigned() || !event[1].is_number_unsigned()) {
      throw TypeError("A decision coverage event must be three texts or a position and a count");
    }
    const std::size_t first = event[0].get<std::size_t>();
    const std::size_t count = event[1].get<std::size_t>();
    if (captured == nullptr || !captured->is_array() || first > captured->size() || count > captured->size() - first) {
      throw TypeError("A decision coverage event refers past the captured coverage");
    }
    for (std::size_t i = first; i < first + count; ++i) {
      const Json& item = (*captured)[i];
      if (!isFullCapturedItem(item)) throw TypeError("A decision coverage event refers to no captured item");
      out.push_back(decisionItem(group, item["sourceEventStartId"], item["startAt"], item["endAt"]));
    }
  }
}

Json expandDecisionCoverage(const Json& items, const Json* captured) {
  if (!items.is_array()) return items;
  Json out = Json::array();
  for (const Json& item : items) {
    if (item.is_object() && item.contains("events")) {
      expandGroup(item, captured, out);
    } else {
      out.push_back(item);
    }
  }
  return out;
}

void expandOwn(Json& document) {
  if (document.contains("sourceCoverage")) document["sourceCoverage"] = expandCaptured(document["sourceCoverage"]);
  if (document.contains("sourceDecisionCoverage")) {
    const auto captured = document.find("sourceCoverage");
    document["sourceDecisionCoverage"] = expandDecisionCoverage(
        document["sourceDecisionCoverage"], captured == document.end() ? nullptr : &*captured);
  }
  if (document.contains("absorbedProvenance") && document["absorbedProvenance"].is_array()) {
    for (Json& entry : document["absorbedProvenance"]) {
      if (entry.is_object() && entry.contains("sourceCoverage")) {
        entry["sourceCoverage"] = expandCaptured(entry["sourceCoverage"]);
      }
    }
  }
}

bool isCarrierReference(const Json& value) {
  return value.is_object() && value.size() == 1 && value.contains(kSameAsCarrier) && value[kSameAsCarrier] == true;
}

void expandUndo(Json& document) {
  if (!document.contains("acceptanceUndo") || !document["acceptanceUndo"].is_object()) return;
  Json& undo = document["acceptanceUndo"];
  if (!undo.contains("decisions") || !undo["decisions"].is_object()) return;
  for (auto& [id, decision] : undo["decisions"].items()) {
    if (!decision.is_object()) continue;
    for (auto& [member, value] : decision.items()) {
      if (!isCarrierReference(value)) continue;
      if (!document.contains(member)) throw TypeError("An undo record refers to a member its decision lacks");
      value = document[member];
    }
    expandOwn(decision);
  }
}

}  // namespace

Json autotrackingCompactDecisionDocument(const Json& document) {
  Json out = document;
  if (!out.is_object()) return out;
  compactUndo(out, document);
  compactOwn(out, document);
  return out;
}

Json autotrackingExpandDecisionDocument(const Json& stored) {
  Json document = stored;
  if (!document.is_object()) return document;
  expandOwn(document);
  expandUndo(document);
  return document;
}

std::string autotrackingStoredDecisionText(const AutotrackingStoredSuggestion& decision) {
  const Json document = decision.toJson();
  std::string full = encodeReviewJson(document);
  if (full.size() < kCompactFromBytes) return full;
  return encodeReviewJson(autotrackingCompactDecisionDocument(document));
}

AutotrackingStoredSuggestion autotrackingDecisionFromStoredText(const std::string& text) {
  return AutotrackingStoredSuggestion::fromJson(autotrackingExpandDecisionDocument(parseReviewJson(text)));
}

}  // namespace qv::autotracking
