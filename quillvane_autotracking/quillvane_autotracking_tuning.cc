#include "quillvane_autotracking/quillvane_autotracking_tuning.h"

#include <string>
#include <vector>

#include "quillvane_autotracking/autotracking_errors.h"
#include "quillvane_autotracking/tuning_json.h"

namespace qv::autotracking {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Preset = QuillvaneAutotrackingReviewPresetId;
using Mode = QuillvaneAutotrackingReviewClusterMode;

constexpr Duration kDay = hours(24);

// How a duration field is written in JSON.
enum class Unit { seconds, milliseconds, days };

std::int64_t microsPer(Unit unit) {
  switch (unit) {
    case Unit::seconds:
      return 1'000'000;
    case Unit::milliseconds:
      return 1'000;
    case Unit::days:
      return kDay.count();
  }
  return 1;
}

std::int64_t wholeUnits(Duration d, Unit unit) { return d.count() / microsPer(unit); }

Duration durationOf(std::int64_t value, Unit unit) { return saturatedDuration(value, microsPer(unit)); }

void checkDuration(const char* field, Duration value, Duration low, Duration high, Unit unit,
                   const char* retentionName = nullptr) {
  if (value < low || value > high) {
    throw RangeError(field, value.count(), low.count(), high.count(),
                     "duration is outside the supported inclusive bounds (microseconds)");
  }
  if (value.count() % microsPer(unit) != 0) {
    const char* message = unit == Unit::seconds        ? "must use whole seconds"
                          : unit == Unit::milliseconds ? "must use whole milliseconds"
                                                       : "must use whole days";
    throw ArgumentError(retentionName ? retentionName : field, message, std::to_string(value.count()));
  }
}

void checkCount(const char* field, std::int64_t value, std::int64_t high) {
  if (value < 1 || value > high) throw RangeError(field, value, 1, high, "Invalid value");
}

std::string durationText(Duration d) { return std::to_string(d.count()); }

// The sixteen JSON keys in table order.
constexpr std::string_view kKeys[] = {
    "reviewPresetId",           "reviewClusterMode",
    "reviewIncludeOpenSessions", "maxInferredForegroundSeconds",
    "trackerInactiveGapSeconds", "shortForegroundFlipSeconds",
    "focusClusterTotalSeconds",  "focusClusterMaxSpans",
    "workClusterMaxContexts",    "minimumActionableSeconds",
    "minimumUsefulSeconds",      "screenshotSettleDelayMs",
    "screenshotMinIntervalMs",   "screenshotRefreshIntervalMs",
    "screenshotRetentionDays",   "screenshotReconciliationGraceSeconds",
};

bool isTuningKey(std::string_view key) {
  for (std::string_view known : kKeys) {
    if (known == key) return true;
  }
  return false;
}

// The integer value of `key`, or the default when absent.
std::int64_t integerOr(const Json& map, std::string_view key, std::int64_t absent) {
  auto it = map.find(key);
  if (it == map.end()) return absent;
  std::optional<std::int64_t> value = jsonInteger(*it);
  if (!value) throw FormatError(std::string(key) + " must be an integer");
  return *value;
}

bool requireFlag(const Json& value) {
  if (!value.is_boolean()) throw FormatError("reviewIncludeOpenSessions must be a boolean");
  return value.get<bool>();
}

}  // namespace

std::string_view nameOf(QuillvaneAutotrackingReviewClusterMode mode) {
  switch (mode) {
    case Mode::singleObject:
      return "singleObject";
    case Mode::relatedObjects:
      return "relatedObjects";
    case Mode::toolchain:
      return "toolchain";
  }
  return "relatedObjects";
}

QuillvaneAutotrackingReviewClusterMode requiredClusterModeOf(QuillvaneAutotrackingReviewPresetId preset) {
  switch (preset) {
    case Preset::precise:
      return Mode::singleObject;
    case Preset::balanced:
      return Mode::relatedObjects;
    case Preset::flow:
      return Mode::toolchain;
  }
  return Mode::relatedObjects;
}

QuillvaneAutotrackingReviewPresetId parseReviewPresetId(const Json& value) {
  if (!value.is_string()) throw FormatError("reviewPresetId must be a string");
  const std::string& text = value.get_ref<const std::string&>();
  if (auto preset = reviewPresetWithWireId(text)) return *preset;
  throw FormatError("Unknown reviewPresetId \"" + text + "\"; expected precise, balanced, or flow");
}

QuillvaneAutotrackingReviewClusterMode parseReviewClusterMode(const Json& value) {
  if (!value.is_string()) throw FormatError("reviewClusterMode must be a string");
  const std::string& text = value.get_ref<const std::string&>();
  for (Mode mode : {Mode::singleObject, Mode::relatedObjects, Mode::toolchain}) {
    if (nameOf(mode) == text) return mode;
  }
  throw FormatError("Unknown reviewClusterMode \"" + text + "\"; expected singleObject, relatedObjects, or toolchain");
}

QuillvaneAutotrackingTuning::QuillvaneAutotrackingTuning(Fields fields) : fields_(std::move(fields)) { validate(); }

void QuillvaneAutotrackingTuning::validate() const {
  const Fields& f = fields_;
  Mode required = requiredClusterModeOf(f.reviewPresetId);
  if (f.reviewClusterMode != required) {
    throw ArgumentError("reviewClusterMode",
                        std::string(wireIdOf(f.reviewPresetId)) + " must use " + std::string(nameOf(required)),
                        std::string(nameOf(f.reviewClusterMode)));
  }
  if (!f.reviewIncludeOpenSessions) {
    throw ArgumentError("reviewIncludeOpenSessions", "every stable review preset must include open sessions",
                        "false");
  }
  checkDuration("maxInferredForegroundDuration", f.maxInferredForegroundDuration, seconds(60), kDay, Unit::seconds);
  checkDuration("trackerInactiveGapThreshold", f.trackerInactiveGapThreshold, seconds(60), kDay, Unit::seconds);
  checkDuration("shortForegroundFlipThreshold", f.shortForegroundFlipThreshold, seconds(1), seconds(300),
                Unit::seconds);
  checkDuration("focusClusterTotalThreshold", f.focusClusterTotalThreshold, seconds(1), seconds(3600), Unit::seconds);
  checkCount("focusClusterMaxSpans", f.focusClusterMaxSpans, 240);
  checkCount("workClusterMaxContexts", f.workClusterMaxContexts, 32);
  checkDuration("minimumActionableDuration", f.minimumActionableDuration, seconds(1), kDay, Unit::seconds);
  checkDuration("minimumUsefulDuration", f.minimumUsefulDuration, seconds(1), kDay, Unit::seconds);
  checkDuration("screenshotSettleDelay", f.screenshotSettleDelay, Duration(0), seconds(300), Unit::milliseconds);
  checkDuration("screenshotMinInterval", f.screenshotMinInterval, seconds(1), kDay, Unit::milliseconds);
  if (f.screenshotRefreshInterval) {
    checkDuration("screenshotRefreshInterval", *f.screenshotRefreshInterval, seconds(1), kDay, Unit::milliseconds);
  }
  checkDuration("screenshotRetention", f.screenshotRetention, kDay, kDay * 365, Unit::days, "screenshotRetention");
  checkDuration("screenshotReconciliationGrace", f.screenshotReconciliationGrace, Duration(0), kDay * 7,
                Unit::seconds);

  if (f.trackerInactiveGapThreshold > f.maxInferredForegroundDuration) {
    throw ArgumentError("trackerInactiveGapThreshold", "must not exceed maxInferredForegroundDuration",
                        durationText(f.trackerInactiveGapThreshold));
  }
  if (f.focusClusterTotalThreshold < f.shortForegroundFlipThreshold) {
    throw ArgumentError("focusClusterTotalThreshold", "must be at least shortForegroundFlipThreshold",
                        durationText(f.focusClusterTotalThreshold));
  }
  if (f.minimumUsefulDuration < f.minimumActionableDuration) {
    throw ArgumentError("minimumUsefulDuration", "must be at least minimumActionableDuration",
                        durationText(f.minimumUsefulDuration));
  }
  if (f.screenshotRefreshInterval && *f.screenshotRefreshInterval < f.screenshotMinInterval) {
    throw ArgumentError("screenshotRefreshInterval", "must be at least screenshotMinInterval",
                        durationText(*f.screenshotRefreshInterval));
  }
  if (f.screenshotReconciliationGrace > f.screenshotRetention) {
    throw ArgumentError("screenshotReconciliationGrace", "must not exceed screenshotRetention",
                        durationText(f.screenshotReconciliationGrace));
  }
}

QuillvaneAutotrackingTuning QuillvaneAutotrackingTuning::fromJson(const Json& map) {
  if (!map.is_object()) throw FormatError("An Autotracking tuning must be a JSON object");
  std::string unknown;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (isTuningKey(it.key())) continue;
    if (!unknown.empty()) unknown += ", ";
    unknown += it.key();
  }
  if (!unknown.empty()) throw FormatError("Unknown Autotracking tuning key(s): " + unknown);

  Fields f;
  if (auto it = map.find("reviewPresetId"); it != map.end()) f.reviewPresetId = parseReviewPresetId(*it);
  if (auto it = map.find("reviewClusterMode"); it != map.end()) f.reviewClusterMode = parseReviewClusterMode(*it);
  if (auto it = map.find("reviewIncludeOpenSessions"); it != map.end()) f.reviewIncludeOpenSessions = requireFlag(*it);

  auto duration = [&map](std::string_view key, Duration absent, Unit unit) {
    return durationOf(integerOr(map, key, wholeUnits(absent, unit)), unit);
  };
  const Fields d;
  f.maxInferredForegroundDuration = duration("maxInferredForegroundSeconds", d.maxInferredForegroundDuration, Unit::seconds);
  f.trackerInactiveGapThreshold = duration("trackerInactiveGapSeconds", d.trackerInactiveGapThreshold, Unit::seconds);
  f.shortForegroundFlipThreshold = duration("shortForegroundFlipSeconds", d.shortForegroundFlipThreshold, Unit::seconds);
  f.focusClusterTotalThreshold = duration("focusClusterTotalSeconds", d.focusClusterTotalThreshold, Unit::seconds);
  f.focusClusterMaxSpans = integerOr(map, "focusClusterMaxSpans", d.focusClusterMaxSpans);
  f.workClusterMaxContexts = integerOr(map, "workClusterMaxContexts", d.workClusterMaxContexts);
  f.minimumActionableDuration = duration("minimumActionableSeconds", d.minimumActionableDuration, Unit::seconds);
  f.minimumUsefulDuration = duration("minimumUsefulSeconds", d.minimumUsefulDuration, Unit::seconds);
  f.screenshotSettleDelay = duration("screenshotSettleDelayMs", d.screenshotSettleDelay, Unit::milliseconds);
  f.screenshotMinInterval = duration("screenshotMinIntervalMs", d.screenshotMinInterval, Unit::milliseconds);
  f.screenshotRetention = duration("screenshotRetentionDays", d.screenshotRetention, Unit::days);
  f.screenshotReconciliationGrace =
      duration("screenshotReconciliationGraceSeconds", d.screenshotReconciliationGrace, Unit::seconds);
  if (auto it = map.find("screenshotRefreshIntervalMs"); it != map.end() && !it->is_null()) {
    if (!it->is_number_integer()) throw FormatError("screenshotRefreshIntervalMs must be an integer or null");
    f.screenshotRefreshInterval = durationOf(integerOr(map, "screenshotRefreshIntervalMs", 0), Unit::milliseconds);
  }
  return QuillvaneAutotrackingTuning(std::move(f));
}

Json QuillvaneAutotrackingTuning::projectionIdentityFields() const {
  const Fields& f = fields_;
  Json json = Json::object();
  json["reviewPresetId"] = std::string(wireIdOf(f.reviewPresetId));
  json["reviewClusterMode"] = std::string(nameOf(f.reviewClusterMode));
  json["reviewIncludeOpenSessions"] = f.reviewIncludeOpenSessions;
  json["maxInferredForegroundSeconds"] = wholeUnits(f.maxInferredForegroundDuration, Unit::seconds);
  json["trackerInactiveGapSeconds"] = wholeUnits(f.trackerInactiveGapThreshold, Unit::seconds);
  json["shortForegroundFlipSeconds"] = wholeUnits(f.shortForegroundFlipThreshold, Unit::seconds);
  json["focusClusterTotalSeconds"] = wholeUnits(f.focusClusterTotalThreshold, Unit::seconds);
  json["focusClusterMaxSpans"] = f.focusClusterMaxSpans;
  json["workClusterMaxContexts"] = f.workClusterMaxContexts;
  json["minimumActionableSeconds"] = wholeUnits(f.minimumActionableDuration, Unit::seconds);
  json["minimumUsefulSeconds"] = wholeUnits(f.minimumUsefulDuration, Unit::seconds);
  return json;
}

Json QuillvaneAutotrackingTuning::captureFields() const {
  const Fields& f = fields_;
  Json json = Json::object();
  json["screenshotSettleDelayMs"] = wholeUnits(f.screenshotSettleDelay, Unit::milliseconds);
  json["screenshotMinIntervalMs"] = wholeUnits(f.screenshotMinInterval, Unit::milliseconds);
  json["screenshotRefreshIntervalMs"] =
      f.screenshotRefreshInterval ? Json(wholeUnits(*f.screenshotRefreshInterval, Unit::milliseconds)) : Json(nullptr);
  return json;
}

Json QuillvaneAutotrackingTuning::retentionFields() const {
  Json json = Json::object();
  json["screenshotRetentionDays"] = wholeUnits(fields_.screenshotRetention, Unit::days);
  json["screenshotReconciliationGraceSeconds"] = wholeUnits(fields_.screenshotReconciliationGrace, Unit::seconds);
  return json;
}

Json QuillvaneAutotrackingTuning::toJson() const {
  Json json = projectionIdentityFields();
  for (const Json& group : {captureFields(), retentionFields()}) {
    for (auto it = group.begin(); it != group.end(); ++it) json[it.key()] = it.value();
  }
  return json;
}

QuillvaneAutotrackingTuning QuillvaneAutotrackingTuning::withReviewPreset(
    const QuillvaneAutotrackingReviewPresetFields& preset) const {
  Fields f = fields_;
  static_cast<QuillvaneAutotrackingReviewPresetFields&>(f) = preset;
  return QuillvaneAutotrackingTuning(std::move(f));
}

bool operator==(const QuillvaneAutotrackingTuning& a, const QuillvaneAutotrackingTuning& b) {
  return a.fields_ == b.fields_;
}

}  // namespace qv::autotracking
