#include "quillvane/config/autotracking_preset_configuration.h"

#include <array>
#include <string>

namespace qv {

namespace {

constexpr std::array<const char*, 3> kPresetIds = {"precise", "balanced", "flow"};

std::string joinedKeys(const ConfigJson& object) {
  std::string joined;
  for (const auto& [key, value] : object.items()) {
    if (!joined.empty()) joined += ", ";
    joined += key;
  }
  return joined;
}

void checkReviewPresets(const ConfigJson& map) {
  auto presets = map.find("reviewPresets");
  if (presets == map.end() || !presets->is_object()) {
    throw AutotrackingPresetFormatError("reviewPresets must be a JSON object containing precise, balanced, and flow");
  }
  bool exact = presets->size() == kPresetIds.size();
  for (const char* id : kPresetIds) exact = exact && presets->contains(id);
  if (!exact) {
    throw AutotrackingPresetFormatError(
        "reviewPresets must contain exactly precise, balanced, and flow; received " + joinedKeys(*presets));
  }
  for (const char* id : kPresetIds) {
    if (!presets->at(id).is_object()) {
      throw AutotrackingPresetFormatError(std::string("reviewPresets.") + id + " must be a JSON object");
    }
  }
}

}  // namespace

std::shared_ptr<const QuillvaneAutotrackingPresetConfiguration> QuillvaneAutotrackingPresetConfiguration::defaults() {
  static const std::shared_ptr<const QuillvaneAutotrackingPresetConfiguration> instance(
      new QuillvaneAutotrackingPresetConfiguration(std::nullopt));
  return instance;
}

std::shared_ptr<const QuillvaneAutotrackingPresetConfiguration> QuillvaneAutotrackingPresetConfiguration::fromJson(
    const ConfigJson& map) {
  checkReviewPresets(map);
  return std::shared_ptr<const QuillvaneAutotrackingPresetConfiguration>(
      new QuillvaneAutotrackingPresetConfiguration(map));
}

}  // namespace qv
