#include "tracking_kde_wayland/kde_wayland_journal_event_parser.h"

#include <array>
#include <string>
#include <vector>

#include "base/time/iso8601.h"
#include "tracking_contracts/envelope_text.h"
#include "tracking_contracts/errors.h"
#include "tracking_contracts/json_integer.h"
#include "tracking_contracts/json_reading.h"
#include "tracking_contracts/white_space.h"

namespace qv::tracking {
namespace {

using Kind = KdeWaylandSourceEventKind;

struct KindRow {
  std::string_view kwinKind;
  Kind kind;
};

constexpr std::array<KindRow, 11> kKinds = {{
    {"startup", Kind::collectorStateChanged},
    {"helperStarted", Kind::collectorStateChanged},
    {"windowActivated", Kind::focusChanged},
    {"windowMetadataChanged", Kind::windowMetadataChanged},
    {"workspaceChanged", Kind::workspaceChanged},
    {"idleStarted", Kind::idleStarted},
    {"idleEnded", Kind::idleEnded},
    {"screenLocked", Kind::screenLocked},
    {"screenUnlocked", Kind::screenUnlocked},
    {"systemSuspended", Kind::systemSuspended},
    {"systemResumed", Kind::systemResumed},
}};

constexpr std::array<std::string_view, 6> kLifecyclePayloadKinds = {
    "idleStarted", "idleEnded", "screenLocked", "screenUnlocked", "systemSuspended", "systemResumed"};

Kind kindOf(const std::string& kwinKind) {
  for (const KindRow& row : kKinds) {
    if (row.kwinKind == kwinKind) return row.kind;
  }
  throw FormatError("Unsupported KWin event kind: " + kwinKind);
}

bool isLifecyclePayloadKind(std::string_view kwinKind) {
  for (std::string_view kind : kLifecyclePayloadKinds) {
    if (kind == kwinKind) return true;
  }
  return false;
}

Json decodeObject(std::string_view text) {
  if (!jsonNestsWithin(text)) throw FormatError("KWin event payload nests too deeply.");
  Json value;
  try {
    value = Json::parse(text);
  } catch (const Json::parse_error& error) {
    throw FormatError(std::string("KWin event payload is not JSON: ") + error.what());
  }
  if (!value.is_object()) throw FormatError("KWin event payload must be a JSON object.");
  return value;
}

// A member that must be a string when present (null counts as absent).
std::optional<std::string> stringMember(const Json& object, std::string_view key) {
  const Json* value = presentMember(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) throw TypeError(std::string(key) + " must be a string.");
  return value->get<std::string>();
}

// A window member that counts only as a non-empty string.
std::optional<std::string> nonEmptyString(const Json& object, std::string_view key) {
  std::optional<std::string> text = textIfString(object, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::optional<std::string> workspaceOf(const Json& object) {
  auto found = object.find("currentDesktop");
  if (found == object.end()) return std::nullopt;
  if (found->is_string()) {
    std::string text = found->get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  if (found->is_number_integer()) return found->dump();
  return std::nullopt;
}

std::optional<std::string> pidText(const Json& window) {
  auto found = window.find("pid");
  if (found == window.end() || found->is_null()) return std::nullopt;
  if (found->is_string()) return found->get<std::string>();
  return found->dump();
}

std::optional<std::string> joinedWindowId(const std::optional<std::string>& resourceClass,
                                          const std::optional<std::string>& pid) {
  if (!resourceClass && !pid) return std::nullopt;
  if (resourceClass && pid) return *resourceClass + ":" + *pid;
  return resourceClass ? *resourceClass : *pid;
}

Instant observedInstant(const std::string& text) {
  try {
    return parseIso8601(text);
  } catch (const InvalidTimestampError&) {
    throw FormatError(std::string("KWin event observedAt is not an ISO-8601 time: ") + text);
  }
}

struct LockState {
  bool present = false;
  std::optional<bool> locked{};
  std::optional<std::int64_t> lifecycleOrder{};
  std::optional<std::string> bootSessionId{};
};

LockState readLockState(const Json& object, const std::string& kwinKind) {
  LockState state;
  auto found = object.find("state");
  if (found == object.end()) return state;
  state.present = true;
  std::string text = found->is_string() ? found->get<std::string>() : std::string();
  std::string_view expectedKind;
  if (text == "locked") {
    state.locked = true;
    expectedKind = "screenLocked";
  } else if (text == "unlocked") {
    state.locked = false;
    expectedKind = "screenUnlocked";
  } else if (text == "unknown") {
    expectedKind = "helperStarted";
  } else {
    throw FormatError("Authoritative lock state must be locked, unlocked, or unknown.");
  }
  if (kwinKind != expectedKind) throw FormatError("Authoritative lock state does not match its compatible event kind.");

  auto order = object.find("lifecycleOrder");
  if (order != object.end()) state.lifecycleOrder = decodeOptionalJsonInteger(*order);
  auto boot = object.find("bootSessionId");
  if (boot != object.end() && boot->is_string()) state.bootSessionId = boot->get<std::string>();
  if (!state.lifecycleOrder || *state.lifecycleOrder <= 0 || !state.bootSessionId || state.bootSessionId->empty()) {
    throw FormatError("Authoritative lock state requires lifecycleOrder and bootSessionId.");
  }
  return state;
}

std::optional<std::string> deliveryIdOf(const Json& object, bool hasState) {
  std::optional<std::string> id;
  if (hasState) id = stringMember(object, "lifecycleDeliveryId");
  if (!id) id = stringMember(object, "deliveryId");
  // An empty id would give every such event the one journal id "delivery:".
  if (id && id->empty()) return std::nullopt;
  return id;
}

void copyIfString(Json& payload, const Json& object, std::string_view from, std::string_view to) {
  auto found = object.find(from);
  if (found != object.end() && found->is_string()) payload[std::string(to)] = *found;
}

Json lifecyclePayload(const Json& object, const std::string& kwinKind, bool hasState) {
  Json payload = Json::object();
  payload["kind"] = kwinKind;
  copyIfString(payload, object, "reason", "reason");
  auto lifecycleDelivery = object.find("lifecycleDeliveryId");
  if (lifecycleDelivery != object.end() && lifecycleDelivery->is_string()) {
    payload["deliveryId"] = *lifecycleDelivery;
  } else {
    copyIfString(payload, object, "deliveryId", "deliveryId");
  }
  if (hasState) {
    payload["state"] = object.at("state");
    payload["bootSessionId"] = object.at("bootSessionId");
    payload["lifecycleOrder"] = object.at("lifecycleOrder");
  }
  if (kwinKind == "idleStarted") {
    auto threshold = object.find("idleThresholdSeconds");
    if (threshold != object.end() && threshold->is_number_integer()) payload["idleThresholdSeconds"] = *threshold;
  }
  return payload;
}

// The whole event, but the title and the URL travel only in the envelope
// fields that privacy rules act on.
Json observationPayload(Json object) {
  auto window = object.find("window");
  if (window != object.end() && window->is_object()) {
    window->erase("caption");
    window->erase("urlRaw");
  }
  return object;
}

std::optional<std::string> legacyField(std::string_view field) {
  std::string_view trimmed = trimWhiteSpace(field);
  if (trimmed.empty() || trimmed == "undefined" || trimmed == "null") return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string_view> splitPipes(std::string_view line) {
  constexpr std::string_view separator = " | ";
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    std::size_t at = line.find(separator, start);
    if (at == std::string_view::npos) break;
    fields.push_back(line.substr(start, at - start));
    start = at + separator.size();
  }
  fields.push_back(line.substr(start));
  return fields;
}

Json textOrNull(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

std::optional<KdeWaylandSourceEvent> KdeWaylandJournalEventParser::parseLine(std::string_view raw_line) const {
  // Helper and journal text reach the JSON reader and the journal only as
  // valid UTF-8.
  const std::string line = withValidUtf8(raw_line);
  std::size_t marker = line.find(kKwinEventMarker);
  if (marker == std::string::npos) return parseLegacyPipeLine(line);

  const Json object = decodeObject(trimWhiteSpace(std::string_view(line).substr(marker + kKwinEventMarker.size())));
  std::optional<std::string> kwinKind = stringMember(object, "kind");
  std::optional<std::string> observedText = stringMember(object, "observedAt");
  if (!kwinKind || !observedText) throw FormatError("KWin event requires kind and observedAt.");

  static const Json kNoWindow = Json::object();
  auto windowMember = object.find("window");
  const Json& window = (windowMember != object.end() && windowMember->is_object()) ? *windowMember : kNoWindow;

  KdeWaylandSourceEvent event;
  event.workspaceId = workspaceOf(object);
  event.observedAt = observedInstant(*observedText);
  LockState lock = readLockState(object, *kwinKind);
  event.deliveryId = deliveryIdOf(object, lock.present);
  event.resourceClass = nonEmptyString(window, "resourceClass");
  event.resourceName = nonEmptyString(window, "resourceName");
  event.internalId = nonEmptyString(window, "internalId");
  event.caption = nonEmptyString(window, "caption");
  event.url = nonEmptyString(window, "urlRaw");
  event.windowId = joinedWindowId(event.resourceClass, pidText(window));
  event.sourceEventId = event.deliveryId ? "delivery:" + *event.deliveryId
                                         : *kwinKind + ":" + std::to_string(event.observedAt.micros()) + ":" +
                                               event.windowId.value_or("no-window");
  event.kind = kindOf(*kwinKind);
  event.isIdle = *kwinKind == "idleStarted";
  event.isLocked = lock.locked.value_or(*kwinKind == "screenLocked");
  auto fullScreen = window.find("fullScreen");
  event.isFullscreen = fullScreen != window.end() && fullScreen->is_boolean() && fullScreen->get<bool>();
  event.authoritativeLocked = lock.locked;
  event.lifecycleOrder = lock.lifecycleOrder;
  event.bootSessionId = lock.bootSessionId;
  bool lifecycle = isLifecyclePayloadKind(*kwinKind) || (*kwinKind == "helperStarted" && lock.present);
  event.payloadJson = (lifecycle ? lifecyclePayload(object, *kwinKind, lock.present) : observationPayload(object)).dump();
  return event;
}

std::optional<KdeWaylandSourceEvent> KdeWaylandJournalEventParser::parseLegacyPipeLine(std::string_view line) const {
  std::vector<std::string_view> fields = splitPipes(line);
  if (fields.size() != 5) return std::nullopt;
  std::optional<std::string> title = legacyField(fields[0]);
  std::optional<std::string> resourceClass = legacyField(fields[1]);
  std::optional<std::string> resourceName = legacyField(fields[2]);
  std::optional<std::string> pid = legacyField(fields[3]);
  std::optional<std::string> desktop = legacyField(fields[4]);
  if (!title && !resourceClass && !resourceName && !pid) return std::nullopt;

  KdeWaylandSourceEvent event;
  event.observedAt = clock_->now();
  event.windowId = joinedWindowId(resourceClass, pid);
  event.sourceEventId = "legacyPipeWindowActivated:" + std::to_string(event.observedAt.micros()) + ":" +
                        event.windowId.value_or("no-window");
  event.kind = Kind::focusChanged;
  event.resourceClass = resourceClass;
  event.resourceName = resourceName;
  event.caption = title;
  event.workspaceId = desktop;

  Json payload = Json::object();
  payload["observedAt"] = formatIso8601Utc(event.observedAt);
  payload["kind"] = "legacyPipeWindowActivated";
  payload["window"] = Json::object();
  payload["window"]["resourceClass"] = textOrNull(resourceClass);
  payload["window"]["resourceName"] = textOrNull(resourceName);
  payload["window"]["pid"] = textOrNull(pid);
  payload["currentDesktop"] = textOrNull(desktop);
  event.payloadJson = payload.dump();
  return event;
}

}  // namespace qv::tracking
