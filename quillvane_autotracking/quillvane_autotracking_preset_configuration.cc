#include "quillvane_autotracking/quillvane_autotracking_preset_configuration.h"

#include <string>

#include "quillvane_autotracking/autotracking_errors.h"
#include "quillvane_autotracking/tuning_json.h"

namespace qv::autotracking {
namespace {

using std::chrono::seconds;
using Preset = QuillvaneAutotrackingReviewPresetId;
using Mode = QuillvaneAutotrackingReviewClusterMode;

constexpr std::string_view kPresetKeys[] = {
    "reviewPresetId",           "reviewClusterMode",        "shortForegroundFlipSeconds",
    "focusClusterTotalSeconds", "focusClusterMaxSpans",     "workClusterMaxContexts",
    "minimumActionableSeconds", "minimumUsefulSeconds",     "reviewIncludeOpenSessions"};

std::size_t indexOf(Preset preset) { return static_cast<std::size_t>(preset); }

std::string keysOf(const Json& object) {
  std::string keys;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!keys.empty()) keys += ", ";
    keys += it.key();
  }
  return keys;
}

std::int64_t presetInteger(const Json& object, std::string_view key) {
  std::optional<std::int64_t> value = jsonInteger(object.at(key));
  if (!value) throw FormatError(std::string(key) + " must be an integer");
  return *value;
}

Duration presetSeconds(const Json& object, std::string_view key) {
  return saturatedDuration(presetInteger(object, key), 1'000'000);
}

QuillvaneAutotrackingReviewPresetFields presetFieldsFromJson(Preset preset, const Json& value) {
  const std::string id(wireIdOf(preset));
  if (!value.is_object()) throw FormatError("reviewPresets." + id + " must be a JSON object");
  bool complete = value.size() == std::size(kPresetKeys);
  for (std::string_view key : kPresetKeys) complete = complete && value.contains(key);
  if (!complete) throw FormatError("reviewPresets." + id + " must contain exactly the complete review preset fields");

  QuillvaneAutotrackingReviewPresetFields fields;
  fields.reviewPresetId = parseReviewPresetId(value.at("reviewPresetId"));
  if (fields.reviewPresetId != preset) {
    throw FormatError("reviewPresets." + id + " is mislabeled as " + std::string(wireIdOf(fields.reviewPresetId)));
  }
  fields.reviewClusterMode = parseReviewClusterMode(value.at("reviewClusterMode"));
  fields.shortForegroundFlipThreshold = presetSeconds(value, "shortForegroundFlipSeconds");
  fields.focusClusterTotalThreshold = presetSeconds(value, "focusClusterTotalSeconds");
  fields.focusClusterMaxSpans = presetInteger(value, "focusClusterMaxSpans");
  fields.workClusterMaxContexts = presetInteger(value, "workClusterMaxContexts");
  fields.minimumActionableDuration = presetSeconds(value, "minimumActionableSeconds");
  fields.minimumUsefulDuration = presetSeconds(value, "minimumUsefulSeconds");
  const Json& open = value.at("reviewIncludeOpenSessions");
  if (!open.is_boolean()) throw FormatError("reviewIncludeOpenSessions must be a boolean");
  fields.reviewIncludeOpenSessions = open.get<bool>();
  return fields;
}

QuillvaneAutotrackingReviewPresetFields builtIn(Preset preset, Mode mode, std::int64_t focusTotal,
                                                std::int64_t focusSpans, std::int64_t contexts,
                                                std::int64_t useful) {
  return {
      .reviewPresetId = preset,
      .reviewClusterMode = mode,
      .reviewIncludeOpenSessions = true,
      .shortForegroundFlipThreshold = seconds(60),
      .focusClusterTotalThreshold = seconds(focusTotal),
      .focusClusterMaxSpans = focusSpans,
      .workClusterMaxContexts = contexts,
      .minimumActionableDuration = seconds(1),
      .minimumUsefulDuration = seconds(useful),
  };
}

}  // namespace

QuillvaneAutotrackingPresetConfiguration QuillvaneAutotrackingPresetConfiguration::fromJson(const Json& map) {
  if (!map.is_object()) throw FormatError("The Autotracking configuration must be a JSON object");
  Json base = map;
  Json presets = base.contains("reviewPresets") ? base.at("reviewPresets") : Json();
  base.erase("reviewPresets");
  if (!presets.is_object()) {
    throw FormatError("reviewPresets must be a JSON object containing precise, balanced, and flow");
  }
  bool exact = presets.size() == kReviewPresetIds.size();
  for (Preset preset : kReviewPresetIds) exact = exact && presets.contains(wireIdOf(preset));
  if (!exact) {
    throw FormatError("reviewPresets must contain exactly precise, balanced, and flow; received " + keysOf(presets));
  }
  QuillvaneAutotrackingTuning baseTuning = QuillvaneAutotrackingTuning::fromJson(base);
  auto tuning = [&](Preset preset) {
    return baseTuning.withReviewPreset(presetFieldsFromJson(preset, presets.at(wireIdOf(preset))));
  };
  // Evaluated in preset order, so the first malformed preset is the one
  // reported.
  QuillvaneAutotrackingTuning precise = tuning(Preset::precise);
  QuillvaneAutotrackingTuning balanced = tuning(Preset::balanced);
  QuillvaneAutotrackingTuning flow = tuning(Preset::flow);
  return QuillvaneAutotrackingPresetConfiguration({precise, balanced, flow});
}

const QuillvaneAutotrackingPresetConfiguration& QuillvaneAutotrackingPresetConfiguration::defaults() {
  static const QuillvaneAutotrackingPresetConfiguration configuration = [] {
    QuillvaneAutotrackingTuning base;
    return QuillvaneAutotrackingPresetConfiguration({
        base.withReviewPreset(builtIn(Preset::precise, Mode::singleObject, 600, 20, 1, 600)),
        base.withReviewPreset(builtIn(Preset::balanced, Mode::relatedObjects, 1800, 120, 16, 600)),
        base.withReviewPreset(builtIn(Preset::flow, Mode::toolchain, 3600, 240, 32, 1200)),
    });
  }();
  return configuration;
}

const QuillvaneAutotrackingTuning& QuillvaneAutotrackingPresetConfiguration::tuningFor(
    QuillvaneAutotrackingReviewPresetId preset) const {
  return tunings_.at(indexOf(preset));
}

}  // namespace qv::autotracking
